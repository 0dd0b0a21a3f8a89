// Profiles, tickets and recording callbacks for the native bridge's tests.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TeskPacketTunnel/native/TeskOVNative.h"
#include "TeskPacketTunnel/native/TeskOVRelay.hpp"
#include "Testing/CapturedExchange.hpp"

namespace tesk::testing {

// A profile as the service builds it, with the engine fixture's CA and tls-crypt-v2 key.
inline std::string nativeProfile(
    const std::string& remote = "127.0.0.1 1194",
    const std::string& verifyLine = "verify-x509-name fixture.test name\n") {
  namespace captured = ovpn::testing::captured;
  // Each directive ends in a newline, so a custom verifyLine must end with one too, or it runs
  // into the next directive.
  return "client\ndev tun\nproto tcp-client\nremote " + remote + "\nremote-cert-tls server\n" +
         verifyLine + "tls-version-min 1.2\nreneg-sec 0\nauth-user-pass\n<ca>\n" +
         captured::kCaPem + "</ca>\n<tls-crypt-v2>\n" + captured::kTlsCryptV2ClientKeyPem +
         "</tls-crypt-v2>\n";
}

inline const std::string nativeTicket = "Tk3_aB9-xYz0123456789abcdefghijklmnopqrstuv";  // 43 bytes
inline const std::string nativeSessionName = "tesktcp-0123456789abcdef0123456789abcdef";

// Records what a native session reports through its callbacks; thread-safe.
struct RecordingCallbacks {
  // Guards the three vectors, which the native session may fill from its own threads.
  std::mutex mutex;
  std::vector<std::int32_t> events;
  std::vector<std::string> plans;
  std::vector<std::string> threadNames;
  // Returned from establish as the tunnel descriptor.
  std::int32_t descriptor = 7;
  std::shared_ptr<OVPacketBridge> bridge;  // handed over with the descriptor

  // Passes this as the context pointer, so the object must outlive every session that holds these
  // callbacks.
  tesk_ov_callbacks callbacks() {
    return tesk_ov_callbacks{this, &RecordingCallbacks::establish, &RecordingCallbacks::event};
  }
  std::vector<std::int32_t> recordedEvents() {
    std::lock_guard lock(mutex);
    return events;
  }
  std::vector<std::string> recordedPlans() {
    std::lock_guard lock(mutex);
    return plans;
  }

  // Copies exactly length bytes of the plan, records them, and gives the relay the prepared bridge
  // before returning the descriptor.
  static std::int32_t establish(void* context, const char* plan, size_t length,
                                tesk_ov_relay* relay) {
    auto* self = static_cast<RecordingCallbacks*>(context);
    std::lock_guard lock(self->mutex);
    self->plans.emplace_back(plan, length);
    relay->bridge = self->bridge;
    return self->descriptor;
  }
  static void event(void* context, std::int32_t code) {
    auto* self = static_cast<RecordingCallbacks*>(context);
    char name[16] = {};
    // Linux thread names fit in 16 bytes including the terminator. The name is read before taking
    // the lock, so the lock is held only for the appends.
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(self->mutex);
    self->events.push_back(code);
    self->threadNames.emplace_back(name);
  }
};

}  // namespace tesk::testing
