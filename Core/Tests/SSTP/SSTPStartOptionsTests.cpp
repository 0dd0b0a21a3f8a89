// The start options that would carry SSTP admission material to the tunnel side.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

#include "SSTPAdmissionTesting.hpp"
#include "TeskCore/sstp/SSTPAdmissionMaterial.hpp"
#include "TeskCore/sstp/SSTPStartOptions.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {
namespace {

using testing::outcomeOf;
using Dictionary = SSTPStartOptions::Dictionary;
using Data = SSTPStartOptions::Data;

// Fixed credentials put into every material and envelope; the same two strings are handed to the
// log watch that TearDown checks after each test.
constexpr const char* kIdentity = "ppp-7f3a";
constexpr const char* kSecret = "S3cr3t!~";
constexpr double kMonotonic = 5321.25;  // the sender's clocks when the options are made
// Both clock values are exact in binary, so the encoded clocks can be compared with plain equality
// below.
constexpr double kWall = 1.8e9;

// The tests below rely on the deadline being requestedAt plus 30 seconds: kMonotonic - 4.75 =
// 5316.5 gives 5346.5, and kMonotonic - 20 gives kMonotonic + 10.
std::shared_ptr<SSTPAdmissionMaterial> material(double requestedAt,
                                                SSTPNode node = testing::seoulNode()) {
  return std::make_shared<SSTPAdmissionMaterial>(
      std::move(node), SSTPPPCredentials(kIdentity, kSecret), requestedAt);
}

// Splices the values into the JSON text as they are, with no escaping, so a case can plant a raw
// JSON escape such as \t or an empty string; the deadline always lands inside quotes, as a JSON
// string.
std::string envelope(const std::string& serverId, const std::string& deadline,
                     const std::string& identity = kIdentity, const std::string& secret = kSecret) {
  return R"({"serverId":")" + serverId + R"(","identity":")" + identity + R"(","secret":")" +
         secret + R"(","deadline":")" + deadline + R"("})";
}

// Options as the sender writes them, with its clocks at kMonotonic and kWall.
Dictionary options(std::string payload) {
  Dictionary out;
  // The envelope must sit under the key as Data; the same text stored as a plain string, or a
  // number, counts as no payload at all, as the case table shows.
  out.emplace(SSTPStartOptions::key, Data{platform::SecretBytes(payload)});
  // Both dispatch clocks are plain doubles; when the wall entry is missing or is not a number,
  // decode skips the clock comparison.
  out.emplace(SSTPStartOptions::monotonicKey, kMonotonic);
  out.emplace(SSTPStartOptions::wallKey, kWall);
  return out;
}

// Each test gets its own io_context to drive the asynchronous encode and take calls to completion,
// and its own log watch that is checked in TearDown.
class SSTPStartOptionsTest : public ::testing::Test {
 protected:
  Dictionary encode(std::shared_ptr<SSTPAdmissionMaterial> m) {
    // Fixed clocks make encode write exactly kMonotonic and kWall, which the equality checks and
    // the deadline arithmetic below depend on.
    SSTPStartOptions::Clocks clocks{[] { return kMonotonic; }, [] { return kWall; }};
    return testing::runAsync(io, SSTPStartOptions::encode(std::move(m), std::move(clocks)));
  }

  // Decodes for the Seoul node `elapsed` seconds after the sender's clocks on both clocks.
  std::string decode(const std::optional<Dictionary>& o, double elapsed = 1,
                     double wallElapsed = std::numeric_limits<double>::quiet_NaN()) {
    // NaN marks "not given", since any real number could be a wanted wall gap; when it is left
    // out, both clocks advance by the same amount and never disagree.
    if (std::isnan(wallElapsed)) wallElapsed = elapsed;
    // outcomeOf renders the call as text: "none" when it returns, otherwise the thrown error's
    // name, which is what the case table compares.
    return outcomeOf([&] {
      SSTPStartOptions::decode(o, testing::seoulNode(), kMonotonic + elapsed, kWall + wallElapsed);
    });
  }

