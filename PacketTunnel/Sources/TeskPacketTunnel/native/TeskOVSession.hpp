// One native session behind a handle: its run state, expected TLS server name and engine client.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "TeskPacketTunnel/native/TeskOVClient.hpp"
#include "TeskPacketTunnel/native/TeskOVNative.h"

// Made only by tesk_ov_create and destroyed only by tesk_ov_release. `mutex` guards `used` and
// `running` and is never held while the engine runs, so a release can never free a running
// session and a stop never waits for one.
struct TeskOVSession {
  explicit TeskOVSession(const tesk_ov_callbacks& callbacks) : client(callbacks) {}

  // The expected TLS server name of a profile: the one line "verify-x509-name <host> name"
  // (preceded and ended by a line feed, exactly once in the profile), <host> 1 to 253 characters
  // of A-Z, a-z, 0-9, ".", "_" and "-". None when the profile breaks any of that.
  static std::optional<std::string> expectedHostname(std::string_view profile);

  std::mutex mutex;
  bool used = false;     // set by the first run
  bool running = false;  // true while the run is inside the engine
  std::string hostname;
  tesk::TeskOVClient client;
};
