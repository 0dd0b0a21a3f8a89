/*
 * Tests the MS-CHAPv2 client pieces that an SSTP session uses: key and response derivation,
 * Response and Success packets, Challenge decoding, the LCP authentication choice and the buffers
 * that hold secrets. MSCHAPv2Crypto::generate turns user, password and the two challenges into a
 * proof holding the NT response, the authenticator proof and the client HLAK. verifyServerSuccess
 * checks a Success packet against that proof and returns keys, which in turn feed
 * SSTPCryptoBinding. Failures are SSTPPPPError values whose what() names the kind, so the tables
 * compare those names through errorOf.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>

#include "SSTP/SSTPTestBytes.hpp"
#include "TeskCore/sstp/MSCHAPv2Challenge.hpp"
#include "TeskCore/sstp/MSCHAPv2Crypto.hpp"
#include "TeskCore/sstp/MSCHAPv2Packets.hpp"
#include "TeskCore/sstp/SSTPCryptoBinding.hpp"
#include "TeskCore/sstp/SSTPLCPAuthentication.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPSecretBuffer.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/CryptoLegacy.hpp"

namespace tesk {
namespace {

using testing::fromHex;
using testing::textBytes;
using testing::toHex;

// RFC 2759 section 9.2 (and the same inputs in RFC 3079 section 3.5.3).
const auto kAuthChallenge = fromHex("5B5D7C7D7B3F2F3E3C2C602132262628");
// Both challenges are 16 bytes; the InputRules test shows that an authenticator challenge one byte
// shorter is refused.
const auto kPeerChallenge = fromHex("21402324255E262A28295F2B3A337C7E");

// Returns "ok" when the action finishes normally and the what() text, such as
// "SSTPPPPError.malformed", when it throws SSTPPPPError; any other exception escapes and fails the
// test.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
    return "ok";
  } catch (const SSTPPPPError& e) {
    return e.what();
  }
}

// Code 3 carries the text as a Success; the table below puts code 4 against it as the Failure
// case.
PPPControlPacket success(std::uint8_t identifier, const std::string& text) {
  return PPPControlPacket{3, identifier, textBytes(text)};
}

// Runs generate on the published inputs and checks each output against the published hex.
TEST(MSCHAPv2CryptoTest, PublishedVectors) {
  const auto proof = MSCHAPv2Crypto::generate("User", "clientPass", kAuthChallenge, kPeerChallenge);
  EXPECT_EQ(toHex(proof.ntResponse.bytes()), "82309ECD8D708B5EA08FAA3981CD83544233114A3D85D6DF");
  EXPECT_EQ(toHex(proof.authenticatorProof.bytes()), "407A5589115FD0D6209F510FE9C04566932CDA56");
  // The HLAK is the client's send key first, then its receive key (the server's send key,
  // which RFC 3079's sample lists as SendStartKey128).
  EXPECT_EQ(toHex(proof.clientHLAK.bytes()),
            "D5F0E9521E3EA9589645E86051C82226"
            "8B7CDC149B993A1BA118CB153F56DCCB");

  // masterKey is checked on its own from a given password-hash-hash, and startKey(master, false)
  // must equal the second 16 bytes of clientHLAK above, which ties the two derivations together.
  const auto passwordHashHash = fromHex("416B25E11ADF55B5B394DD4D1ED3309F");
  const auto master = MSCHAPv2Crypto::masterKey(passwordHashHash, proof.ntResponse.bytes());
  EXPECT_EQ(toHex(master), "FDECE3717A8C838CB388E527AE3CDD31");
  EXPECT_EQ(toHex(MSCHAPv2Crypto::startKey(master, false)), "8B7CDC149B993A1BA118CB153F56DCCB");

  // The published Success message is accepted through the proof.
  const auto keys = proof.verifyServerSuccess(
      success(7, "S=407A5589115FD0D6209F510FE9C04566932CDA56 M=welcome"), 7);
  // The keys handed back after a good Success carry the same HLAK that generate produced.
  EXPECT_EQ(keys.hlak, proof.clientHLAK);
  // Printing either object shows no key bytes, so an assertion failure cannot put them in test
  // output.
  EXPECT_EQ(::testing::PrintToString(proof), "MSCHAPv2Proof(redacted)");
  EXPECT_EQ(::testing::PrintToString(keys), "SSTPAuthenticatedKeys(redacted)");
}

TEST(MSCHAPv2CryptoTest, NonASCIIUserAndPasswordOutsideTheBasicPlane) {
  // Expected values computed apart from this code (a separate MD4, Python's hashlib and hmac).
  // The challenge hash takes "이용자-é" (UTF-8); the password's emoji is a UTF-16 surrogate pair.
  const std::string user = "서울\\이용자-é";
  const std::string password = "비밀😀pässwörd";
  const auto authenticator = fromHex("404142434445464748494A4B4C4D4E4F");
  const auto peer = fromHex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
  const auto proof = MSCHAPv2Crypto::generate(user, password, authenticator, peer);
  EXPECT_EQ(toHex(proof.ntResponse.bytes()), "D300A1AF0D49FE56CC10F5FE5EBD48958BD3898EECEB8394");
  EXPECT_EQ(toHex(proof.authenticatorProof.bytes()), "8D9DA9BE195C1115F3274BB7C32E819E463FCF56");
  EXPECT_EQ(toHex(proof.clientHLAK.bytes()),
            "8F397D9307D2F7FD20F9A73B1E0BD783"
            "9476AE57B510963A8FE42DD99A9C9BD2");
  // The same user without its prefix must give the same NT response, byte for byte.
  EXPECT_EQ(
      toHex(MSCHAPv2Crypto::generate("이용자-é", password, authenticator, peer).ntResponse.bytes()),
      toHex(proof.ntResponse.bytes()));

  const auto passwordHashHash = fromHex("235C00EB909E7792DF055D452B5C2AF1");
  const auto master = MSCHAPv2Crypto::masterKey(passwordHashHash, proof.ntResponse.bytes());
  EXPECT_EQ(toHex(master), "D859E8F48567C3072C4C76AB82E44896");
  // true gives the first half of the HLAK and false the second half, matching the two 16-byte rows
  // checked above.
  EXPECT_EQ(toHex(MSCHAPv2Crypto::startKey(master, true)), "8F397D9307D2F7FD20F9A73B1E0BD783");
  EXPECT_EQ(toHex(MSCHAPv2Crypto::startKey(master, false)), "9476AE57B510963A8FE42DD99A9C9BD2");

  const auto keys = proof.verifyServerSuccess(
      success(3, "S=8D9DA9BE195C1115F3274BB7C32E819E463FCF56 M=welcome"), 3);
  EXPECT_EQ(toHex(SSTPCryptoBinding::compoundMACKey(keys.hlak.bytes())),
            "5B1118BA2B78AD114B2FED64C3B4ADD4D77566328939CFE770A47017D9284A85");
  // The binding request value is three zero bytes and 0x02, then a 32-byte nonce counting 0x20 to
  // 0x3F, sent as attribute 4 of a connectAck.
  sstp::Bytes value{0, 0, 0, 0x02};
  for (std::uint8_t b = 0x20; b < 0x40; ++b) value.push_back(b);
  const auto request = SSTPBindingRequest::decode(
      SSTPPacket::control(SSTPMessage::connectAck, {{4, std::move(value)}}));
  // The one-byte input is hashed with SHA-256 into the message, and the compound MAC is keyed from
  // the HLAK.
  const sstp::Bytes connected =
      SSTPCryptoBinding::callConnected(request, fromHex("30"), keys).encoded();
  // 112 bytes split as 48 of header and echoed nonce, 32 of hash and 32 of MAC, which the three
  // checks below read in order.
  ASSERT_EQ(connected.size(), 112u);
  EXPECT_EQ(toHex(sstp::ByteView(connected).first(48)),
            "10010070000400010003006800000002"
            "202122232425262728292A2B2C2D2E2F303132333435363738393A3B3C3D3E3F");
  EXPECT_EQ(toHex(sstp::ByteView(connected).subspan(48, 32)), toHex(crypto::sha256(fromHex("30"))));
  EXPECT_EQ(toHex(sstp::ByteView(connected).subspan(80)),
            "8DE074BDAE51C51AB58079FAB5298C6FF6FA728322335F25CAC7DADF8FF7E734");
}

TEST(MSCHAPv2CryptoTest, SecretBuffersAreSizedBeforeTheSecretIsWritten) {
  // A buffer that had to grow would leave its first block, holding part of the secret, freed
  // unwiped. The buffer refuses to grow, and the helpers size it exactly first.
  SSTPSecretBuffer buffer(4);
  // Keeping the block's address shows that the failed push below neither moves nor frees the bytes
  // already written.
  const std::uint8_t* block = buffer.data();
  buffer.append(fromHex("01020304"));
  // The buffer holds exactly 4 bytes, so a fifth throws instead of growing, and the contents stay
  // as they were.
  EXPECT_THROW(buffer.push_back(5), std::length_error);
  EXPECT_EQ(buffer.data(), block);
  EXPECT_EQ(toHex(buffer.bytes()), "01020304");

  struct Case {
    std::string password;
    std::string utf16le;
  };
  // Each UTF-8 password is expected as UTF-16LE; ASCII letters take a trailing zero byte, and an
  // emoji outside the basic plane becomes four bytes.
  const Case cases[] = {
      {"clientPass", "63006C00690065006E0074005000610073007300"},
      {"비밀", "44BE00BC"},
      {"😀é", "3DD800DEE900"},  // a surrogate pair, then a two-byte UTF-8 scalar
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const auto unicode = MSCHAPv2Crypto::unicodePassword(c.password);
    EXPECT_EQ(toHex(unicode.bytes()), c.utf16le);
    // Capacity equal to size shows the helper counted the UTF-16 length before writing anything.
    EXPECT_EQ(unicode.capacity(), unicode.size());
  }
  // A lone lead byte with no continuation byte is not UTF-8 and is refused.
  EXPECT_THROW(MSCHAPv2Crypto::unicodePassword("\xC3"), SSTPPPPError);

  // joined takes byte ranges of different kinds, here a vector, a std::array and text, and
  // concatenates them in order into one buffer of exactly their total size.
  const auto joined = SSTPSecretBuffer::joined(
      fromHex("AABB"), std::array<std::uint8_t, 3>{1, 2, 3}, testing::textBytes("xyz"));
  EXPECT_EQ(toHex(joined.bytes()), "AABB01020378797A");
  EXPECT_EQ(joined.capacity(), joined.size());
}

// Everything up to the last backslash is dropped before hashing: one prefix or two give the plain
// user's NT response, while the same letters without a backslash change it.
TEST(MSCHAPv2CryptoTest, DomainPrefixIsLeftOutOfTheChallengeHashOnly) {
  const auto plain = MSCHAPv2Crypto::generate("alice", "pw", kAuthChallenge, kPeerChallenge);
  const auto domain = MSCHAPv2Crypto::generate("CORP\\alice", "pw", kAuthChallenge, kPeerChallenge);
  const auto nested = MSCHAPv2Crypto::generate("A\\B\\alice", "pw", kAuthChallenge, kPeerChallenge);
  EXPECT_EQ(domain.ntResponse, plain.ntResponse);
  EXPECT_EQ(nested.ntResponse, plain.ntResponse);
  const auto whole = MSCHAPv2Crypto::generate("CORPalice", "pw", kAuthChallenge, kPeerChallenge);
  EXPECT_NE(whole.ntResponse, plain.ntResponse);
  // The Response names the whole user.
  const auto response =
      MSCHAPv2Packets::response(9, kPeerChallenge, domain.ntResponse.bytes(), "CORP\\alice");
  EXPECT_EQ(response.code, 2);
  EXPECT_EQ(response.identifier, 9);
  // The payload is a size byte of 49 and a 49-byte value, followed by the 10-byte name at offset
  // 50.
  ASSERT_EQ(response.payload.size(), 50u + 10u);
  EXPECT_EQ(response.payload[0], 49);
  EXPECT_EQ(std::string(response.payload.begin() + 50, response.payload.end()), "CORP\\alice");
  // Bytes 17 to 24 of the payload and the flags byte at 49 must be zero.
  EXPECT_EQ(sstp::Bytes(response.payload.begin() + 17, response.payload.begin() + 25),
            sstp::Bytes(8, 0));
  EXPECT_EQ(response.payload[49], 0);
}

TEST(MSCHAPv2CryptoTest, InputRules) {
  std::string units256;
  // Each emoji is four UTF-8 bytes and two UTF-16 units, so 128 of them reach the 256-unit limit
  // exactly, and one more ASCII letter passes it.
  for (int i = 0; i < 128; ++i) units256 += "\xF0\x9F\x98\x80";  // two units each
  const std::string malformed = "SSTPPPPError.malformed";
  struct Case {
    const char* what;
    std::string username;
    std::string password;
    std::string outcome;
  };
  // The password must be valid UTF-8 of 1 to 256 UTF-16 units; the user must be non-empty, contain
  // no NUL, not end in a backslash and not reach 1025 bytes.
  const Case cases[] = {
      {"256 units", "u", std::string(256, 'p'), "ok"},
      {"257 units", "u", std::string(257, 'p'), malformed},
      {"non-BMP counts two: 256", "u", units256, "ok"},
      {"non-BMP counts two: 257", "u", units256 + "p", malformed},
      {"empty password", "u", "", malformed},
      {"password not UTF-8", "u", "\xFF", malformed},
      {"user ends in backslash", "CORP\\", "p", malformed},
      {"empty user", "", "p", malformed},
      {"user of 1025 bytes", std::string(1025, 'u'), "p", malformed},
      {"user with NUL", std::string("a\0b", 3), "p", malformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf([&] {
                (void)MSCHAPv2Crypto::generate(c.username, c.password, kAuthChallenge,
                                               kPeerChallenge);
              }),
              c.outcome)
        << c.what;
  }
  // An authenticator challenge of 15 bytes is malformed as well.
  EXPECT_EQ(
      errorOf([] { (void)MSCHAPv2Crypto::generate("u", "p", sstp::Bytes(15), kPeerChallenge); }),
      malformed);
}

TEST(MSCHAPv2CryptoTest, FailingPrimitivesAreCryptoFailed) {
  // generate takes the DES primitive as an optional argument; one that reports failure turns into
  // cryptoFailed instead of producing a response.
  const MSCHAPv2Crypto::DESFunction failingDES = [](auto, auto, auto) { return false; };
  EXPECT_EQ(errorOf([&] {
              (void)MSCHAPv2Crypto::generate("u", "p", kAuthChallenge, kPeerChallenge, failingDES);
            }),
            "SSTPPPPError.cryptoFailed");
  // An exception from the random source, whatever its type, comes out as cryptoFailed.
  EXPECT_EQ(errorOf([] {
              (void)MSCHAPv2Crypto::randomPeerChallenge(
                  [](std::span<std::uint8_t>) { throw std::runtime_error("no entropy"); });
            }),
            "SSTPPPPError.cryptoFailed");
  // Two draws from the default source must differ.
  EXPECT_NE(MSCHAPv2Crypto::randomPeerChallenge(), MSCHAPv2Crypto::randomPeerChallenge());
}

// A Success must be "S=" and 40 hex digits in either case (42 bytes), optionally followed by " M="
// and any message. The 43- and 44-byte cases stop partway through " M=", so they are malformed.
TEST(MSCHAPv2PacketsTest, SuccessTable) {
  const auto proof = fromHex("407A5589115FD0D6209F510FE9C04566932CDA56");
  const std::string digits = "407A5589115FD0D6209F510FE9C04566932CDA56";
  const std::string lower = "407a5589115fd0d6209f510fe9c04566932cda56";
  const std::string mismatch = "SSTPPPPError.authenticationMismatch";
  const std::string malformed = "SSTPPPPError.malformed";
  struct Case {
    const char* what;
    PPPControlPacket packet;
    std::string outcome;
  };
  const Case cases[] = {
      {"42 bytes upper case", success(5, "S=" + digits), "ok"},
      {"42 bytes lower case", success(5, "S=" + lower), "ok"},
      {"45 bytes: empty message", success(5, "S=" + digits + " M="), "ok"},
      {"with greeting", success(5, "S=" + digits + " M=hello there"), "ok"},
      {"43 bytes", success(5, "S=" + digits + " "), malformed},
      {"44 bytes", success(5, "S=" + digits + " M"), malformed},
      {"space X equals", success(5, "S=" + digits + " X=hi"), malformed},
      {"a g among the digits", success(5, "S=g" + digits.substr(1)), malformed},
      {"no S=", success(5, "T=" + digits), malformed},
      {"41 bytes", success(5, "S=" + digits.substr(1)), malformed},
      {"other identifier", success(6, "S=" + digits), mismatch},
      {"CHAP Failure", PPPControlPacket{4, 5, textBytes("E=691 R=0 C=00 V=3")}, mismatch},
      {"last byte differs", success(5, "S=" + digits.substr(0, 39) + "7"), mismatch},
  };
  // A well-formed packet with the wrong identifier, the wrong code or one wrong digit is an
  // authenticationMismatch, not a malformed packet.
  for (const auto& c : cases)
    EXPECT_EQ(errorOf([&] { MSCHAPv2Packets::verifySuccess(c.packet, 5, proof); }), c.outcome)
        << c.what;
}

TEST(MSCHAPv2ChallengeTest, Decode) {
  // The payload is the value-size byte, the 16-byte challenge, then the name "srv".
  sstp::Bytes payload{16};
  payload.insert(payload.end(), kAuthChallenge.begin(), kAuthChallenge.end());
  payload.insert(payload.end(), {'s', 'r', 'v'});
  const auto challenge = MSCHAPv2Challenge::decode(PPPControlPacket{1, 42, payload});
  EXPECT_EQ(challenge.identifier, 42);
  EXPECT_EQ(toHex(challenge.value), toHex(kAuthChallenge));

  sstp::Bytes sizeEight = payload;
  sizeEight[0] = 8;
  // These are refused in turn: a size byte of 8, a payload with no size byte in front, and code 2
  // in place of code 1.
  for (const auto& bad : {PPPControlPacket{1, 1, sizeEight}, PPPControlPacket{1, 1, kAuthChallenge},
                          PPPControlPacket{2, 1, payload}})
    EXPECT_THROW((void)MSCHAPv2Challenge::decode(bad), SSTPPPPError);
}

TEST(SSTPLCPAuthenticationTest, Judgement) {
  using Kind = SSTPLCPAuthentication::Decision::Kind;
  // Each option list is wrapped in a code 1 packet with identifier 17, so the Nak below must echo
  // 17.
  const auto decide = [](sstp::Bytes options) {
    return SSTPLCPAuthentication::evaluate(PPPControlPacket{1, 17, std::move(options)});
  };
  // The first option is not about authentication and is passed over; the second selects the wanted
  // method as it stands.
  EXPECT_EQ(decide({0x01, 0x04, 0x05, 0x78, 0x03, 0x05, 0xC2, 0x23, 0x81}).kind,
            Kind::selectedMSCHAPv2);
  const auto pap = decide({0x03, 0x04, 0xC0, 0x23});
  EXPECT_EQ(pap.kind, Kind::suggestMSCHAPv2);
  // The reply to another method is a code 3 packet holding only the option that is wanted, with
  // the request's identifier.
  EXPECT_EQ(pap.nak, (PPPControlPacket{3, 17, {0x03, 0x05, 0xC2, 0x23, 0x81}}));

  const std::string unsupported = "SSTPPPPError.unsupportedAuthentication";
  const std::string malformed = "SSTPPPPError.malformed";
  // Each option is a type byte, a length byte that counts the whole option, and its data. A length
  // under 2, one that overruns, a trailing byte, or a second authentication option is malformed. A
  // well-formed but different choice, or no such option at all, is unsupported.
  const std::pair<sstp::Bytes, std::string> cases[] = {
      {{0x03, 0x05, 0xC2, 0x23, 0x05}, unsupported},        // CHAP with MD5
      {{0x03, 0x05, 0xC2, 0x23, 0x80}, unsupported},        // MS-CHAPv1
      {{0x03, 0x04, 0xC2, 0x27}, unsupported},              // EAP
      {{0x03, 0x06, 0xC2, 0x23, 0x81, 0x00}, unsupported},  // longer data
      {{0x01, 0x04, 0x05, 0xDC}, unsupported},              // no authentication option
      {{0x03, 0x03, 0xC2}, malformed},
      {{0x03, 0x05, 0xC2, 0x23, 0x81, 0x03, 0x04, 0xC0, 0x23}, malformed},  // two of them
      {{0x01, 0x01}, malformed},                                            // length below 2
      {{0x03, 0x05, 0xC2, 0x23}, malformed},                                // runs past the end
      {{0x03, 0x05, 0xC2, 0x23, 0x81, 0x07}, malformed},                    // trailing byte
  };
  for (const auto& [options, outcome] : cases)
    EXPECT_EQ(errorOf([&] { (void)decide(options); }), outcome) << toHex(options);
  // A packet of code 2 with no options is malformed, not just unsupported.
  EXPECT_EQ(errorOf([] {
              (void)SSTPLCPAuthentication::evaluate(PPPControlPacket{2, 1, {}});
            }),
            malformed);
}

}  // namespace
}  // namespace tesk
