#include "ovpn/DataChannel.hpp"

#include <gtest/gtest.h>

#include "ovpn/Opcode.hpp"

namespace ovpn {
namespace {

Bytes material(std::uint8_t seed) {
  Bytes m(DataChannel::kKeyMaterialSize);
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
    ASSERT_EQ(packet->size(), DataChannel::kHeaderSize + DataChannel::kTagSize + payload.size());
    EXPECT_EQ((*packet)[0], opcodeByte(Opcode::DataV2, 0));
    EXPECT_EQ(Bytes(packet->begin() + 1, packet->begin() + 4), (Bytes{0x0a, 0x0b, 0x0c}));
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
  EXPECT_EQ(other.decrypt(*client.encrypt(payload), out), DataChannel::Decrypt::AuthFailed);
}

TEST_P(DataChannelCiphers, EveryFlippedBitIsRefusedAndNothingLeaks) {
  DataChannel client(DataChannel::Role::Client), server(DataChannel::Role::Server);
  client.installKey(3, GetParam(), material(9));
  server.installKey(3, GetParam(), material(9));
  Bytes good = *server.encrypt(Bytes(40, 0x60));
  for (std::size_t i = 0; i < good.size(); ++i) {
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
  client.installKey(1, cipher, material(2));
  server.installKey(1, cipher, material(2));
  Bytes out;
  EXPECT_EQ(client.decrypt(oldKeyPacket, out), DataChannel::Decrypt::Ok);  // lame duck
  EXPECT_EQ(client.decrypt(*server.encrypt(Bytes{0x45}), out), DataChannel::Decrypt::Ok);
  EXPECT_EQ(keyIdOf((*client.encrypt(Bytes{0x45}))[0]), 1);
  client.installKey(2, cipher, material(3));  // key 0 is dropped now
  EXPECT_EQ(client.decrypt(oldKeyPacket, out), DataChannel::Decrypt::UnknownKey);
}

TEST(DataChannel, NothingToDoWithoutKeysOrForeignPackets) {
  DataChannel client;
  EXPECT_FALSE(client.encrypt(Bytes{1}));
  Bytes out;
  Bytes packet(40, 0);
  packet[0] = opcodeByte(Opcode::DataV2, 0);
  EXPECT_EQ(client.decrypt(packet, out), DataChannel::Decrypt::UnknownKey);
  packet[0] = opcodeByte(Opcode::ControlV1, 0);
  EXPECT_EQ(client.decrypt(packet, out), DataChannel::Decrypt::NotData);
  EXPECT_FALSE(client.installKey(0, DataChannel::Cipher::Aes128Gcm, Bytes(255)));
  EXPECT_EQ(DataChannel::cipherFromName("AES-256-GCM"), DataChannel::Cipher::Aes256Gcm);
  EXPECT_FALSE(DataChannel::cipherFromName("BF-CBC"));
}

TEST(ReplayWindow, AcceptsEachIdOnceWithinTheWindow) {
  ReplayWindow w;
  struct Step {
    std::uint32_t id;
    bool accepted;
  };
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
  ASSERT_TRUE(client.installKey(1, cipher, material(2), t0 + std::chrono::seconds(5)));
  Bytes out;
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
  client.setFirstPacketId(DataChannel::kRenewAt - 1);
  ASSERT_TRUE(client.installKey(0, cipher, material(4)));
  ASSERT_TRUE(server.installKey(0, cipher, material(4)));
  EXPECT_FALSE(client.needsRenewal());
  Bytes out;
  ASSERT_EQ(server.decrypt(*client.encrypt(Bytes{0x45}), out), DataChannel::Decrypt::Ok);
  EXPECT_TRUE(client.needsRenewal());

  // Past the renewal point the key still works up to its last id, then refuses.
  DataChannel last(DataChannel::Role::Client);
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

}  // namespace
}  // namespace ovpn
