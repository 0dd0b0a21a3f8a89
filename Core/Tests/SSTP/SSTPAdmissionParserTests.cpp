// The strict reader of the "sstp-connect" reply.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "SSTPAdmissionTesting.hpp"
#include "TeskCore/sstp/SSTPAdmissionParser.hpp"

namespace tesk {
namespace {

using testing::outcomeOf;

// The values go into the JSON unescaped. A caller can therefore pass JSON escapes such as
// "ppp\\tuser" for the parser to decode.
std::string reply(const std::string& serverId, const std::string& transport,
                  const std::string& identity, const std::string& secret) {
  return R"({"serverId":")" + serverId + R"(","transport":")" + transport + R"(","identity":")" +
         identity + R"(","secret":")" + secret + R"("})";
}

// A well-formed reply matching seoulNode: id "seoul-1", transport "sstp", non-empty identity and
// secret.
const std::string kGood = reply("seoul-1", "sstp", "ppp-7f3a", "S3cr3t!~");

TEST(SSTPAdmissionParserTest, AGoodReplyGivesMaterialValidFor30SecondsFromTheRequest) {
  // Requested at 100 and read at 129.5, yet the deadline is 130. It is counted from the request,
  // not from the reply.
  auto material = SSTPAdmissionParser::parse(kGood, testing::seoulNode(), 100.0, 129.5);
  ASSERT_TRUE(material);
  EXPECT_EQ(material->node(), testing::seoulNode());
  EXPECT_EQ(material->deadline(), 130.0);
  // Whitespace, escapes and key order are free; the node's id is matched after unescaping.
  auto spaced = SSTPAdmissionParser::parse(
      "\r\n { \"secret\" : \"a\\\"b\" ,\t\"identity\":\"u\\u0031\", "
      "\"transport\":\"sstp\",\"serverId\":\"seoul\\u002d1\" }\n",
      testing::seoulNode(), 5.0, 5.0);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->deadline(), 35.0);
}

TEST(SSTPAdmissionParserTest, RefusesEveryBrokenReplyAsInvalidMaterial) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The defaults put the reply one second after the request. Only the data makes a case fail,
  // unless a case sets its own times.
  struct Case {
    const char* what;
    std::string data;
    double requestedAt = 100;
    double now = 101;
  };
  // Appending a member and "}" to this yields a complete object.
  const std::string good = kGood.substr(0, kGood.size() - 1);  // without the closing brace
  const Case cases[] = {
      {"empty", ""},
      {"over 8192 bytes", kGood + std::string(8193 - kGood.size(), ' ')},
      {"a fifth member", good + R"(,"extra":"x"})"},
      {"a duplicate key", good + R"(,"identity":"x"})"},
      {"a duplicate key spelt with an escape",
       R"({"serverId":"seoul-1","transport":"sstp","identity":"a","\u0069dentity":"b"})"},
      {"a number value", R"({"serverId":"seoul-1","transport":"sstp","identity":"a","secret":7})"},
      {"a trailing comma", good + ",}"},
      {"text after the object", kGood + "x"},
      {"a second object", kGood + "{}"},
      {"a key missing", R"({"serverId":"seoul-1","transport":"sstp","identity":"a"})"},
      {"a key renamed", R"({"serverId":"seoul-1","transport":"sstp","identity":"a","Secret":"b"})"},
      {"another server", reply("seoul-2", "sstp", "a", "b")},
      {"the server id in another case", reply("SEOUL-1", "sstp", "a", "b")},
      {"another transport", reply("seoul-1", "openvpn", "a", "b")},
      {"transport in capitals", reply("seoul-1", "SSTP", "a", "b")},
      {"an empty identity", reply("seoul-1", "sstp", "", "b")},
      {"an empty secret", reply("seoul-1", "sstp", "a", "")},
      {"an identity with a space", reply("seoul-1", "sstp", "ppp user", "b")},
      {"an identity with a tab escape", reply("seoul-1", "sstp", "ppp\\tuser", "b")},
      {"a non-ASCII identity", reply("seoul-1", "sstp", "사용자", "b")},
      {"a secret with DEL", reply("seoul-1", "sstp", "a", "b\\u007f")},
      {"a 129-byte identity", reply("seoul-1", "sstp", std::string(129, 'u'), "b")},
      {"a 129-byte secret", reply("seoul-1", "sstp", "a", std::string(129, 's'))},
      {"a reply 30 s after the request", kGood, 100, 130},
      {"a reply long after the request", kGood, 100, 1e9},
      {"a reply before the request", kGood, 100, 99.999},
      {"a request time that is not a number", kGood, nan, 101},
      {"a reply time that is not a number", kGood, 100, nan},
      {"an infinite reply time", kGood, 100, inf},
      {"an infinite request time", kGood, -inf, 101},
  };
  // Every broken reply must give invalidMaterial specifically, not some other parser error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(outcomeOf([&] {
                SSTPAdmissionParser::parse(c.data, testing::seoulNode(), c.requestedAt, c.now);
              }),
              "SSTPAdmissionError.invalidMaterial");
  }
}

// These are the edges that pass: 128-byte identity and secret ('!' and '~' allowed), exactly 8192
// bytes with trailing newlines, a reply at 129.999, and a reply at the request time itself.
TEST(SSTPAdmissionParserTest, BoundsThatStillPass) {
  const std::string longest =
      reply("seoul-1", "sstp", std::string(128, '!'), std::string(128, '~'));
  const std::pair<std::string, double> cases[] = {
      {longest, 100.0},
      {kGood + std::string(8192 - kGood.size(), '\n'), 100.0},
      {kGood, 129.999},
      {kGood, 100.0},
  };
  // The request time stays 100 for all four cases.
  for (const auto& [data, now] : cases) {
    // The trace shows size and time, since printing the long data would not identify a case.
    SCOPED_TRACE(::testing::Message() << data.size() << " bytes at " << now);
    EXPECT_EQ(outcomeOf([&] { SSTPAdmissionParser::parse(data, testing::seoulNode(), 100, now); }),
              "none");
  }
}

}  // namespace
}  // namespace tesk
