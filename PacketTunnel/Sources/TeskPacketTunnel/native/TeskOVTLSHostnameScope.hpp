// Sets the TLS server name that the engine's TLS objects built on this thread are given.
#pragma once

#include <mbedtls/ssl.h>

namespace tesk {

// Holds the previous expected name of the calling thread and sets `name` for the scope's life;
// scopes nest. `name` (zero-terminated, may be null for none) must outlive the scope. Create and
// destroy on the same thread.
class TeskOVTLSHostnameScope {
 public:
  explicit TeskOVTLSHostnameScope(const char* name) noexcept;
  ~TeskOVTLSHostnameScope();
  TeskOVTLSHostnameScope(const TeskOVTLSHostnameScope&) = delete;
  TeskOVTLSHostnameScope& operator=(const TeskOVTLSHostnameScope&) = delete;

  // The calling thread's expected name (null when no scope is active).
  static const char* current() noexcept;

 private:
  const char* previous_;
};

}  // namespace tesk

extern "C" {
// Replaces mbedtls_ssl_setup where the engine builds its control-channel TLS object: runs
// mbedtls_ssl_setup and, when the calling thread has an expected name, gives it to
// mbedtls_ssl_set_hostname (server name indication and Mbed TLS's own certificate name check).
// Returns 0 or the first negative Mbed TLS error.
int tesk_ov_mbedtls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf);
}
