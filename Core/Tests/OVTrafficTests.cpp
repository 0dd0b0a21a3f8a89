// The traffic request and reply (strict integers, the attempt check) and the rate sampler.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <asio/io_context.hpp>

#include "TeskCore/openvpn/OVLocalTrafficRequest.hpp"
#include "TeskCore/openvpn/OVTrafficSampler.hpp"
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"
#include "TeskCore/openvpn/OVTransportFaultQualification.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/VirtualClock.hpp"

namespace tesk {
namespace {

constexpr const char* kAttempt = "6B29FC40-CA47-1067-B31D-00DD010662DA";

std::string requestWith(const std::string& schema, const std::string& operation = "\"traffic\"",
                        const std::string& attempt = std::string("\"") + kAttempt + "\"") {
  return R"({"schema":)" + schema + R"(,"operation":)" + operation + R"(,"attemptID":)" + attempt +
         "}";
}

// Each refused input has the right parts in the wrong form: empty, not an identifier at all, or a
// valid identifier wrapped in braces. Only the bare hyphenated form yields a request. The expected
// key list is exact, so any added or missing key fails the comparison.
TEST(OVTrafficRequest, BuildsExactlyTheThreeKeysForAUUIDOnly) {
  EXPECT_FALSE(OVTrafficSnapshot::request("").has_value());
  EXPECT_FALSE(OVTrafficSnapshot::request("not-a-uuid").has_value());
  EXPECT_FALSE(OVTrafficSnapshot::request("{6B29FC40-CA47-1067-B31D-00DD010662DA}").has_value());
  const auto request = OVTrafficSnapshot::request(kAttempt);
  ASSERT_TRUE(request);
  const auto object = JsonReader().parseObject(*request);
  EXPECT_EQ(object.keys(), (std::vector<std::string>{"attemptID", "operation", "schema"}));
  // Reading the built request back with the service-side parser must give the same identifier, so
  // builder and parser agree on the shape.
  EXPECT_EQ(OVTrafficSnapshot::requestedAttempt(*request), kAttempt);
}

// padded is a fully valid request with schema 1; the refused list below changes it in exactly one
// way per entry.
TEST(OVTrafficRequest, ServiceSideRefusesAnythingButTheStrictShape) {
  const std::string padded = requestWith("1", "\"traffic\"", std::string("\"") + kAttempt + "\"");
  // The entries in order refuse: a boolean schema, schema 1.0 and 1e0 (integers only, not numbers
  // equal to 1), schema 2, a quoted "1", 2^64 (one past the largest uint64), "Traffic" with a
  // capital, a truncated identifier, a numeric identifier, an extra key, a missing attemptID, an
  // array around the object, and the valid request padded with spaces to 257 bytes. Trailing
  // spaces keep the JSON valid, so only the length limit can refuse that last one.
  const std::vector<std::string> refused = {
      requestWith("true"),
      requestWith("1.0"),
      requestWith("1e0"),
      requestWith("2"),
      requestWith("\"1\""),
      requestWith("18446744073709551616"),
      requestWith("1", "\"Traffic\""),
      requestWith("1", "\"traffic\"", "\"6B29FC40-CA47-1067-B31D\""),
      requestWith("1", "\"traffic\"", "7"),
      R"({"schema":1,"operation":"traffic","attemptID":")" + std::string(kAttempt) +
          R"(","extra":0})",
      R"({"schema":1,"operation":"traffic"})",
      "[" + padded + "]",
      padded + std::string(257 - padded.size() - 1, ' ') + " ",  // 257 bytes of valid JSON
  };
  // The message is streamed into the failure output so a broken case names itself.
  for (const auto& message : refused) {
    EXPECT_FALSE(OVTrafficSnapshot::requestedAttempt(message).has_value()) << message;
  }
  // 256 bytes are still fine.
  EXPECT_TRUE(OVTrafficSnapshot::requestedAttempt(padded + std::string(256 - padded.size(), ' ')));
}

// Identifiers are neither normalized nor case-folded: a lowercase identifier goes out and comes
// back lowercase.
TEST(OVTrafficRequest, IdentifierTravelsUnchanged) {
  const std::string lower = "6b29fc40-ca47-1067-b31d-00dd010662da";
  EXPECT_EQ(OVTrafficSnapshot::requestedAttempt(*OVTrafficSnapshot::request(lower)), lower);
  // The constructor takes the attempt, then uploaded bytes, then downloaded bytes, as the sampler
  // test's rates confirm.
  const OVTrafficSnapshot snapshot(kAttempt, 5, 6);
  // The reply must carry the identifier exactly as it was asked for.
  EXPECT_FALSE(OVTrafficSnapshot::decode(snapshot.encode(), lower).has_value());
  EXPECT_EQ(OVTrafficSnapshot::decode(snapshot.encode(), kAttempt), snapshot);
}

