/*
 * Computes the client side of MS-CHAPv2 for SSTP. generate() checks its inputs, hashes the
 * UTF-16LE password, and builds the 24-byte NT response from three DES encryptions of the
 * challenge hash. From these it derives the server's expected authenticator digest and the send
 * and receive start keys, which together form the 32-byte HLAK. Each intermediate secret is held
 * in a fixed array wiped by a Wipe guard, and the DES step can be supplied by the caller.
 */
#include "TeskCore/sstp/MSCHAPv2Crypto.hpp"

#include <openssl/crypto.h>

#include "TeskCore/sstp/MSCHAPv2Packets.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPSecretBuffer.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/CryptoLegacy.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

namespace {

// RFC 2759 section 8.7 and RFC 3079 section 3.4.
constexpr std::string_view kAuthMagic1 = "Magic server to client signing constant";
constexpr std::string_view kAuthMagic2 = "Pad to make it do more than one iteration";
constexpr std::string_view kMasterMagic = "This is the MPPE Master Key";
constexpr std::string_view kClientSendMagic =
    "On the client side, this is the send key; on the server side, it is the receive key.";
constexpr std::string_view kClientReceiveMagic =
    "On the client side, this is the receive key; on the server side, it is the send key.";

[[noreturn]] void malformed() {
  throw SSTPPPPError(SSTPPPPError::malformed);
}

// Zeroes a buffer when the scope ends, however it ends.
template <class Buffer>
struct Wipe {
  // Only a reference is held, and the guard is declared after its buffer, so it is destroyed and
  // wipes before the buffer itself goes away.
  explicit Wipe(Buffer& target) : buffer(target) {}
  Wipe(const Wipe&) = delete;
  Wipe& operator=(const Wipe&) = delete;
  Buffer& buffer;
  ~Wipe() { OPENSSL_cleanse(buffer.data(), buffer.size() * sizeof(buffer[0])); }
};

// SHA-1 of the parts joined in a buffer that never grows (the parts hold secrets).
template <class... Parts>
crypto::Sha1Digest sha1Of(const Parts&... parts) {
  return crypto::sha1(SSTPSecretBuffer::joined(parts...).bytes());
}

std::span<const std::uint8_t> textBytes(std::string_view text) {
  return crypto::bytesOf(text);
}

// Spreads 7 key bytes over 8, seven bits each in the upper bits, odd parity in the lowest.
std::array<std::uint8_t, 8> desKey(std::span<const std::uint8_t> seven) {
  std::array<std::uint8_t, 8> key{};
  std::uint64_t bits = 0;
  // The 7 bytes are packed big-endian into the low 56 bits of `bits`.
  for (int i = 0; i < 7; ++i) bits = (bits << 8) | seven[i];
  for (int i = 0; i < 8; ++i) {
    // Group i is taken from bit 55 - 7i downwards. For i = 0 the shift of 49 takes bits 55 to 49,
    // and the shift left by one frees the parity bit.
    std::uint8_t b = static_cast<std::uint8_t>(((bits >> (49 - 7 * i)) & 0x7F) << 1);
    int ones = 0;
    for (int k = 1; k < 8; ++k) ones += (b >> k) & 1;
    // This counts the ones in the upper seven bits and sets the low bit when the count is even, so
    // every key byte has an odd number of ones; an all-zero group becomes 0x01.
    if (ones % 2 == 0) b |= 1;
    key[i] = b;
  }
  return key;
}

}  // namespace

const MSCHAPv2Crypto::DESFunction& MSCHAPv2Crypto::systemDES() {
  static const DESFunction des =
      [](std::span<const std::uint8_t, 8> key, std::span<const std::uint8_t, 8> in,
         std::span<std::uint8_t, 8> out) { return crypto::desEncryptBlock(key, in, out); };
  return des;
}

