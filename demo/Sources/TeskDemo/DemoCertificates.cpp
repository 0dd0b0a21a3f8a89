/*
 * Makes the demo API's authority and server certificate through the test-certificate helper. Only
 * an IP literal is accepted, because the certificate names exactly one address.
 */
#include "TeskDemo/DemoCertificates.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "Testing/TestCertificates.hpp"

namespace tesk::demo {

DemoCertificates DemoCertificates::make(const std::string& ipAddress) {
  if (!testing::TestCertificates::isIPLiteral(ipAddress)) {
    throw std::runtime_error("demo certificates: not an IP address");
  }
  // The authority name and the 48-hour validity are fixed here. The caller's address is the
  // certificate's only name.
  auto made = testing::TestCertificates::make(
      {ipAddress}, {.authorityName = "Tesk Demo CA", .validFor = std::chrono::hours(48)});
  return DemoCertificates{std::move(made.caPEM), std::move(made.serverCertPEM),
                          std::move(made.serverKeyPEM)};
}

}  // namespace tesk::demo
