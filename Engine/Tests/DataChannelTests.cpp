/*
 * Tests for DataChannel's sealing and opening with each of its three AEAD ciphers, its replay
 * window, key rotation and expiry, and packet-id exhaustion. Client and server channels get the
 * same material from material(), and each side's packets are opened by the other. A test therefore
 * passes only if both roles derive matching keys for each direction. The last test seals with Mbed
 * TLS by hand and compares the result byte for byte with DataChannel's output, which fixes the
 * wire layout: opcode with key id, peer id, packet id, tag, then ciphertext.
 */
#include "ovpn/DataChannel.hpp"

#include <gtest/gtest.h>
#include <mbedtls/cipher.h>

#include <cstring>

#include "ovpn/Opcode.hpp"

namespace ovpn {
namespace {

Bytes material(std::uint8_t seed) {
  Bytes m(DataChannel::kKeyMaterialSize);
  // Byte i is seed + 13·i modulo 256, e.g. seed 1 gives 1, 14, 27, so different seeds give
  // different keys.
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(seed + i * 13);
  return m;
}

class DataChannelCiphers : public ::testing::TestWithParam<DataChannel::Cipher> {};

TEST_P(DataChannelCiphers, RoundTripsBothWaysWithPeerIdAndPacketIds) {
  DataChannel client(DataChannel::Role::Client), server(DataChannel::Role::Server);
  ASSERT_TRUE(client.installKey(0, GetParam(), material(1)));
  ASSERT_TRUE(server.installKey(0, GetParam(), material(1)));
  client.setPeerId(0x0a0b0c);
  Bytes payload = {0x45, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  for (std::uint32_t id = 1; id <= 3; ++id) {
    auto packet = client.encrypt(payload);
    ASSERT_TRUE(packet);
    // A sealed packet is exactly header plus tag plus payload, with no padding for any of the
    // ciphers.
    ASSERT_EQ(packet->size(), DataChannel::kHeaderSize + DataChannel::kTagSize + payload.size());
    EXPECT_EQ((*packet)[0], opcodeByte(Opcode::DataV2, 0));
    EXPECT_EQ(Bytes(packet->begin() + 1, packet->begin() + 4), (Bytes{0x0a, 0x0b, 0x0c}));
    // Byte 7 is the low byte of the big-endian packet id, enough to see ids 1 to 3.
    EXPECT_EQ((*packet)[7], id);  // packet ids start at 1
    Bytes out;
    ASSERT_EQ(server.decrypt(*packet, out), DataChannel::Decrypt::Ok);
    EXPECT_EQ(out, payload);
  }
  auto down = server.encrypt(Bytes{});
  Bytes out;
  EXPECT_EQ(client.decrypt(*down, out), DataChannel::Decrypt::Ok);
  EXPECT_TRUE(out.empty());
  // A client packet does not decrypt as one from the server (directions differ).
  DataChannel other(DataChannel::Role::Client);
  other.installKey(0, GetParam(), material(1));
  // With the same material and the same role as the sender, the packet fails authentication
  // instead of giving UnknownKey: the key id is known, but the receiving key differs.
  EXPECT_EQ(other.decrypt(*client.encrypt(payload), out), DataChannel::Decrypt::AuthFailed);
}

TEST_P(DataChannelCiphers, EveryFlippedBitIsRefusedAndNothingLeaks) {
  DataChannel client(DataChannel::Role::Client), server(DataChannel::Role::Server);
  client.installKey(3, GetParam(), material(9));
  server.installKey(3, GetParam(), material(9));
  Bytes good = *server.encrypt(Bytes(40, 0x60));
  for (std::size_t i = 0; i < good.size(); ++i) {
    // Flipping the lowest and highest bit of every byte covers header, tag and ciphertext; each
    // copy must be refused, with out left empty.
    for (std::uint8_t bit : {0x01, 0x80}) {
      Bytes bad = good;
      bad[i] ^= bit;
      Bytes out;
      auto r = client.decrypt(bad, out);
      EXPECT_NE(r, DataChannel::Decrypt::Ok) << "byte " << i;
      EXPECT_TRUE(out.empty());
    }
  }
  Bytes out;
  // The good packet still opens after all the rejected copies, so a failed packet does not mark
  // its id as seen; opening it a second time is a replay.
  EXPECT_EQ(client.decrypt(good, out), DataChannel::Decrypt::Ok);
  EXPECT_EQ(client.decrypt(good, out), DataChannel::Decrypt::Replay);
  EXPECT_EQ(client.decrypt(ByteView(good).first(23), out), DataChannel::Decrypt::TooShort);
}

INSTANTIATE_TEST_SUITE_P(All, DataChannelCiphers,
                         ::testing::Values(DataChannel::Cipher::Aes256Gcm,
                                           DataChannel::Cipher::Aes128Gcm,
                                           DataChannel::Cipher::ChaCha20Poly1305));

TEST(DataChannel, KeepsThePreviousKeyForReceivingAndSendsWithTheNewOne) {
  DataChannel client(DataChannel::Role::Client), server(DataChannel::Role::Server);
  auto cipher = DataChannel::Cipher::Aes256Gcm;
  client.installKey(0, cipher, material(1));
  server.installKey(0, cipher, material(1));
  Bytes oldKeyPacket = *server.encrypt(Bytes{0x45});
  // Installing key 1 keeps key 0 for receiving only: its packet still opens, while sending
  // switches to key 1, as the key id in the opcode byte shows.
  client.installKey(1, cipher, material(2));
  server.installKey(1, cipher, material(2));
  Bytes out;
  EXPECT_EQ(client.decrypt(oldKeyPacket, out), DataChannel::Decrypt::Ok);  // lame duck
  EXPECT_EQ(client.decrypt(*server.encrypt(Bytes{0x45}), out), DataChannel::Decrypt::Ok);
  EXPECT_EQ(keyIdOf((*client.encrypt(Bytes{0x45}))[0]), 1);
  // At most two keys are held: a third install drops the oldest, and its packets then report
  // UnknownKey.
  client.installKey(2, cipher, material(3));  // key 0 is dropped now
  EXPECT_EQ(client.decrypt(oldKeyPacket, out), DataChannel::Decrypt::UnknownKey);
}

TEST(DataChannel, NothingToDoWithoutKeysOrForeignPackets) {
  DataChannel client;
  EXPECT_FALSE(client.encrypt(Bytes{1}));
  Bytes out;
  Bytes packet(40, 0);
  packet[0] = opcodeByte(Opcode::DataV2, 0);
  // With no keys, a data packet gives UnknownKey, while a control-channel opcode gives NotData.
  EXPECT_EQ(client.decrypt(packet, out), DataChannel::Decrypt::UnknownKey);
  packet[0] = opcodeByte(Opcode::ControlV1, 0);
  EXPECT_EQ(client.decrypt(packet, out), DataChannel::Decrypt::NotData);
  EXPECT_FALSE(client.installKey(0, DataChannel::Cipher::Aes128Gcm, Bytes(255)));
  // cipherFromName maps a known name to its Cipher and gives no value for an unsupported one such
  // as BF-CBC.
  EXPECT_EQ(DataChannel::cipherFromName("AES-256-GCM"), DataChannel::Cipher::Aes256Gcm);
  EXPECT_FALSE(DataChannel::cipherFromName("BF-CBC"));
}

TEST(ReplayWindow, AcceptsEachIdOnceWithinTheWindow) {
  ReplayWindow w;
  struct Step {
    std::uint32_t id;
    bool accepted;
  };
  // Traced: 0 is never accepted; 3 then 2 shows ids may arrive out of order; after 100, 37 is 63
  // behind and accepted but 36 is 64 behind and refused; the same holds after the jump to 200,
  // with 137 and 136. The window spans the highest id and the 63 below it.
  const Step steps[] = {
      {0, false}, {1, true},    {1, false},  {3, true},   {2, true},
      {2, false}, {100, true},  {37, true},  {36, false},  // 100-36 = 64: just outside
      {99, true}, {100, false}, {200, true}, {137, true}, {136, false},
  };
  for (const auto& s : steps) EXPECT_EQ(w.accept(s.id), s.accepted) << s.id;
}

TEST(DataChannel, PreviousKeyDecryptsOnlyThroughTheTransitionWindow) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  DataChannel client(DataChannel::Role::Client), server(DataChannel::Role::Server);
  const auto cipher = DataChannel::Cipher::Aes256Gcm;
  ASSERT_TRUE(client.installKey(0, cipher, material(1), t0));
  ASSERT_TRUE(server.installKey(0, cipher, material(1), t0));
  Bytes late = *server.encrypt(Bytes{0x45, 1});  // sent on key 0, arrives after the switch
  Bytes later = *server.encrypt(Bytes{0x45, 2});
  // The new key is installed at t0 + 5 s, and the previous key's window is counted from that
  // instant.
  ASSERT_TRUE(client.installKey(1, cipher, material(2), t0 + std::chrono::seconds(5)));
  Bytes out;
  // One second before the window closes, the previous key still opens a late packet; at exactly
  // the window's end, expire() drops it, so later, also sealed with key 0, finds no key.
  client.expire(t0 + std::chrono::seconds(5) + DataChannel::kTransitionWindow -
                std::chrono::seconds(1));
  EXPECT_EQ(client.decrypt(late, out), DataChannel::Decrypt::Ok);
  client.expire(t0 + std::chrono::seconds(5) + DataChannel::kTransitionWindow);
  EXPECT_FALSE(client.hasPreviousKey());
  EXPECT_EQ(client.decrypt(later, out), DataChannel::Decrypt::UnknownKey);
}

TEST(DataChannel, AsksForRenewalBeforeThePacketIdsWrapAndNeverWraps) {
  DataChannel client(DataChannel::Role::Client), server(DataChannel::Role::Server);
  const auto cipher = DataChannel::Cipher::ChaCha20Poly1305;
  // The first packet id applies to the next installed key; sending id kRenewAt - 1 is what makes
  // renewal due, since needsRenewal is still false right after the install.
  client.setFirstPacketId(DataChannel::kRenewAt - 1);
  ASSERT_TRUE(client.installKey(0, cipher, material(4)));
  ASSERT_TRUE(server.installKey(0, cipher, material(4)));
  EXPECT_FALSE(client.needsRenewal());
  Bytes out;
  ASSERT_EQ(server.decrypt(*client.encrypt(Bytes{0x45}), out), DataChannel::Decrypt::Ok);
  EXPECT_TRUE(client.needsRenewal());

  // Past the renewal point the key still works up to its last id, then refuses.
  DataChannel last(DataChannel::Role::Client);
  // Starting at 0xfffffffe, two packets use the last two ids; the third is refused instead of
  // wrapping to 0, and the following install restarts at 1.
  last.setFirstPacketId(0xfffffffe);
  ASSERT_TRUE(last.installKey(0, cipher, material(4)));
  EXPECT_TRUE(last.encrypt(Bytes{0x45}));
  auto final = last.encrypt(Bytes{0x45});
  ASSERT_TRUE(final);
  EXPECT_EQ(Bytes(final->begin() + 4, final->begin() + 8), (Bytes{0xff, 0xff, 0xff, 0xff}));
  EXPECT_FALSE(last.encrypt(Bytes{0x45}));
  // A new key starts again at 1.
  ASSERT_TRUE(last.installKey(1, cipher, material(5)));
  EXPECT_FALSE(last.needsRenewal());
  EXPECT_EQ((*last.encrypt(Bytes{0x45}))[7], 1);
}

// The data channel's first sealer, on Mbed TLS: header, tag, ciphertext for
// one packet. Kept here as the reference the OpenSSL sealer must match byte for byte.
Bytes sealWithMbedTls(DataChannel::Cipher cipher, const Bytes& km, std::uint8_t keyId,
                      std::uint32_t peerId, std::uint32_t packetId, const Bytes& payload) {
  mbedtls_cipher_type_t type = cipher == DataChannel::Cipher::Aes256Gcm ? MBEDTLS_CIPHER_AES_256_GCM
                               : cipher == DataChannel::Cipher::Aes128Gcm
                                   ? MBEDTLS_CIPHER_AES_128_GCM
                                   : MBEDTLS_CIPHER_CHACHA20_POLY1305;
  const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(type);
  mbedtls_cipher_context_t ctx;
  mbedtls_cipher_init(&ctx);
  // Room for the header, a tag slot, the ciphertext, and a trailing tag that auth_encrypt_ext
  // writes right after the ciphertext; that tag is later moved into the slot and the tail cut off.
  Bytes out(DataChannel::kHeaderSize + DataChannel::kTagSize + payload.size() +
            DataChannel::kTagSize);
  out[0] = opcodeByte(Opcode::DataV2, keyId);
  // The peer id takes three big-endian bytes: 0x123456 gives 0x12, 0x34, 0x56; the packet id
  // follows in four.
  for (int i = 0; i < 3; ++i) out[1 + i] = static_cast<std::uint8_t>(peerId >> (16 - 8 * i));
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<std::uint8_t>(packetId >> (24 - 8 * i));
  std::uint8_t nonce[12];
  // The 12-byte nonce is the four packet-id bytes followed by 8 bytes of key material from offset
  // 64.
  std::memcpy(nonce, out.data() + 4, 4);
  std::memcpy(nonce + 4, km.data() + 64, 8);
  std::size_t olen = 0;
  std::uint8_t* body = out.data() + DataChannel::kHeaderSize + DataChannel::kTagSize;
  EXPECT_EQ(mbedtls_cipher_setup(&ctx, info), 0);
  EXPECT_EQ(
      mbedtls_cipher_setkey(&ctx, km.data(), static_cast<int>(info->key_bitlen), MBEDTLS_ENCRYPT),
      0);
  // The first kHeaderSize bytes are authenticated as additional data but not encrypted.
  EXPECT_EQ(mbedtls_cipher_auth_encrypt_ext(&ctx, nonce, 12, out.data(), DataChannel::kHeaderSize,
                                            payload.data(), payload.size(), body,
                                            payload.size() + DataChannel::kTagSize, &olen,
                                            DataChannel::kTagSize),
            0);
  mbedtls_cipher_free(&ctx);
  std::memcpy(out.data() + DataChannel::kHeaderSize, body + payload.size(), DataChannel::kTagSize);
  out.resize(out.size() - DataChannel::kTagSize);
  return out;
}

TEST(DataChannel, SealsExactlyAsTheMbedTlsPathDid) {
  struct Case {
    DataChannel::Cipher cipher;
    std::uint8_t keyId;
    std::uint32_t firstPacketId;
    std::size_t payloadSize;
  };
  const DataChannel::Cipher gcm256 = DataChannel::Cipher::Aes256Gcm,
                            gcm128 = DataChannel::Cipher::Aes128Gcm,
                            chacha = DataChannel::Cipher::ChaCha20Poly1305;
  // The cases cover payloads of 0 bytes and around a 16-byte block (15, 16, 17), and first ids
  // whose successor carries across bytes (0xfeffffff to 0xff000000), sets the top bit (0x7fffffff
  // to 0x80000000), or is the last id (0xfffffffe to 0xffffffff).
  for (const auto& c : std::vector<Case>{
           {gcm256, 0, 1, 0},
           {gcm256, 1, 7, 1},
           {gcm256, 7, 0xfeffffff, 1400},
           {gcm128, 0, 1, 15},
           {gcm128, 3, 1000, 16},
           {gcm128, 5, 0x7fffffff, 4072},
           {chacha, 0, 1, 17},
           {chacha, 2, 65536, 1399},
           {chacha, 6, 0xfffffffe, 64},
       }) {
    // The seed wraps to 8 bits; e.g. key id 7 with 1400 bytes gives 217 + 1400 = 1617, which is
    // seed 81.
    const Bytes km = material(static_cast<std::uint8_t>(c.keyId * 31 + c.payloadSize));
    Bytes payload(c.payloadSize);
    for (std::size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<std::uint8_t>(i * 5 + 3);
    DataChannel client(DataChannel::Role::Client), server(DataChannel::Role::Server);
    client.setPeerId(0x123456);
    client.setFirstPacketId(c.firstPacketId);
    ASSERT_TRUE(client.installKey(c.keyId, c.cipher, km));
    ASSERT_TRUE(server.installKey(c.keyId, c.cipher, km));
    // Two packets per case, so the reference must follow the packet id as it advances from
    // firstPacketId.
    for (std::uint32_t i = 0; i < 2; ++i) {
      const std::string what = "cipher " + std::to_string(static_cast<int>(c.cipher)) + " size " +
                               std::to_string(c.payloadSize) + " packet " + std::to_string(i);
      auto sealed = client.encrypt(payload);
      ASSERT_TRUE(sealed) << what;
      EXPECT_EQ(*sealed,
                sealWithMbedTls(c.cipher, km, c.keyId, 0x123456, c.firstPacketId + i, payload))
          << what;
      Bytes opened;
      EXPECT_EQ(server.decrypt(*sealed, opened), DataChannel::Decrypt::Ok) << what;
      EXPECT_EQ(opened, payload) << what;
    }
  }
}

}  // namespace
}  // namespace ovpn
