// The native engine interface the engine driver calls: one OpenVPN session behind an opaque handle.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// One native session. Opaque to callers; null stands for no handle.
typedef struct TeskOVSession TeskOVSession;

// Where the establish callback puts the packet bridge behind the descriptor it returns
// (TeskOVRelay.hpp defines it).
typedef struct tesk_ov_relay tesk_ov_relay;

// The callbacks record, copied into the session by tesk_ov_create. Both callbacks run on the
// thread inside tesk_ov_run.
typedef struct tesk_ov_callbacks {
  // Passed back unchanged as the first argument of both callbacks; may be null.
  void* context;
  // Called once per connection when the engine asks for its tunnel device, with the tunnel plan
  // JSON (not terminated; the pointer is valid only during the call). Returns the tunnel
  // descriptor, which the engine borrows and never closes, or a negative value to refuse. With
  // a descriptor it puts into `relay` (never null) the packet bridge that owns it; the session
  // serves that bridge on the engine's loop, and refuses the device when the bridge cannot be
  // served. A relay left empty hands over the descriptor as the device itself.
  int32_t (*establish)(void* context, const char* plan, size_t length, tesk_ov_relay* relay);
  // Called with each event code: 1 connecting, 2 connected, 3 reconnecting, 4 disconnected,
  // 5 error.
  void (*event)(void* context, int32_t code);
} tesk_ov_callbacks;

// Failure codes (tesk_ov_failure_code); the first nonzero code of a session sticks.
enum {
  TESK_OV_FAILURE_NONE = 0,
  TESK_OV_FAILURE_AUTHENTICATION = 2,
  TESK_OV_FAILURE_TLS = 3,
  TESK_OV_FAILURE_TIMEOUT = 4,
  TESK_OV_FAILURE_NETWORK = 5,
  TESK_OV_FAILURE_TUNNEL_SETUP = 6,
  TESK_OV_FAILURE_OTHER = 7,
  TESK_OV_FAILURE_DISCONNECTED = 8,
  TESK_OV_FAILURE_RECONNECTING = 9,
};

// Creates a session for the profile, with the OpenVPN session name as user name and the
// admission ticket as password. The texts are byte strings with explicit lengths and no zero
// byte: profile 1 to 50000 bytes holding exactly one well-formed "verify-x509-name <host> name"
// line, user name 1 to 128 bytes, password exactly 43 bytes. `establish` and `event` must be set.
// Returns null on any refusal, having freed everything it made.
TeskOVSession* tesk_ov_create(const char* profile, size_t profileLength, const char* username,
                              size_t usernameLength, const char* password, size_t passwordLength,
                              tesk_ov_callbacks callbacks);

// Runs the session's one connection, blocking the calling thread until it has ended.
// 0: ended without error, or the session was stopped before the run; 1: the engine reported an
// error or failed; 2: null handle, or the session was already run.
int32_t tesk_ov_run(TeskOVSession* session);

// Asks the session to end; from any thread, before, during or after the run. Returns at once.
void tesk_ov_stop(TeskOVSession* session);

// 0: the session was destroyed (the handle must not be used again); 1: the session is running and
// nothing was freed; 2: null handle.
int32_t tesk_ov_release(TeskOVSession* session);

// The sticky failure code (0 and 2 to 9); 0 for a null handle. Any thread.
uint32_t tesk_ov_failure_code(TeskOVSession* session);

// The progress bit mask (0x01 CONNECTING, 0x02 WAIT, 0x04 GET_CONFIG, 0x08 ASSIGN_IP,
// 0x10 establish asked, 0x20 descriptor handed to the engine, 0x40 CONNECTED); 0 for null.
// Any thread.
uint32_t tesk_ov_progress_flags(TeskOVSession* session);

// The error bit mask: bit n is set when the engine's n-th counted error (see TeskOVClient) is
// above 0; 0 for null. Reads the engine's statistics: call after tesk_ov_run has returned.
uint32_t tesk_ov_error_flags(TeskOVSession* session);

// Calls `each` on the calling thread with every drop counter of the engine (its statistics named
// *_DROP, and ENCRYPT_REFUSED) and its value; nothing for null. Any thread while the session
// exists, also during the run.
void tesk_ov_drop_counters(TeskOVSession* session, void* context,
                           void (*each)(void* context, const char* name, uint64_t value));

#ifdef __cplusplus
}
#endif
