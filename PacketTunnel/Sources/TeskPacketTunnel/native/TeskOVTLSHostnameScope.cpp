/*
 * Keeps a per-thread expected TLS name that scopes set and restore, and feeds it into Mbed TLS
 * setup.
 */
#include "TeskPacketTunnel/native/TeskOVTLSHostnameScope.hpp"

namespace tesk {
namespace {

thread_local const char* expectedName = nullptr;

}  // namespace

TeskOVTLSHostnameScope::TeskOVTLSHostnameScope(const char* name) noexcept
    : previous_(expectedName) {
  expectedName = name;
}

TeskOVTLSHostnameScope::~TeskOVTLSHostnameScope() {
  expectedName = previous_;
}

const char* TeskOVTLSHostnameScope::current() noexcept {
  return expectedName;
}

}  // namespace tesk

extern "C" int tesk_ov_mbedtls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) {
  const int rc = mbedtls_ssl_setup(ssl, conf);
  if (rc != 0) return rc;
  const char* name = tesk::TeskOVTLSHostnameScope::current();
  // Without an active scope, setup succeeds with no hostname set.
  if (name == nullptr) return 0;
  return mbedtls_ssl_set_hostname(ssl, name);
}
