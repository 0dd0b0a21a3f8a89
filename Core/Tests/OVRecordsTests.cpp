/*
 * Tests the validation and lifecycle rules of several record types: the checks that make a
 * qualified node, the deadline freshness of material, the lease that hands material out at most
 * once, and the mode and request-id rules of an allocation binding. failureOf turns a thrown
 * OVFailure into a value, so each expectation compares failures with ==, and kinds can be checked
 * in tables. Node checks always fail as unqualifiedServer, while binding checks throw
 * MemberFailure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/openvpn/OVAllocatedTarget.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskCore/openvpn/OVMaterial.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"
#include "TeskCore/openvpn/QualifiedOVNode.hpp"

namespace tesk {
namespace {

using Kind = OVFailure::Kind;

// Returns the OVFailure the action throws, or nullopt if it returns. Exceptions of other types
// pass through.
std::optional<OVFailure> failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const OVFailure& failure) {
    return failure;
  }
  return std::nullopt;
}

// Every refused case in the table must equal this failure, so a refusal of any other kind fails
// the test.
const OVFailure kUnqualified(Kind::unqualifiedServer);
// 64 hex digits, the pin length the table accepts.
const std::string kPin(64, 'a');

TEST(QualifiedOVNodeTest, ValidationTable) {
  struct Case {
    const char* name;
    std::string id, host;
    std::int64_t port;
    std::string tls;
    std::optional<std::string> pin;
    bool accepted;
  };
  // The host-length rows add up as 63+1+63+1+63+1+61 = 253, which is accepted. One more 'h' makes
  // 254, which is refused.
  const Case cases[] = {
      {"plain", "seoul-01", "vpn.example.com", 443, "vpn.example.com", std::nullopt, true},
      {"ipv4 literal", "a", "10.0.0.1", 1, "n", std::nullopt, true},
      {"ipv6 loopback in full", "a", "0:0:0:0:0:0:0:1", 65535, "n", std::nullopt, true},
      // The host alphabet wants a letter or digit first, so the short loopback form is refused.
      {"ipv6 loopback short", "a", "::1", 443, "n", std::nullopt, false},
      {"ipv6 documentation", "a", "2001:db8::1", 443, "n", std::nullopt, true},
      {"port 0", "a", "h", 0, "n", std::nullopt, false},
      {"port 65536", "a", "h", 65536, "n", std::nullopt, false},
      {"id 128", std::string(128, 'i'), "h", 443, "n", std::nullopt, true},
      {"id 129", std::string(129, 'i'), "h", 443, "n", std::nullopt, false},
      {"empty id", "", "h", 443, "n", std::nullopt, false},
      {"id with dot", "a.b", "h", 443, "n", std::nullopt, false},
      {"id with newline", "a\n", "h", 443, "n", std::nullopt, false},
      {"host 253", "a",
       std::string(63, 'h') + "." + std::string(63, 'h') + "." + std::string(63, 'h') + "." +
           std::string(61, 'h'),
       443, "n", std::nullopt, true},
      {"host 254", "a",
       std::string(63, 'h') + "." + std::string(63, 'h') + "." + std::string(63, 'h') + "." +
           std::string(62, 'h'),
       443, "n", std::nullopt, false},
      {"colon but not ipv6", "a", "host:443", 443, "n", std::nullopt, false},
      {"ipv6 with zone", "a", "fe80::1%eth0", 443, "n", std::nullopt, false},
      {"trailing dot", "a", "vpn.example.", 443, "n", std::nullopt, false},
      {"double dot", "a", "vpn..example", 443, "n", std::nullopt, false},
      {"label starts with hyphen", "a", "vpn.-example", 443, "n", std::nullopt, false},
      {"label ends with hyphen", "a", "vpn-.example", 443, "n", std::nullopt, false},
      {"label 64", "a", std::string(64, 'l') + ".example", 443, "n", std::nullopt, false},
      {"host starts with dot", "a", ".example", 443, "n", std::nullopt, false},
      {"host with underscore", "a", "a_b.example", 443, "n", std::nullopt, false},
      {"host with newline", "a", "vpn.example\n", 443, "n", std::nullopt, false},
      {"empty tls name", "a", "h", 443, "", std::nullopt, false},
      {"tls name 253", "a", "h", 443, std::string(253, 't'), std::nullopt, true},
      {"tls name 254", "a", "h", 443, std::string(254, 't'), std::nullopt, false},
      {"tls name with underscore", "a", "h", 443, "a_b.example", std::nullopt, true},
      {"tls name starts with dot", "a", "h", 443, ".example", std::nullopt, false},
      {"pin 64", "a", "h", 443, "n", kPin, true},
      {"pin 63", "a", "h", 443, "n", std::string(63, 'a'), false},
      {"pin 65", "a", "h", 443, "n", std::string(65, 'a'), false},
      {"pin not hex", "a", "h", 443, "n", std::string(63, 'a') + "g", false},
      {"pin 31 pairs", "a", "h", 443, "n",
       [] {
         // 31 colon-separated pairs hold only 62 digits, short of the 64 needed.
         std::string p = "AB";
         for (int i = 0; i < 30; ++i) p += ":AB";
         return p;
       }(),
       false},
      {"pin with trailing colon", "a", "h", 443, "n",
       [] {
         // 32 pairs give the right 64 digits, but the trailing colon still causes a refusal.
         std::string p = "AB";
         for (int i = 0; i < 31; ++i) p += ":AB";
         return p + ":";
       }(),
       false},
  };
  // Accepted cases must throw nothing. Refused cases must throw exactly kUnqualified.
  for (const Case& c : cases) {
    const auto failure =
        failureOf([&] { (void)QualifiedOVNode::make(c.id, c.host, c.port, c.tls, c.pin); });
    if (c.accepted) {
      EXPECT_EQ(failure, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(failure, kUnqualified) << c.name;
    }
  }
}

// The 32 pairs alternate between "AB" and "0F", so the stored form alternates "ab" and "0f" across
// 64 lower-case digits.
TEST(QualifiedOVNodeTest, PinIsStoredAsLowerCaseDigitsWithoutColons) {
  std::string pairs;
  std::string digits;
  for (int i = 0; i < 32; ++i) {
    const std::string pair = i % 2 == 0 ? "AB" : "0F";
    pairs += (i == 0 ? "" : ":") + pair;
    digits += i % 2 == 0 ? "ab" : "0f";
  }
  EXPECT_EQ(QualifiedOVNode::make("a", "h", 1, "n", pairs).caSHA256(), digits);
  EXPECT_EQ(QualifiedOVNode::make("a", "h", 1, "n", std::string(64, 'F')).caSHA256(),
            std::string(64, 'f'));
  EXPECT_EQ(QualifiedOVNode::make("a", "h", 1, "n").caSHA256(), std::nullopt);
  // The colon form and the plain form make equal nodes, because both store the same normalized
  // pin.
  EXPECT_EQ(QualifiedOVNode::make("a", "h", 1, "n", pairs),
            QualifiedOVNode::make("a", "h", 1, "n", digits));
}

// Builds material whose last field is the deadline. The 43 'T' string is what consume hands back
// as the ticket.
OVMaterial material(double deadline) {
  return OVMaterial{"seoul-01", "client\n", "tesktcp-0123", std::string(43, 'T'), deadline};
}

// 99.999 is fresh. A clock equal to the deadline (100.0) is already expired, and so are infinite
// and NaN clocks.
TEST(OVMaterialTest, FreshOnlyStrictlyBeforeTheDeadlineWithAFiniteClock) {
  const OVFailure expired(Kind::expiredTicket);
  const OVMaterial m = material(100.0);
  EXPECT_EQ(failureOf([&] { m.checkFresh(99.999); }), std::nullopt);
  for (double now :
       {100.0, 100.5, std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(failureOf([&] { m.checkFresh(now); }), expired) << now;
  }
  // A NaN deadline is never fresh.
  EXPECT_EQ(failureOf([&] { material(std::nan("")).checkFresh(1.0); }), expired);
}

// The first consume hands out the ticket. The second finds the lease empty.
TEST(OVTicketLeaseTest, HandsTheMaterialOutOnce) {
  OVTicketLease lease(material(100.0));
  EXPECT_EQ(lease.consume(50.0).ticket, std::string(43, 'T'));
  EXPECT_EQ(failureOf([&] { (void)lease.consume(50.0); }), OVFailure(Kind::ticketAlreadyUsed));
}

// An expired consume still uses up the material, so a later call with an earlier clock gets
// ticketAlreadyUsed instead of the ticket.
TEST(OVTicketLeaseTest, ExpiredMaterialIsDroppedByTheFailedCall) {
  OVTicketLease lease(material(100.0));
  EXPECT_EQ(failureOf([&] { (void)lease.consume(100.0); }), OVFailure(Kind::expiredTicket));
  EXPECT_EQ(failureOf([&] { (void)lease.consume(1.0); }), OVFailure(Kind::ticketAlreadyUsed));
  OVTicketLease nanLease(material(100.0));
  EXPECT_EQ(failureOf([&] { (void)nanLease.consume(std::nan("")); }),
            OVFailure(Kind::expiredTicket));
}

// A repeated discard does not throw, and a lease built without material behaves as one already
// used.
TEST(OVTicketLeaseTest, DiscardAndEmptyLeases) {
  OVTicketLease lease(material(100.0));
  lease.discard();
  lease.discard();
  EXPECT_EQ(failureOf([&] { (void)lease.consume(1.0); }), OVFailure(Kind::ticketAlreadyUsed));
  OVTicketLease empty(std::nullopt);
  EXPECT_EQ(failureOf([&] { (void)empty.consume(1.0); }), OVFailure(Kind::ticketAlreadyUsed));
}

// Eight threads spin on go so that their consume calls overlap. Exactly one may win, and the other
// 7 must see ticketAlreadyUsed. 50 rounds make an overlap more likely.
TEST(OVTicketLeaseTest, ConcurrentConsumersGetTheMaterialExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    OVTicketLease lease(material(100.0));
    std::atomic<int> winners{0};
    std::atomic<int> alreadyUsed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        try {
          (void)lease.consume(1.0);
          ++winners;
        } catch (const OVFailure& failure) {
          if (failure == OVFailure(Kind::ticketAlreadyUsed)) ++alreadyUsed;
        }
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(alreadyUsed.load(), 7);
  }
}

// Mode must be exactly "selected" or "fallback", in lower case. The request id must be 1 to 64
// characters, with no space or newline. Refusals throw MemberFailure, not OVFailure.
TEST(OVAllocationBindingTest, ModeAndRequestIdRules) {
  const auto binding = OVAllocationBinding::make("selected", "req_1-A");
  EXPECT_EQ(binding.mode(), "selected");
  EXPECT_EQ(binding.toJson()["requestId"].asString(), "req_1-A");
  EXPECT_NO_THROW((void)OVAllocationBinding::make("fallback", std::string(64, 'r')));
  for (const auto& [mode, id] :
       std::vector<std::pair<std::string, std::string>>{{"Selected", "r"},
                                                        {"other", "r"},
                                                        {"selected", ""},
                                                        {"selected", std::string(65, 'r')},
                                                        {"selected", "r r"},
                                                        {"selected", "r\n"}}) {
    EXPECT_THROW((void)OVAllocationBinding::make(mode, id), MemberFailure) << mode << id;
  }
  // Equality of allocated targets covers the binding by value and the trailing number, so 0.0 and
  // 1.5 differ.
  const OVAllocatedTarget a{"seoul-01", binding, 0.0};
  EXPECT_EQ(a,
            (OVAllocatedTarget{"seoul-01", OVAllocationBinding::make("selected", "req_1-A"), 0.0}));
  EXPECT_NE(a, (OVAllocatedTarget{"seoul-01", binding, 1.5}));
}

}  // namespace
}  // namespace tesk
