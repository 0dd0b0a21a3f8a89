// What the SSTP runtime needs of a control session (SSTPControlSession, or a fake in tests).
#pragma once

#include <functional>

#include "TeskCore/sstp/SSTPBytes.hpp"
#include "TeskCore/sstp/SSTPIPCP.hpp"
#include "TeskCore/sstp/SSTPPPCredentials.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

class SSTPRuntimeSession {
 public:
  using CredentialsProvider = std::function<Async<SSTPPPCredentials>()>;
  using OnConfiguration = std::function<Async<void>(SSTPIPCP::Configuration)>;
  using OnIPv4 = std::function<Async<void>(sstp::Bytes)>;

  virtual ~SSTPRuntimeSession() = default;
  // The MTU for the settings and the bridge: the server's MRU, 576...1500 (1500 when none).
  virtual Async<int> negotiatedMTU() = 0;
  // Runs the session to its end; ends normally or with the failure that ended it, a callback's
  // failure included. The provider is asked at most once, when the server's challenge came.
  virtual Async<void> run(CredentialsProvider credentials, OnConfiguration onConfiguration,
                          OnIPv4 onIPv4) = 0;
  // Ends a running session. Never fails.
  virtual Async<void> cancel() = 0;
  virtual Async<void> activateDataPath() = 0;
  virtual Async<void> sendIPv4(sstp::Bytes packet) = 0;
};

}  // namespace tesk