SSTPSecretBuffer MSCHAPv2Crypto::unicodePassword(std::string_view password) {
  if (!utf::isValidUtf8(password)) malformed();
  // The capacity is fixed from the UTF-16 length, which counts supplementary characters as two
  // units, so the secret buffer never needs to grow.
  SSTPSecretBuffer out(2 * utf::utf16Length(password));
  auto unit = [&](std::uint32_t u) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  };
  std::size_t offset = 0;
  while (auto scalar = utf::nextScalar(password, offset)) {
    const auto c = static_cast<std::uint32_t>(*scalar);
    if (c > 0xFFFF) {
      // Characters above U+FFFF become surrogate pairs. For example, U+1F600 leaves 0xF600, giving
      // 0xD83D and then 0xDE00, each written low byte first.
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

MSCHAPv2Crypto::Proof MSCHAPv2Crypto::generate(std::string_view username, std::string_view password,
                                               sstp::ByteView authenticatorChallenge,
                                               sstp::ByteView peerChallenge,
                                               const DESFunction& des) {
  if (authenticatorChallenge.size() != 16 || peerChallenge.size() != 16) malformed();
  if (username.empty() || username.size() > 1024 || username.find('\0') != std::string_view::npos ||
      !utf::isValidUtf8(username))
    malformed();
  if (password.empty() || !utf::isValidUtf8(password) || utf::utf16Length(password) > 256)
    malformed();
  // Only the part after the last backslash is hashed, so "CORP\alice" uses "alice", while "alice\"
  // leaves an empty name and is rejected.
  const std::size_t backslash = username.rfind('\\');
  const std::string_view user =
      backslash == std::string_view::npos ? username : username.substr(backslash + 1);
  if (user.empty()) malformed();

  // ChallengeHash: the first 8 bytes of SHA-1(peer challenge, authenticator challenge, user).
  auto challengeDigest = sha1Of(peerChallenge, authenticatorChallenge, textBytes(user));
  Wipe wipeChallengeDigest{challengeDigest};
  std::array<std::uint8_t, 8> challengeHash{};
  std::copy_n(challengeDigest.begin(), 8, challengeHash.begin());

  // The 21 bytes split into three 7-byte DES keys.
  std::array<std::uint8_t, 21> paddedHash{};  // NtPasswordHash and five zero bytes
  Wipe wipePadded{paddedHash};
  auto passwordHash = crypto::md4(unicodePassword(password).bytes());
  Wipe wipePasswordHash{passwordHash};
  std::copy(passwordHash.begin(), passwordHash.end(), paddedHash.begin());
  auto passwordHashHash = crypto::md4(passwordHash);
  Wipe wipeHashHash{passwordHashHash};

  std::array<std::uint8_t, 24> ntResponse{};
  Wipe wipeResponse{ntResponse};
  // Each 8-byte third of the response is DES(key i, challengeHash).
  for (int i = 0; i < 3; ++i) {
    auto key = desKey(std::span<const std::uint8_t>(paddedHash.data() + 7 * i, 7));
    Wipe wipeKey{key};
    std::span<std::uint8_t, 8> out(ntResponse.data() + 8 * i, 8);
    // A missing DES function or a false return is reported as cryptoFailed.
    if (!des || !des(key, challengeHash, out)) throw SSTPPPPError(SSTPPPPError::cryptoFailed);
  }

  // GenerateAuthenticatorResponse, kept as the raw digest.
  auto inner = sha1Of(passwordHashHash, ntResponse, textBytes(kAuthMagic1));
  Wipe wipeInner{inner};
  auto authenticator = sha1Of(inner, challengeHash, textBytes(kAuthMagic2));
  Wipe wipeAuthenticator{authenticator};

  // Both start keys come from one master key. The send key fills bytes 0 to 15 of the HLAK and the
  // receive key fills bytes 16 to 31.
  auto master = masterKey(passwordHashHash, ntResponse);
  Wipe wipeMaster{master};
  auto sendKey = startKey(master, true);
  Wipe wipeSend{sendKey};
  auto receiveKey = startKey(master, false);
  Wipe wipeReceive{receiveKey};
  std::array<std::uint8_t, 32> hlak{};
  Wipe wipeHLAK{hlak};
  std::copy(sendKey.begin(), sendKey.end(), hlak.begin());
  std::copy(receiveKey.begin(), receiveKey.end(), hlak.begin() + 16);

  return Proof{platform::SecretBytes(ntResponse), platform::SecretBytes(authenticator),
               platform::SecretBytes(hlak)};
}

std::array<std::uint8_t, 16> MSCHAPv2Crypto::masterKey(sstp::ByteView passwordHashHash,
                                                       sstp::ByteView ntResponse) {
  auto digest = sha1Of(passwordHashHash, ntResponse, textBytes(kMasterMagic));
  Wipe wipeDigest{digest};
  std::array<std::uint8_t, 16> key{};
  std::copy_n(digest.begin(), 16, key.begin());
  return key;
}

std::array<std::uint8_t, 16> MSCHAPv2Crypto::startKey(sstp::ByteView masterKey, bool clientSend) {
  // The key is hashed between 40 zero bytes and 40 bytes of 0xF2; only the direction string
  // differs between the two keys.
  const std::array<std::uint8_t, 40> pad1{};
  std::array<std::uint8_t, 40> pad2{};
  pad2.fill(0xF2);
  auto digest =
      sha1Of(masterKey, pad1, textBytes(clientSend ? kClientSendMagic : kClientReceiveMagic), pad2);
  Wipe wipeDigest{digest};
  std::array<std::uint8_t, 16> key{};
  std::copy_n(digest.begin(), 16, key.begin());
  return key;
}

std::array<std::uint8_t, 16> MSCHAPv2Crypto::randomPeerChallenge(const RandomSource& random) {
  std::array<std::uint8_t, 16> challenge{};
  try {
    // A caller-supplied source replaces the system generator. Any throw from either one becomes
    // cryptoFailed.
    if (random) {
      random(challenge);
    } else {
      crypto::fillRandom(challenge);
    }
  } catch (...) {
    throw SSTPPPPError(SSTPPPPError::cryptoFailed);
  }
  return challenge;
}

SSTPAuthenticatedKeys MSCHAPv2Crypto::Proof::verifyServerSuccess(const PPPControlPacket& packet,
                                                                 std::uint8_t identifier) const {
  // The keys are returned only once verifySuccess() returns for this identifier and authenticator
  // digest.
  MSCHAPv2Packets::verifySuccess(packet, identifier, authenticatorProof.bytes());
  return SSTPAuthenticatedKeys{clientHLAK};
}

}  // namespace tesk
