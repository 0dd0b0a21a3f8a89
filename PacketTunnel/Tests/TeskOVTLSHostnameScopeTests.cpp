// The TLS server-name hook: per-thread expected name, nesting, and Mbed TLS's own answers.
#include <gtest/gtest.h>

#include <mbedtls/ssl.h>

#include <string>
#include <thread>

#include "TeskPacketTunnel/native/TeskOVClient.hpp"
#include "TeskPacketTunnel/native/TeskOVTLSHostnameScope.hpp"
#include "Testing/NativeTestMaterial.hpp"

namespace tesk {
namespace {

// A client TLS configuration and a context to set up with it.
struct TLSObjects {
  mbedtls_ssl_config conf;
  mbedtls_ssl_context ssl;
  TLSObjects() {
    mbedtls_ssl_config_init(&conf);
    mbedtls_ssl_init(&ssl);
    EXPECT_EQ(mbedtls_ssl_config_defaults(&conf, MBEDTLS_SSL_IS_CLIENT,
                                          MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT),
              0);
  }
  ~TLSObjects() {
    mbedtls_ssl_free(&ssl);
    mbedtls_ssl_config_free(&conf);
  }
};

TEST(TeskOVTLSHostname, WithoutAScopeTheHookIsPlainSetup) {
  TLSObjects tls;
  EXPECT_EQ(TeskOVTLSHostnameScope::current(), nullptr);
  EXPECT_EQ(tesk_ov_mbedtls_ssl_setup(&tls.ssl, &tls.conf), 0);
  EXPECT_EQ(tls.ssl.hostname, nullptr);
}

TEST(TeskOVTLSHostname, TheScopedNameReachesMbedTLSOnThisThreadOnly) {
  const std::string name = "fixture.test";
  TeskOVTLSHostnameScope scope(name.c_str());
  TLSObjects tls;
  ASSERT_EQ(tesk_ov_mbedtls_ssl_setup(&tls.ssl, &tls.conf), 0);
  ASSERT_NE(tls.ssl.hostname, nullptr);
  EXPECT_EQ(std::string(tls.ssl.hostname), name);

  std::thread other([] {
    TLSObjects elsewhere;
    EXPECT_EQ(TeskOVTLSHostnameScope::current(), nullptr);
    EXPECT_EQ(tesk_ov_mbedtls_ssl_setup(&elsewhere.ssl, &elsewhere.conf), 0);
    EXPECT_EQ(elsewhere.ssl.hostname, nullptr);
  });
  other.join();
}

TEST(TeskOVTLSHostname, ScopesNestAndRestore) {
  const char* outer = "outer.test";
  const char* inner = "inner.test";
  {
    TeskOVTLSHostnameScope a(outer);
    {
      TeskOVTLSHostnameScope b(inner);
      EXPECT_EQ(TeskOVTLSHostnameScope::current(), inner);
    }
    EXPECT_EQ(TeskOVTLSHostnameScope::current(), outer);
  }
  EXPECT_EQ(TeskOVTLSHostnameScope::current(), nullptr);
}

TEST(TeskOVTLSHostname, ANameMbedTLSRefusesFailsTheSetup) {
  const std::string tooLong(MBEDTLS_SSL_MAX_HOST_NAME_LEN + 1, 'h');
  TeskOVTLSHostnameScope scope(tooLong.c_str());
  TLSObjects tls;
  EXPECT_EQ(tesk_ov_mbedtls_ssl_setup(&tls.ssl, &tls.conf), MBEDTLS_ERR_SSL_BAD_INPUT_DATA);
}

// The engine builds its TLS object through the client's set-up hook, which must take the name
// from the running thread's scope (the session's expected name), not from anywhere else.
TEST(TeskOVTLSHostname, TheClientsSetUpHookUsesTheThreadsName) {
  testing::RecordingCallbacks rec;
  TeskOVClient client(rec.callbacks());
  {
    TLSObjects tls;
    ASSERT_EQ(client.tls_ssl_setup(&tls.ssl, &tls.conf), 0);
    EXPECT_EQ(tls.ssl.hostname, nullptr);
  }
  const std::string name = "fixture.test";
  TeskOVTLSHostnameScope scope(name.c_str());
  TLSObjects tls;
  ASSERT_EQ(client.tls_ssl_setup(&tls.ssl, &tls.conf), 0);
  ASSERT_NE(tls.ssl.hostname, nullptr);
  EXPECT_EQ(std::string(tls.ssl.hostname), name);
}

}  // namespace
}  // namespace tesk