  testing::SecretLogWatch logs{{kIdentity, kSecret}};
  asio::io_context io;

  // Runs after every test body, so a credential that reaches the logs fails whichever test caused
  // it.
  void TearDown() override { logs.check(); }
};

TEST_F(SSTPStartOptionsTest, EncodeConsumesTheMaterialAndWritesTheEnvelopeAndClocks) {
  auto m = material(kMonotonic - 4.75);  // deadline 5346.5
  // encode takes the credentials out of the material: a later take on the same object reports
  // alreadyConsumed instead of returning them.
  const Dictionary encoded = encode(m);
  EXPECT_EQ(outcomeOf([&] { testing::runValue(io, m->take(kMonotonic)); }),
            "SSTPAdmissionError.alreadyConsumed");

  // Exactly three entries: the envelope and the two dispatch clocks. The key strings are spelled
  // out literally here, so a change to the constants is caught.
  ASSERT_EQ(encoded.size(), 3u);
  EXPECT_EQ(std::get<double>(encoded.at("tesk.sstp.dispatch.monotonic")), kMonotonic);
  EXPECT_EQ(std::get<double>(encoded.at("tesk.sstp.dispatch.wall")), kWall);
  const auto& data = std::get<Data>(encoded.at("tesk.sstp.material.v1"));
  // Printing Data shows only a placeholder, so gtest failure output never contains the secret.
  EXPECT_EQ(::testing::PrintToString(data), "SSTPStartOptions.Data(redacted)");
  const auto object = JsonReader().parseObject(data.bytes.view());
  // requireExactKeys fails on a missing or an extra member, so the envelope holds these four
  // members and nothing else.
  object.requireExactKeys({"serverId", "identity", "secret", "deadline"});
  EXPECT_EQ(object.requireString("serverId"), "seoul-1");
  EXPECT_EQ(object.requireString("identity"), kIdentity);
  EXPECT_EQ(object.requireString("secret"), kSecret);
  // The deadline is written as a JSON string in its shortest decimal form: 5316.5 + 30 gives
  // "5346.5".
  EXPECT_EQ(object.requireString("deadline"), "5346.5");

  // A deadline with no short decimal form reads back to the very same double.
  auto odd = material(kMonotonic - 10 + 0.1 + 0.2);
  // Read before encode, because encode consumes the material.
  const double oddDeadline = odd->deadline();
  const auto precise = encode(odd);
  const auto text =
      JsonReader()
          .parseObject(std::get<Data>(precise.at(std::string(SSTPStartOptions::key))).bytes.view())
          .requireString("deadline");
  // strtod of the written text must give back the identical double, so encode writes as many
  // digits as that value needs.
  EXPECT_EQ(std::strtod(text.c_str(), nullptr), oddDeadline) << text;
}

TEST_F(SSTPStartOptionsTest, EncodeFailsWithTheMaterialsFailure) {
  // Consumed before encode, so encode has nothing to take and passes the material's own error
  // through.
  auto taken = material(kMonotonic);
  testing::runValue(io, taken->take(kMonotonic));
  EXPECT_EQ(outcomeOf([&] { encode(taken); }), "SSTPAdmissionError.alreadyConsumed");
  // Requested 30 s before kMonotonic, this material has a deadline that equals the encode time
  // exactly, and reaching the deadline already counts as expired.
  auto late = material(kMonotonic - 30);
  EXPECT_EQ(outcomeOf([&] { encode(late); }), "SSTPAdmissionError.expired");
  // Expired takes the credentials with it.
  EXPECT_EQ(outcomeOf([&] { testing::runValue(io, late->take(kMonotonic - 1)); }),
            "SSTPAdmissionError.alreadyConsumed");
}

