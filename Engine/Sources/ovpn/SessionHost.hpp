// The parent interface through which a Session acts on the outside world.
#pragma once

#include <mbedtls/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ovpn/Bytes.hpp"
#include "ovpn/DataKeyMaterial.hpp"
#include "ovpn/PushOptions.hpp"
#include "ovpn/Stats.hpp"

namespace ovpn {

// Why a session ended: the error event the host reports (fatal or not) and the
// counter it bumps.
struct SessionFailure {
  std::string event;  // e.g. "AUTH_FAILED", "CERT_VERIFY_FAIL"
  bool fatal = true;
  std::optional<Stat> stat;
  std::string info;

  bool operator==(const SessionFailure&) const = default;
};

// Who may touch a key's TLS object while a handshake job for it is out: the job, one step at a
// time, until the session takes the key back. The session does so when the job has not come back
// in time (its thread may wait for the CPU without end): at once between two steps, else right
// after the step under way, which the job then ends with.
class HandshakeClaim {
 public:
  // The job, before a step: false when the session has taken the key back (the job stops).
  bool beginStep() {
    if (wanted_.load(std::memory_order_acquire)) return false;
    State idle = State::Idle;
    return state_.compare_exchange_strong(idle, State::Stepping, std::memory_order_acq_rel);
  }
  // The job, after a step: false when the session wants the key back (the job stops).
  bool endStep() {
    state_.store(State::Idle, std::memory_order_release);
    return !wanted_.load(std::memory_order_acquire);
  }
  // The session: true when the key is its own from now on; false while a step is under way (the
  // job then stops after it and comes back as usual).
  bool takeBack() {
    wanted_.store(true, std::memory_order_release);
    State idle = State::Idle;
    return state_.compare_exchange_strong(idle, State::TakenBack, std::memory_order_acq_rel);
  }

 private:
  enum class State { Idle, Stepping, TakenBack };
  std::atomic<State> state_{State::Idle};
  std::atomic<bool> wanted_{false};
};

// A new key's handshake work while another key carries data: the public-key steps (certificate
// chain, the server's signature, our key exchange) take milliseconds each. `run` touches only that
// key's own TLS objects, each step under `claim`, so it may run on any thread, once, with nothing
// else of the session.
struct HandshakeJob {
  std::uint64_t id = 0;
  std::function<void()> run;
  std::shared_ptr<HandshakeClaim> claim;
};

// Every call comes from inside a Session call, on the session's thread.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  // One unframed packet for the server.
  virtual void sessionSend(Bytes packet) = 0;
  // A progress event by name ("GET_CONFIG").
  virtual void sessionProgress(const std::string& event) = 0;
  // The complete pushed options, once per session. Returns false when the
  // host refused them (it has then ended the session itself).
  virtual bool sessionPushed(const PushOptions& options) = 0;
  // The session cannot go on; called at most once, and the session sends
  // nothing afterwards.
  virtual void sessionFailed(const SessionFailure& failure) = 0;
  // Key method 2 completed on `keyId`: its data-channel key material, both
  // ways (the pushed options say which one the server uses). The first key
  // comes before the pushed options.
  virtual void sessionKeyReady(std::uint8_t keyId, const DataKeyMaterial& material) = 0;
  virtual void sessionCount(Stat stat) = 0;
  virtual void sessionLog(const std::string& text) = 0;
  // Replaces mbedtls_ssl_setup for the control channel's TLS object.
  virtual int sessionTlsSetup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) = 0;
  // Takes a renegotiation's handshake work off the session's thread: the host runs `job.run` once,
  // elsewhere, and afterwards calls Session::handshakeJobDone(job.id) on the session's thread
  // (also when the session has moved on; a late or unknown id is ignored). False: the host keeps
  // no such thread, and the session paces the work on its own thread instead.
  virtual bool sessionHandshakeJob(HandshakeJob job) {
    (void)job;
    return false;
  }
  // A handshake job stayed out past its grace in the middle of a step: the session waits for that
  // step, and the host lets the job's thread have the CPU it needs to end it.
  virtual void sessionHandshakeJobLate() {}
};

}  // namespace ovpn