// schema, up and down are raw JSON fragments, so a case can pass floats, booleans or quoted
// strings; the attempt is spliced inside quotes, so only its text varies.
std::string replyWith(const std::string& schema, const std::string& up, const std::string& down,
                      const std::string& attempt = kAttempt) {
  return R"({"schema":)" + schema + R"(,"attemptID":")" + attempt + R"(","uploadedBytes":)" + up +
         R"(,"downloadedBytes":)" + down + "}";
}

// Both ends of the uint64 range decode: 0 for upload and 2^64-1 for download.
TEST(OVTrafficReply, DecodesFullRangeCounters) {
  const auto snapshot =
      OVTrafficSnapshot::decode(replyWith("1", "0", "18446744073709551615"), kAttempt);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->uploadedBytes, 0u);
  EXPECT_EQ(snapshot->downloadedBytes, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(snapshot->schema, 1);
  // Round-tripping 2^64-1 would fail if the counter were rounded through a double on either side,
  // because that value has no exact double.
  const OVTrafficSnapshot big(kAttempt, std::numeric_limits<std::uint64_t>::max(), 7);
  EXPECT_EQ(OVTrafficSnapshot::decode(big.encode(), kAttempt), big);
}

// Refused in order: a negative counter, 5.0 and 5e2, a boolean, a quoted number, 2^64, schema 2,
// 1.0 or false, a reply for another attempt, an expected attempt that is not an identifier, a
// missing downloadedBytes, an extra key, 4097 bytes, and an empty reply.
TEST(OVTrafficReply, RefusesWrongTypesKeysSizesAndAttempts) {
  const std::string good = replyWith("1", "1", "2");
  const std::vector<std::pair<std::string, std::string>> refused = {
      {replyWith("1", "-1", "2"), kAttempt},
      {replyWith("1", "1", "5.0"), kAttempt},
      {replyWith("1", "1", "5e2"), kAttempt},
      {replyWith("1", "true", "2"), kAttempt},
      {replyWith("1", "\"1\"", "2"), kAttempt},
      {replyWith("1", "1", "18446744073709551616"), kAttempt},
      {replyWith("2", "1", "2"), kAttempt},
      {replyWith("1.0", "1", "2"), kAttempt},
      {replyWith("false", "1", "2"), kAttempt},
      {replyWith("1", "1", "2", "00000000-0000-4000-8000-000000000000"), kAttempt},
      {good, "not-a-uuid"},
      {R"({"schema":1,"attemptID":")" + std::string(kAttempt) + R"(","uploadedBytes":1})",
       kAttempt},
      {good.substr(0, good.size() - 1) + R"(,"extra":1})", kAttempt},
      {good + std::string(4097 - good.size(), ' '), kAttempt},
      {"", kAttempt},
  };
  for (const auto& [reply, attempt] : refused) {
    EXPECT_FALSE(OVTrafficSnapshot::decode(reply, attempt).has_value()) << reply;
  }
  // The reply limit is 4096 bytes, so the same good reply padded with spaces to exactly 4096 still
  // decodes, while the request limit is only 256.
  EXPECT_TRUE(OVTrafficSnapshot::decode(good + std::string(4096 - good.size(), ' '), kAttempt));
}

TEST(OVTrafficReply, CarriesDropCountersWhenThereAreAny) {
  // Counter names are free text and each value may use the full uint64 range, as the second entry
  // shows.
  OVTrafficSnapshot withDrops(kAttempt, 10, 20);
  withDrops.drops = {{"engine.TUN_CONGESTION_DROP", 3},
                     {"flow.deviceDrops", std::numeric_limits<std::uint64_t>::max()}};
  EXPECT_EQ(OVTrafficSnapshot::decode(withDrops.encode(), kAttempt), withDrops);
  // Without counters the reply keeps its four keys.
  EXPECT_EQ(OVTrafficSnapshot(kAttempt, 1, 2).encode().find("drops"), std::string::npos);

  const std::string good = replyWith("1", "1", "2");
  // Splices a drops value in just before the reply's closing brace, so only drops differs from a
  // good reply.
  auto with = [&](const std::string& drops) {
    return good.substr(0, good.size() - 1) + R"(,"drops":)" + drops + "}";
  };
  // Builds an object with maxDropCounters + 1 entries named c0, c1 and so on, one over the limit,
  // each with value 1.
  std::string many = "{";
  for (std::size_t i = 0; i <= OVTrafficSnapshot::maxDropCounters; ++i)
    many += (i ? ",\"c" : "\"c") + std::to_string(i) + "\":1";
  many += "}";
  // Refused in order: drops as a number or an array, a negative, fractional or quoted value, an
  // empty name, a name of 65 characters, and too many counters.
  for (const std::string& refused :
       {with("1"), with("[]"), with(R"({"a":-1})"), with(R"({"a":1.0})"), with(R"({"a":"1"})"),
        with(R"({"":1})"), with("{\"" + std::string(65, 'n') + "\":1}"), with(many)}) {
    EXPECT_FALSE(OVTrafficSnapshot::decode(refused, kAttempt).has_value()) << refused;
  }
  // An empty drops object is accepted and leaves drops empty, the same as a reply without the key.
  const auto empty = OVTrafficSnapshot::decode(with("{}"), kAttempt);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->drops.empty());
}

