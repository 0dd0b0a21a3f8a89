/*
 * Puts a C interface over TeskOVSession. Create checks every input and builds the session, giving
 * up ownership as a raw handle only once the engine has accepted the profile and credentials. Run
 * claims the session once under its mutex and connects inside a hostname scope on the calling
 * thread. Release frees only a session that is not running, and stop only signals the client.
 */
#include "TeskPacketTunnel/native/TeskOVNative.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "TeskPacketTunnel/native/TeskOVSession.hpp"
#include "TeskPacketTunnel/native/TeskOVTLSHostnameScope.hpp"

namespace {

constexpr std::size_t maxProfileBytes = 50000;
constexpr std::size_t maxUsernameBytes = 128;
constexpr std::size_t ticketBytes = 43;

bool holdsZeroByte(const char* text, std::size_t length) {
  return std::memchr(text, 0, length) != nullptr;
}

}  // namespace

extern "C" {

TeskOVSession* tesk_ov_create(const char* profile, size_t profileLength, const char* username,
                              size_t usernameLength, const char* password, size_t passwordLength,
                              tesk_ov_callbacks callbacks) {
  if (profile == nullptr || username == nullptr || password == nullptr) return nullptr;
  if (profileLength < 1 || profileLength > maxProfileBytes) return nullptr;
  if (usernameLength < 1 || usernameLength > maxUsernameBytes) return nullptr;
  if (passwordLength != ticketBytes) return nullptr;
  if (callbacks.establish == nullptr || callbacks.event == nullptr) return nullptr;
  // The lengths are explicit, so a zero byte inside any of the three texts is refused outright.
  if (holdsZeroByte(profile, profileLength) || holdsZeroByte(username, usernameLength) ||
      holdsZeroByte(password, passwordLength)) {
    return nullptr;
  }
  try {
    // Held by unique_ptr so every refusal below frees it; release() hands ownership to the caller,
    // and only tesk_ov_release takes it back.
    auto session = std::make_unique<TeskOVSession>(callbacks);
    std::string text(profile, profileLength);
    // Taken from the copy before eval_config moves that copy away.
    auto hostname = TeskOVSession::expectedHostname(text);
    if (!hostname) return nullptr;
    session->hostname = std::move(*hostname);
    if (session->client.eval_config(tesk::TeskOVClient::forcedConfig(std::move(text))).error) {
      return nullptr;
    }
    ovpn::ProvideCreds creds;
    creds.username.assign(username, usernameLength);
    creds.password.assign(password, passwordLength);
    if (session->client.provide_creds(creds).error) return nullptr;
    return session.release();
  } catch (...) {
    return nullptr;
  }
}

int32_t tesk_ov_run(TeskOVSession* session) {
  if (session == nullptr) return 2;
  try {
    {
      std::lock_guard lock(session->mutex);
      if (session->used) return 2;
      session->used = true;
      // A stop requested before the run ends it with 0 without connecting; used is already set, so
      // the session can never run later.
      if (session->client.mapping().stopRequested()) return 0;
      // From here until the reset below, tesk_ov_release answers 1 and frees nothing.
      session->running = true;
    }
    int32_t result = 1;
    try {
      // The hostname lives in the session, which cannot be freed while running, so it outlives the
      // scope; TLS setup on this thread picks it up.
      tesk::TeskOVTLSHostnameScope scope(session->hostname.c_str());
      result = session->client.connect().error ? 1 : 0;
    } catch (...) {
      result = 1;
    }
    std::lock_guard lock(session->mutex);
    session->running = false;
    return result;
  } catch (...) {
    return 1;
  }
}

void tesk_ov_stop(TeskOVSession* session) {
  if (session == nullptr) return;
  try {
    session->client.requestStop();
  } catch (...) {
    // The flag is set before anything that can throw; the engine's next deadline or event still
    // ends the run.
  }
}

int32_t tesk_ov_release(TeskOVSession* session) {
  if (session == nullptr) return 2;
  {
    // Decide under the session's own mutex, but never destroy the mutex while holding it.
    std::lock_guard lock(session->mutex);
    if (session->running) return 1;
  }
  delete session;
  return 0;
}

uint32_t tesk_ov_failure_code(TeskOVSession* session) {
  return session == nullptr ? 0 : session->client.mapping().failureCode();
}

uint32_t tesk_ov_progress_flags(TeskOVSession* session) {
  return session == nullptr ? 0 : session->client.mapping().progressFlags();
}

uint32_t tesk_ov_error_flags(TeskOVSession* session) {
  if (session == nullptr) return 0;
  try {
    return session->client.errorFlags();
  } catch (...) {
    return 0;
  }
}

void tesk_ov_drop_counters(TeskOVSession* session, void* context,
                           void (*each)(void* context, const char* name, uint64_t value)) {
  if (session == nullptr || each == nullptr) return;
  auto& client = session->client;
  const int count = client.stats_n();
  for (int index = 0; index < count; ++index) {
    const std::string name = client.stats_name(index);
    if (name.ends_with("_DROP") || name == "ENCRYPT_REFUSED") {
      // Negative counter values become 0 before the unsigned cast, so -3 reports 0 rather than a
      // huge number.
      each(context, name.c_str(), static_cast<uint64_t>(std::max(0LL, client.stats_value(index))));
    }
  }
}

}  // extern "C"