TEST_F(SSTPStartOptionsTest, ARoundTripIsValidFor30SecondsFromTheDecode) {
  const Dictionary encoded = encode(material(kMonotonic - 20));  // deadline kMonotonic + 10
  const double now = kMonotonic + 0.5;
  // Half a second after dispatch; the sender's deadline of kMonotonic + 10 is still ahead.
  auto decoded = SSTPStartOptions::decode(encoded, testing::seoulNode(), now, kWall + 0.5);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->node(), testing::seoulNode());
  // The decoded material gets a fresh 30 s window from the receiver's now, not the sender's
  // deadline of kMonotonic + 10.
  EXPECT_EQ(decoded->deadline(), now + 30);
  // 29.5 s in is still inside the window.
  const auto credentials = testing::runValue(io, decoded->take(now + 29.5));
  EXPECT_EQ(credentials.username(), kIdentity);
  EXPECT_EQ(credentials.secret(), kSecret);

  // Decoding again yields a new material from the same dictionary, so decoding does not use up the
  // options. Taking at exactly now + 30 hits the deadline and is expired.
  auto again = SSTPStartOptions::decode(encoded, testing::seoulNode(), now, kWall + 0.5);
  EXPECT_EQ(outcomeOf([&] { testing::runValue(io, again->take(now + 30)); }),
            "SSTPAdmissionError.expired");
  // The real clocks round-trip too.
  auto fresh = material(OVMonotonicClock::now());
  // Without a Clocks argument, encode reads the real clocks, and a decode against the real clocks
  // right after sees a gap of about zero on both.
  const auto real = testing::runAsync(io, SSTPStartOptions::encode(fresh));
  EXPECT_NO_THROW(SSTPStartOptions::decode(real, testing::seoulNode(), OVMonotonicClock::now(),
                                           SSTPStartOptions::wallSeconds()));
}

