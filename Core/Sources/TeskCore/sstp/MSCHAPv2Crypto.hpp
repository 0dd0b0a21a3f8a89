// The MS-CHAPv2 computations: the NT-Response, the proof the server must show, and the
// higher-layer key.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "TeskCore/sstp/SSTPAuthenticatedKeys.hpp"
#include "TeskCore/sstp/SSTPBytes.hpp"
#include "TeskCore/sstp/SSTPPPPFrame.hpp"
#include "TeskCore/sstp/SSTPSecretBuffer.hpp"
#include "TeskPlatform/secrets/SecretBytes.hpp"
#include "TeskSupport/Redacted.hpp"

namespace tesk {

struct MSCHAPv2Crypto {
  // Single-block DES: 8-byte key, 8 bytes in, 8 bytes out; false on failure.
  using DESFunction =
      std::function<bool(std::span<const std::uint8_t, 8>, std::span<const std::uint8_t, 8>,
                         std::span<std::uint8_t, 8>)>;
  // Fills its argument with secure random bytes; throws on failure.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  // One exchange's results; every field is wiped when dropped.
  struct Proof {
    platform::SecretBytes ntResponse;          // 24 bytes
    platform::SecretBytes authenticatorProof;  // 20 bytes: the digest the Success must show
    platform::SecretBytes clientHLAK;          // 32 bytes: send key, then receive key

    // Checks the server's Success (MSCHAPv2Packets::verifySuccess with this proof) and returns
    // the keys for the crypto binding.
    SSTPAuthenticatedKeys verifyServerSuccess(const PPPControlPacket& packet,
                                              std::uint8_t identifier) const;

    TESK_PRINTS_REDACTED(Proof, "MSCHAPv2Proof(redacted)")
  };

  // RFC 2759 and RFC 3079 (128-bit keys). The challenge hash uses only the part of `username`
  // after its last backslash; the password is hashed as UTF-16LE. Throws SSTPPPPError:
  // malformed for challenges that are not 16 bytes, a user name that is empty, over 1024 bytes,
  // holds 0x00, is not UTF-8 or ends in a backslash, or a password that is empty, not UTF-8 or
  // over 256 UTF-16 units; cryptoFailed when `des` fails. Intermediate hashes are wiped.
  static Proof generate(std::string_view username, std::string_view password,
                        sstp::ByteView authenticatorChallenge, sstp::ByteView peerChallenge,
                        const DESFunction& des = systemDES());

  // RFC 3079 GetMasterKey: 16 bytes from the password-hash hash and the NT-Response.
  static std::array<std::uint8_t, 16> masterKey(sstp::ByteView passwordHashHash,
                                                sstp::ByteView ntResponse);
  // RFC 3079 GetAsymmetricStartKey for 16-byte keys: the client's send key (`clientSend`) or
  // its receive key (which is the server's send key).
  static std::array<std::uint8_t, 16> startKey(sstp::ByteView masterKey, bool clientSend);

  // The password as UTF-16LE code units (RFC 2759's Unicode password), in a buffer sized
  // before it is written. Throws SSTPPPPError(malformed) when it is not UTF-8.
  static SSTPSecretBuffer unicodePassword(std::string_view password);

  // 16 bytes from `random`; its failure is SSTPPPPError(cryptoFailed).
  static std::array<std::uint8_t, 16> randomPeerChallenge(const RandomSource& random = {});

  // The process's DES (OpenSSL's single-block DES-ECB).
  static const DESFunction& systemDES();
};

}  // namespace tesk