// The first sample only primes the sampler. The second, one second later, gives 250,000 bytes × 8
// = 2,000,000 bits = 2 Mbps up and 1,250,000 × 8 = 10 Mbps down, so Mbps means 10^6 bits per
// second.
TEST(OVTrafficSampler, RatesFromTwoSamplesOfOneAttempt) {
  OVTrafficSampler sampler;
  EXPECT_FALSE(sampler.sample(OVTrafficSnapshot(kAttempt, 0, 0), 100));
  const auto rates = sampler.sample(OVTrafficSnapshot(kAttempt, 250'000, 1'250'000), 101);
  ASSERT_TRUE(rates);
  EXPECT_DOUBLE_EQ(rates->downloadMbps, 10);
  EXPECT_DOUBLE_EQ(rates->uploadMbps, 2);
}

// Every sample replaces the previous one even when no rate comes out. Traced: the 110.5 sample is
// 10.5 s after 100 and is refused, yet it lets 111.5 (1 s later) produce a rate. The 112.5 sample
// is refused because its counter fell, yet it lets 113.5 produce one. The first sample for the
// other attempt is refused because the previous sample is for kAttempt.
TEST(OVTrafficSampler, RefusedPairsStillBecomeThePreviousSample) {
  struct Step {
    std::string attempt;
    std::uint64_t down;
    double now;
    bool rates;
  };
  const std::string other = "00000000-0000-4000-8000-000000000000";
  const std::vector<Step> steps = {
      {kAttempt, 0, 100, false},
      {kAttempt, 1'250'000, 110.5, false},  // more than 10 s apart
      {kAttempt, 2'500'000, 111.5, true},
      {kAttempt, 2'500'000, 111.5, false},  // the same time twice
      {kAttempt, 1'000, 112.5, false},      // a counter went down
      {kAttempt, 2'000, 113.5, true},       // and the next one counts again
      {other, 3'000, 114.5, false},         // another attempt
      {other, 4'000, 124.5, true},          // exactly 10 s apart still counts
      {other, 5'000, std::nan(""), false},
  };
  OVTrafficSampler sampler;
  for (const auto& s : steps) {
    // Upload stays 0 throughout, so only the download counter and the time decide each step.
    EXPECT_EQ(sampler.sample(OVTrafficSnapshot(s.attempt, 0, s.down), s.now).has_value(), s.rates)
        << s.now;
  }
  // After reset there is no previous sample, so even a sample for the attempt just seen gives no
  // rate.
  sampler.reset();
  EXPECT_FALSE(sampler.sample(OVTrafficSnapshot(other, 0, 6'000), 125));
}

// A provider-message channel the test answers by hand.
struct Exchange {
  // Each Exchange owns its own context, so the tests do not share pending timers.
  asio::io_context io;
  VirtualClock clock;
  bool sendFails = false;
  std::vector<std::string> sent;
  // The reply callback handed to the sender by the code under test; calling it with nullopt stands
  // for no reply at all.
  std::function<void(std::optional<std::string>)> answer;
  // Outer empty means the fetch has not finished. Inner empty means it finished with no snapshot.
  std::optional<std::optional<OVTrafficSnapshot>> result;
  // Kept so a test can cancel the fetching coroutine partway.
  TaskHandle<void> task;

  // The sender records each message before checking sendFails, so a failed send still shows in
  // sent. It stores the reply callback only when the send succeeds.
  void fetch(std::string attempt = kAttempt) {
    OVProviderMessageSender send = [this](const std::string& message, auto onReply) {
      sent.push_back(message);
      if (sendFails) return false;
      answer = std::move(onReply);
      return true;
    };
    // The coroutine captures this, so the Exchange must outlive the task; every test keeps it on
    // the stack until its end.
    task = spawn(io.get_executor(), [this, send, attempt]() -> Async<void> {
      result = co_await OVLocalTrafficRequest::fetch(io.get_executor(), clock, send, attempt);
    });
    // Draining lets the coroutine run up to its wait for a reply or the timer, which is why result
    // is still empty right after fetch.
    testing::drain(io);
  }
  // Moves virtual time and then drains, so any timer due by the new time fires before the test
  // looks at result.
  void advance(double seconds) {
    clock.advance(seconds);
    testing::drain(io);
  }
};

TEST(OVLocalTrafficRequest, AnswerForTheAttemptGivesItsSnapshot) {
  Exchange e;
  e.fetch();
  ASSERT_EQ(e.sent.size(), 1u);
  EXPECT_EQ(OVTrafficSnapshot::requestedAttempt(e.sent[0]), kAttempt);
  EXPECT_FALSE(e.result);
  e.answer(OVTrafficSnapshot(kAttempt, 3, 4).encode());
  testing::drain(e.io);
  ASSERT_TRUE(e.result);
  EXPECT_EQ(*e.result, OVTrafficSnapshot(kAttempt, 3, 4));
  // The timeout timer is still pending after the answer. Running past it must leave the delivered
  // snapshot in place.
  e.advance(2);  // the timer left behind changes nothing
}

TEST(OVLocalTrafficRequest, EveryMissingOrWrongAnswerIsNone) {
  {
    // The timeout is 1.5 s: nothing at 1.4 s, then none after 0.1 s more, at exactly 1.5 s.
    Exchange e;  // no answer: none after 1.5 s, not before
    e.fetch();
    e.advance(1.4);
    EXPECT_FALSE(e.result);
    e.advance(0.1);
    ASSERT_TRUE(e.result);
    EXPECT_FALSE(*e.result);
    // The stored callback is still called after the timeout, so a late reply must be harmless and
    // must not reopen the result.
    e.answer(OVTrafficSnapshot(kAttempt, 3, 4).encode());  // too late: dropped
    testing::drain(e.io);
  }
  // Covers no reply, an empty reply, and a well-formed reply for a different attempt. Each ends
  // the fetch immediately, without waiting for the timer.
  for (std::optional<std::string> answer :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(
            OVTrafficSnapshot("00000000-0000-4000-8000-000000000000", 1, 1).encode())}) {
    Exchange e;  // an empty, missing or foreign answer: none at once
    e.fetch();
    e.answer(answer);
    testing::drain(e.io);
    ASSERT_TRUE(e.result);
    EXPECT_FALSE(*e.result);
    e.advance(2);
  }
  {
    // A refused send ends the fetch at once with none; the message is still in sent.
    Exchange e;  // a failed send: none at once
    e.sendFails = true;
    e.fetch();
    ASSERT_TRUE(e.result);
    EXPECT_FALSE(*e.result);
    e.advance(2);
  }
  {
    // The identifier is checked before the sender is called, so nothing reaches the channel.
    Exchange e;  // not an attempt identifier: nothing is sent
    e.fetch("attempt-1");
    EXPECT_TRUE(e.sent.empty());
    ASSERT_TRUE(e.result);
    EXPECT_FALSE(*e.result);
  }
  {
    // The test expects the fetch to finish with none, not to leave result unset. The answer
    // delivered after the cancel must not replace that none.
    Exchange e;  // the caller was cancelled meanwhile: the answer is not used
    e.fetch();
    e.task.cancel();
    testing::drain(e.io);
    e.answer(OVTrafficSnapshot(kAttempt, 3, 4).encode());
    testing::drain(e.io);
    ASSERT_TRUE(e.result);
    EXPECT_FALSE(*e.result);
    e.advance(2);
  }
}

// The same strict request shape as the traffic request, with its own operation name.
TEST(OVTransportFaultQualification, StrictMessage) {
  EXPECT_FALSE(OVTransportFaultQualification::request("").has_value());
  EXPECT_FALSE(OVTransportFaultQualification::request("nope").has_value());
  const auto message = OVTransportFaultQualification::request(kAttempt);
  ASSERT_TRUE(message);
  EXPECT_EQ(OVTransportFaultQualification::requestedAttempt(*message), kAttempt);
  const std::string base =
      R"("operation":"qualification-tcp-loss","attemptID":")" + std::string(kAttempt) + "\"";
  // Refused in order: schema 1.0, "1" and true, an extra key, an identifier whose last hex digit
  // is replaced by X (substr drops the digit and the closing quote), and a valid message with 257
  // trailing spaces, which passes the length limit.
  for (const std::string& refused :
       {"{\"schema\":1.0," + base + "}", "{\"schema\":\"1\"," + base + "}",
        "{\"schema\":true," + base + "}", "{\"schema\":1," + base + ",\"x\":1}",
        "{\"schema\":1," + base.substr(0, base.size() - 2) + "X\"}",
        "{\"schema\":1," + base + "}" + std::string(257, ' ')}) {
    EXPECT_FALSE(OVTransportFaultQualification::requestedAttempt(refused)) << refused;
  }
  // The unpadded message with schema 1 is accepted.
  EXPECT_TRUE(OVTransportFaultQualification::requestedAttempt("{\"schema\":1," + base + "}"));
}

}  // namespace
}  // namespace tesk