TEST_F(SSTPStartOptionsTest, DecodeChecksInOrder) {
  const std::string deadline = "5346.5";  // 25 s after the sender's monotonic clock
  const std::string good = envelope("seoul-1", deadline);
  // Only Data under the key is a payload; these two hold the same envelope as text and as a bare
  // number.
  Dictionary textValue;
  textValue.emplace(SSTPStartOptions::key, good);
  Dictionary numberValue;
  numberValue.emplace(SSTPStartOptions::key, 1.0);
  Dictionary otherKeyOnly;
  // A well-formed envelope under a different key is not looked at.
  otherKeyOnly.emplace("tesk.ov.material.v1", Data{platform::SecretBytes(good)});
  Dictionary withoutWall = options(good);
  // Without the wall entry the clock comparison is skipped, so even a 99 s wall gap passes.
  withoutWall.erase(std::string(SSTPStartOptions::wallKey));
  Dictionary wallAsText = options(good);
  wallAsText.insert_or_assign(std::string(SSTPStartOptions::wallKey), std::string("1.8e9"));
  std::string oversized = good;
  // Spaces go in before the closing brace, so the JSON stays valid and only its size changes: 8193
  // bytes is refused and 8192 bytes (longest) is accepted.
  oversized.insert(oversized.size() - 1, std::string(8193 - good.size(), ' '));
  std::string longest = good;
  longest.insert(longest.size() - 1, std::string(8192 - good.size(), ' '));
  // The four required members plus one more.
  const std::string fifth = good.substr(0, good.size() - 1) + R"(,"transport":"sstp"})";
  // Four members, but transport stands where deadline should be.
  const std::string transportForDeadline =
      R"({"serverId":"seoul-1","identity":"ppp-7f3a","secret":"S3cr3t!~","transport":"sstp"})";
  // Every later test would fail too: the earlier one decides.
  const std::string allWrong = envelope("seoul-2", " x", "bad identity", "");

  // elapsed and wallElapsed are added to the sender's monotonic and wall clocks to form the
  // receiver's now; expected is the outcomeOf text.
  struct Case {
    const char* what;
    std::optional<Dictionary> options;
    double elapsed = 1;
    double wallElapsed = 1;
    std::string expected;
  };
  // Rows run from the first check to the last: payload present, envelope size and shape, server
  // id, deadline text, deadline window, clock agreement, then the credentials themselves. The
  // window rows use elapsed 0, so now is 5321.25: a deadline of 5351.25 (30 s ahead) passes and
  // 5352.25 (31 s ahead) is refused. The clock rows show that a gap of 4.9 s passes and a gap of
  // 5.0 s fails, in either direction.
  const Case cases[] = {
      {"a good envelope", options(good), 1, 1, "none"},
      {"the longest envelope", options(longest), 1, 1, "none"},
      {"no options", std::nullopt, 1, 1, "SSTPStartOptionsError.missingPayload"},
      {"empty options", Dictionary{}, 1, 1, "SSTPStartOptionsError.missingPayload"},
      {"no material key", otherKeyOnly, 1, 1, "SSTPStartOptionsError.missingPayload"},
      {"text under the key", textValue, 1, 1, "SSTPStartOptionsError.missingPayload"},
      {"a number under the key", numberValue, 1, 1, "SSTPStartOptionsError.missingPayload"},
      {"over 8192 bytes", options(oversized), 1, 1, "SSTPStartOptionsError.invalidEnvelope"},
      {"not JSON", options("deadline=1"), 1, 1, "SSTPStartOptionsError.invalidEnvelope"},
      {"a fifth member", options(fifth), 1, 1, "SSTPStartOptionsError.invalidEnvelope"},
      {"transport in place of deadline", options(transportForDeadline), 1, 1,
       "SSTPStartOptionsError.invalidEnvelope"},
      {"a number deadline",
       options(R"({"serverId":"seoul-1","identity":"a","secret":"b","deadline":5346.5})"), 1, 1,
       "SSTPStartOptionsError.invalidEnvelope"},
      {"another server", options(envelope("seoul-2", deadline)), 1, 1,
       "SSTPStartOptionsError.wrongNode"},
      {"the earliest failing test decides", options(allWrong), 1, 1,
       "SSTPStartOptionsError.wrongNode"},
      {"a leading space", options(envelope("seoul-1", " 5346.5")), 1, 1,
       "SSTPStartOptionsError.invalidDeadline"},
      {"a leading tab", options(envelope("seoul-1", "\\t5346.5")), 1, 1,
       "SSTPStartOptionsError.invalidDeadline"},
      {"letters after the number", options(envelope("seoul-1", "5346.5s")), 1, 1,
       "SSTPStartOptionsError.invalidDeadline"},
      {"a trailing space", options(envelope("seoul-1", "5346.5 ")), 1, 1,
       "SSTPStartOptionsError.invalidDeadline"},
      {"a decimal comma", options(envelope("seoul-1", "5346,5")), 1, 1,
       "SSTPStartOptionsError.invalidDeadline"},
      {"an empty deadline", options(envelope("seoul-1", "")), 1, 1,
       "SSTPStartOptionsError.invalidDeadline"},
      {"an infinite deadline", options(envelope("seoul-1", "inf")), 1, 1,
       "SSTPStartOptionsError.invalidDeadline"},
      {"a NaN deadline", options(envelope("seoul-1", "nan")), 1, 1,
       "SSTPStartOptionsError.invalidDeadline"},
      {"a deadline beyond a double", options(envelope("seoul-1", "1e999")), 1, 1,
       "SSTPStartOptionsError.invalidDeadline"},
      {"an exponent is a number", options(envelope("seoul-1", "5.3465e3")), 1, 1, "none"},
      {"31 s ahead", options(envelope("seoul-1", "5352.25")), 0, 0,
       "SSTPStartOptionsError.invalidDeadline"},
      {"30 s ahead", options(envelope("seoul-1", "5351.25")), 0, 0, "none"},
      {"clocks 4.9 s apart", options(good), 1, 5.9, "none"},
      {"clocks 4.9 s apart the other way", options(good), 5.9, 1, "none"},
      {"clocks 5.0 s apart", options(good), 1, 6, "SSTPStartOptionsError.clockDisagreement"},
      {"clocks 5.0 s apart the other way", options(good), 6, 1,
       "SSTPStartOptionsError.clockDisagreement"},
      {"no wall time skips the clock test", withoutWall, 1, 100, "none"},
      {"a wall time as text skips it", wallAsText, 1, 100, "none"},
      {"an identity with a space", options(envelope("seoul-1", deadline, "ppp user")), 1, 1,
       "SSTPAdmissionError.invalidMaterial"},
      {"an empty secret", options(envelope("seoul-1", deadline, kIdentity, "")), 1, 1,
       "SSTPAdmissionError.invalidMaterial"},
      {"a non-ASCII identity", options(envelope("seoul-1", deadline, "사용자")), 1, 1,
       "SSTPAdmissionError.invalidMaterial"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure message, since all rows share one EXPECT.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(c.options, c.elapsed, c.wallElapsed), c.expected);
  }
}

