// The strict reader of a notice page.
#include <gtest/gtest.h>

#include <json/value.h>

#include <random>
#include <string>

#include "TeskCore/membership/NoticePage.hpp"
#include "TeskCore/membership/ServiceFailure.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {
namespace {

// Titles and contents are measured in UTF-16 units: "가" counts as one unit and "😀" as two, which
// the size rows rely on.
std::string repeat(const std::string& unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Every item shares one publishedAt, so the rows vary only the id, title and content.
Json::Value notice(const std::string& id, const std::string& title = "공지",
                   const std::string& content = "내용") {
  Notice n{id, title, content, "2026-10-20T00:00:00Z"};
  return n.toJson();
}

// Pads the decimal index with leading 'a' to 32 characters, giving distinct lower-case hex ids,
// for example 30 'a' followed by "19".
std::string hexID(int i) {
  std::string id = std::to_string(i);
  return std::string(32 - id.size(), 'a') + id;
}

// hasMore is always written here, so only the raw-text rows can leave it out.
std::string page(const std::vector<Json::Value>& items, bool hasMore = false) {
  Json::Value value(Json::objectValue);
  value["items"] = Json::Value(Json::arrayValue);
  for (const auto& item : items) value["items"].append(item);
  value["hasMore"] = hasMore;
  return JsonWriter::write(value);
}

enum class Outcome { accepted, invalidResponse, jsonError };

// Reduces a decode to one of three outcomes. A ServiceFailure is also checked to be of kind
// invalidResponse, so every refusal taking that route has its kind verified, while a missing key
// or a wrong JSON type surfaces as JsonError.
Outcome decodeOutcome(const std::string& bytes) {
  try {
    NoticePage::decode(bytes);
    return Outcome::accepted;
  } catch (const ServiceFailure& failure) {
    EXPECT_EQ(failure.kind(), ServiceFailure::Kind::invalidResponse);
    return Outcome::invalidResponse;
  } catch (const JsonError&) {
    return Outcome::jsonError;
  }
}

// Rules probed: at most 20 items, ids of exactly 32 lower-case hex digits with no repeats, a title
// of at most 160 and content of at most 12000 UTF-16 units with empty allowed, hasMore and
// publishedAt required, an object at the top, and at most 1 MiB of input.
TEST(NoticePageTest, PageRules) {
  std::vector<Json::Value> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(notice(hexID(i)));
  std::vector<Json::Value> twentyOne = twenty;
  twentyOne.push_back(notice(hexID(20)));
  const std::string good = "0123456789abcdef0123456789abcdef";

  struct Case {
    const char* name;
    std::string bytes;
    Outcome expected;
  };
  // The over-1-MiB row is only blanks, which would not parse either; getting invalidResponse
  // instead of jsonError shows size is checked before parsing.
  const Case cases[] = {
      {"20 items", page(twenty), Outcome::accepted},
      {"21 items", page(twentyOne), Outcome::invalidResponse},
      {"empty page with more", page({}, true), Outcome::accepted},
      {"id of 31", page({notice(good.substr(1))}), Outcome::invalidResponse},
      {"id of 33", page({notice(good + "a")}), Outcome::invalidResponse},
      {"upper-case hex", page({notice("0123456789ABCDEF0123456789abcdef")}),
       Outcome::invalidResponse},
      {"hyphen", page({notice("01234567-89ab-cdef-0123-456789ab")}), Outcome::invalidResponse},
      {"repeated id", page({notice(good), notice(good)}), Outcome::invalidResponse},
      {"title of 160 units", page({notice(good, repeat("가", 160))}), Outcome::accepted},
      {"title of 161 units", page({notice(good, repeat("가", 159) + "😀")}),
       Outcome::invalidResponse},
      {"empty title and content", page({notice(good, "", "")}), Outcome::accepted},
      {"content of 12000 units", page({notice(good, "t", repeat("😀", 6000))}), Outcome::accepted},
      {"content of 12001 units", page({notice(good, "t", repeat("a", 12001))}),
       Outcome::invalidResponse},
      {"missing hasMore", R"({"items":[]})", Outcome::jsonError},
      {"missing publishedAt",
       R"({"items":[{"id":")" + good + R"(","title":"t","content":"c"}],"hasMore":false})",
       Outcome::jsonError},
      {"not an object", "[]", Outcome::jsonError},
      {"over 1 MiB", std::string(1048577, ' '), Outcome::invalidResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeOutcome(c.bytes), c.expected);
  }
}

// Unknown keys are passed over, the content keeps its line feed, and publishedAt is kept as an
// uninterpreted string.
TEST(NoticePageTest, ReadsThePageAsSent) {
  const std::string text =
      R"({"hasMore":true,"extra":1,"items":[{"id":"0123456789abcdef0123456789abcdef",)"
      R"("title":"점검","content":"줄 1\n줄 2","publishedAt":"아무 형식"}]})";
  const NoticePage decoded = NoticePage::decode(text);
  ASSERT_EQ(decoded.items.size(), 1u);
  EXPECT_TRUE(decoded.hasMore);
  EXPECT_EQ(decoded.items[0].content, "줄 1\n줄 2");
  EXPECT_EQ(decoded.items[0].publishedAt, "아무 형식");
  // Writing the decoded page out and decoding it again must give an equal value.
  EXPECT_EQ(NoticePage::decode(JsonWriter::write(decoded.toJson())), decoded);
}

// The fixed seed makes runs repeatable. Each of 3000 rounds replaces one byte, deletes 1 to 8
// bytes or inserts one byte, drawing from JSON punctuation, digits, letters and two non-UTF-8
// bytes. A round passes on a decoded page or either known exception; any other exception fails the
// test.
TEST(NoticePageTest, MutatedPagesAreDecodedOrRefusedWithTheKnownFailures) {
  const std::string base = page({notice("0123456789abcdef0123456789abcdef", "제목", "본문")}, true);
  std::mt19937 random(1105);
  const std::string alphabet = "{}[]\":,0123456789abcdefABC-. tfn\\\x80\xff";
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = base;
    // A deletion near the end is clipped by erase, so it may remove fewer bytes than drawn.
    const std::size_t at = random() % bytes.size();
    switch (random() % 3) {
      case 0:
        bytes[at] = alphabet[random() % alphabet.size()];
        break;
      case 1:
        bytes.erase(at, 1 + random() % 8);
        break;
      default:
        bytes.insert(at, 1, alphabet[random() % alphabet.size()]);
    }
    SCOPED_TRACE(bytes);
    try {
      const NoticePage decoded = NoticePage::decode(bytes);
      // Even a mutated text that decodes must keep within the item cap.
      EXPECT_LE(decoded.items.size(), NoticePage::maximumItems);
    } catch (const ServiceFailure&) {
    } catch (const JsonError&) {
    }
  }
}

}  // namespace
}  // namespace tesk
