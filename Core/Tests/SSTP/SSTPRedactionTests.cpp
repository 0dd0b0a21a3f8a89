/*
 * Checks that values carrying secrets, and error types, print only fixed text. Each value is
 * filled with a marker string or its bytes and printed two ways: through its stream operator and
 * through GoogleTest's printer. Both renderings must equal an expected string that lacks the
 * marker. Error texts from what() may name only the error kind and plain numbers, and a failed
 * MS-CHAPv2 generation must not echo its inputs.
 */
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "TeskCore/sstp/MSCHAPv2Challenge.hpp"
#include "TeskCore/sstp/MSCHAPv2Crypto.hpp"
#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskCore/sstp/SSTPBootstrap.hpp"
#include "TeskCore/sstp/SSTPCryptoBinding.hpp"
#include "TeskCore/sstp/SSTPFramingError.hpp"
#include "TeskCore/sstp/SSTPHTTPSError.hpp"
#include "TeskCore/sstp/SSTPHTTPSResponse.hpp"
#include "TeskCore/sstp/SSTPIPCP.hpp"
#include "TeskCore/sstp/SSTPPPCredentials.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPPPPFlow.hpp"
#include "TeskCore/sstp/SSTPPPPReceiveFailure.hpp"
#include "TeskCore/sstp/SSTPPacket.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"
#include "TeskCore/sstp/SSTPStartExpiry.hpp"
#include "TeskCore/sstp/SSTPStartOptionsError.hpp"
#include "TeskCore/sstp/SSTPStreamDecoder.hpp"
#include "TeskCore/sstp/SSTPTLSError.hpp"
#include "TeskCore/sstp/SSTPTLSEvent.hpp"

namespace tesk {
namespace {

// The marker every secret here carries, in text and in bytes.
const std::string kSecret = "SECRET-marker-7781";
// The same marker as bytes, for types that hold byte payloads.
const sstp::Bytes kSecretBytes(kSecret.begin(), kSecret.end());

// Returns both renderings, so a type that is redacted in one printing path but not the other fails
// the test.
template <class T>
std::pair<std::string, std::string> printed(const T& value) {
  std::ostringstream streamed;
  streamed << value;
  return {streamed.str(), ::testing::PrintToString(value)};
}

TEST(SSTPRedactionTest, ValuesPrintOnlyTheirFixedText) {
  const SSTPPPCredentials credentials("user-" + kSecret, kSecret);
  const auto proof =
      MSCHAPv2Crypto::generate(kSecret, kSecret, sstp::Bytes(16, 1), sstp::Bytes(16, 2));
  const SSTPAuthenticatedKeys keys{platform::SecretBytes(kSecretBytes)};
  SSTPStreamDecoder decoder;
  (void)decoder.append(sstp::Bytes{0x10, 0x00, 0x00, 0x40, 'S', 'E'});
  SSTPHTTPSResponse response;
  (void)response.receive(kSecretBytes);
  const SSTPPPPAction action{SSTPPPPAction::Kind::send, kSecretBytes, keys, std::nullopt};

  const std::vector<std::pair<std::pair<std::string, std::string>, std::string>> rows = {
      {printed(credentials), "SSTPPPCredentials(redacted)"},
      {printed(proof), "MSCHAPv2Proof(redacted)"},
      {printed(keys), "SSTPAuthenticatedKeys(redacted)"},
      {printed(MSCHAPv2Challenge{7, {}}), "MSCHAPv2Challenge(redacted)"},
      {printed(SSTPBindingRequest{}), "SSTPBindingRequest(redacted)"},
      {printed(SSTPIPCP::Configuration{"10.0.0.2", "10.0.0.1", {"10.0.0.1"}}),
       "SSTPIPCP.Configuration(redacted)"},
      {printed(action), "SSTPPPPAction(redacted)"},
      {printed(SSTPBootstrapAction{SSTPBootstrapAction::Kind::send, kSecretBytes}),
       "SSTPBootstrapAction(redacted)"},
      {printed(SSTPTLSEvent::bytes(kSecretBytes)), "SSTPTLSEvent(redacted)"},
      {printed(SSTPPacket::data(kSecretBytes)), "SSTPPacket(payload: redacted)"},
      {printed(SSTPAttribute{4, kSecretBytes}), "SSTPAttribute(id: 4, payload: redacted)"},
      {printed(decoder), "SSTPStreamDecoder(buffer: redacted)"},
      {printed(response), "SSTPHTTPSResponse(state: awaitingHeaders, payload: redacted)"},
      {printed(SSTPPPPFrame{0xC223, kSecretBytes}), "SSTPPPPFrame(payload: redacted)"},
      {printed(PPPControlPacket{2, 9, kSecretBytes}),
       "PPPControlPacket(code: 2, payload: redacted)"},
  };
  for (const auto& [texts, expected] : rows) {
    EXPECT_EQ(texts.first, expected);
    EXPECT_EQ(texts.second, expected);
  }
  // description() is a third rendering for credentials, checked against the same text.
  EXPECT_STREQ(credentials.description(), "SSTPPPCredentials(redacted)");
}

TEST(SSTPRedactionTest, ErrorTextsNameOnlyTheKind) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {SSTPFramingError(SSTPFramingError::invalidPacket).what(), "SSTPFramingError.invalidPacket"},
      {SSTPTLSError(SSTPTLSError::backpressure).what(), "SSTPTLSError.backpressure"},
      {SSTPHTTPSError(SSTPHTTPSError::invalidResponse).what(), "SSTPHTTPSError.invalidResponse"},
      {SSTPSessionError(SSTPSessionError::peerClosed).what(), "SSTPSessionError.peerClosed"},
      {SSTPPPPError(SSTPPPPError::authenticationMismatch).what(),
       "SSTPPPPError.authenticationMismatch"},
      {SSTPStartOptionsError(SSTPStartOptionsError::wrongNode).what(),
       "SSTPStartOptionsError.wrongNode"},
      {SSTPPPPReceiveFailure(401).what(), "SSTPPPPReceiveFailure(code: 401)"},
      {SSTPStartExpiry(3).what(), "SSTPStartExpiry(overdueSeconds: 3)"},
      {::testing::PrintToString(SSTPAdmissionError(SSTPAdmissionError::alreadyConsumed)),
       "SSTPAdmissionError.alreadyConsumed"},
  };
  for (const auto& [text, expected] : rows) EXPECT_EQ(text, expected);
  // A failed authentication says nothing of the values involved.
  try {
    (void)MSCHAPv2Crypto::generate(kSecret + "\\", kSecret, sstp::Bytes(16), sstp::Bytes(16));
    FAIL() << "accepted";
  } catch (const std::exception& e) {
    // The error message must not contain the marker anywhere.
    EXPECT_EQ(std::string(e.what()).find(kSecret), std::string::npos);
  }
}

}  // namespace
}  // namespace tesk