TEST_F(SSTPStartOptionsTest, TimesThatAreNotNumbers) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const auto o = options(envelope("seoul-1", "5346.5"));
  const auto node = testing::seoulNode();
  // A NaN or infinite receiver monotonic clock fails the deadline check rather than passing it.
  EXPECT_EQ(outcomeOf([&] { SSTPStartOptions::decode(o, node, nan, kWall); }),
            "SSTPStartOptionsError.invalidDeadline");
  EXPECT_EQ(outcomeOf([&] { SSTPStartOptions::decode(o, node, inf, kWall); }),
            "SSTPStartOptionsError.invalidDeadline");
  // A NaN receiver wall clock is reported as a clock disagreement.
  EXPECT_EQ(outcomeOf([&] { SSTPStartOptions::decode(o, node, kMonotonic + 1, nan); }),
            "SSTPStartOptionsError.clockDisagreement");
  auto sentInfinite = o;
  // A sender monotonic clock of minus infinity is refused the same way, even though the wall gap
  // is valid.
  sentInfinite.insert_or_assign(std::string(SSTPStartOptions::monotonicKey), -inf);
  EXPECT_EQ(outcomeOf([&] { SSTPStartOptions::decode(sentInfinite, node, kMonotonic + 1, kWall); }),
            "SSTPStartOptionsError.clockDisagreement");
}

TEST_F(SSTPStartOptionsTest, LateOptionsReportWholeSecondsOverdue) {
  // Monotonic dispatch is left out so the clock test does not get in the way of large delays.
  auto late = [&](double deadline, double now) {
    Dictionary o;
    o.emplace(SSTPStartOptions::key,
              Data{platform::SecretBytes(envelope("seoul-1", std::to_string(deadline)))});
    return outcomeOf([&] { SSTPStartOptions::decode(o, testing::seoulNode(), now, kWall); });
  };
  // Overdue seconds are rounded down and capped at 999: at the deadline gives 0, 0.999 s late is
  // still 0, 1 s late gives 1, 999.5 s late gives 999, and both 2000 s late and a deadline of
  // -1e300 give 999.
  EXPECT_EQ(late(5000, 5000), "SSTPStartExpiry(overdueSeconds: 0)");
  EXPECT_EQ(late(5000, 5000.999), "SSTPStartExpiry(overdueSeconds: 0)");
  EXPECT_EQ(late(5000, 5001), "SSTPStartExpiry(overdueSeconds: 1)");
  EXPECT_EQ(late(5000, 5999.5), "SSTPStartExpiry(overdueSeconds: 999)");
  EXPECT_EQ(late(5000, 7000), "SSTPStartExpiry(overdueSeconds: 999)");
  EXPECT_EQ(late(-1e300, 5000), "SSTPStartExpiry(overdueSeconds: 999)");
  // One millisecond before the deadline is not late, so the decode succeeds.
  EXPECT_EQ(late(5000, 4999.999), "none");
}

}  // namespace
}  // namespace tesk
