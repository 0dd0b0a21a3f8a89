// The flat object of strings shared by the admission reply and the start-options envelope.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "TeskCore/sstp/SSTPFlatJSONObject.hpp"

namespace tesk {
namespace {

// Reads data and copies out the values of the named keys. It returns nullopt when read refuses the
// text, and fails the test if the object holds any key not named.
std::optional<std::map<std::string, std::string>> members(std::string_view data,
                                                          std::initializer_list<const char*> keys) {
  auto object = SSTPFlatJSONObject::read(data);
  if (!object) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const char* key : keys) {
    if (const std::string* value = object->find(key)) out[key] = *value;
  }
  EXPECT_EQ(out.size(), object->size()) << "a key the test did not name";
  return out;
}

// Whitespace of space, tab, CR and LF is allowed around the object and its tokens, and the object
// may hold zero to four string members.
TEST(SSTPFlatJSONObjectTest, ReadsObjectsOfUpToFourStrings) {
  using Map = std::map<std::string, std::string>;
  EXPECT_EQ(members("{}", {}), Map{});
  EXPECT_EQ(members(" \t\r\n{ \n}\r\n", {}), Map{});
  EXPECT_EQ(members(" {\"a\" :\t\"b\" ,\n\"c\":\"\"}\n", {"a", "c"}), (Map{{"a", "b"}, {"c", ""}}));
  EXPECT_EQ(members(R"({"a":"1","b":"2","c":"3","d":"4"})", {"a", "b", "c", "d"}),
            (Map{{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}}));
  // Escapes are the strict reader's: a quote and a backslash inside, \u with a surrogate pair,
  // and UTF-8 as it stands.
  EXPECT_EQ(members(R"({"k\"1":"a\"b\\c\/\u00e9\ud83d\ude00 é"})", {"k\"1"}),
            (Map{{"k\"1", "a\"b\\c/\u00e9\U0001F600 \u00e9"}}));
}

// Refused: empty or blank text, anything other than one object, a trailing comma, text after the
// object, a fifth member, a repeated key (also when spelled with an escape), and values that are
// not strings. Also refused are unknown escapes, a lone surrogate, raw control bytes, invalid
// UTF-8, a byte-order mark, a non-ASCII space, form feed and vertical tab.
TEST(SSTPFlatJSONObjectTest, RefusesEverythingElse) {
  const char* refused[] = {
      "",
      "   ",
      "[]",
      R"("a")",
      "{",
      R"({"a":"b")",
      R"({"a":"b",})",
      R"({,})",
      R"({"a":"b"}x)",
      R"({"a":"b"}})",
      R"({"a":"b"} {})",
      R"({"a":"1","b":"2","c":"3","d":"4","e":"5"})",
      R"({"a":"1","b":"2","c":"3","d":"4",})",
      R"({"a":"1","a":"2"})",
      R"({"a":"1","\u0061":"2"})",
      R"({"a":1})",
      R"({"a":null})",
      R"({"a":true})",
      R"({"a":{}})",
      R"({"a":["b"]})",
      R"({a:"b"})",
      R"({'a':'b'})",
      R"({"a"})",
      R"({"a":})",
      R"({"a" "b"})",
      R"({"a":"b" "c":"d"})",
      R"({"a":"b\x"})",
      R"({"a":"\ud800"})",
      "{\"a\":\"b\\",
      "{\"a\":\"b\\\"}",
      "{\"a\":\"line\nbreak\"}",
      "{\"a\":\"\x01\"}",
      "{\"a\":\"\xff\"}",
      "\xEF\xBB\xBF{}",
      "\xC2\xA0{}",
      "\f{}",
      "{}\v",
  };
  for (std::string_view data : refused) {
    SCOPED_TRACE(::testing::PrintToString(std::string(data)));
    EXPECT_FALSE(SSTPFlatJSONObject::read(data).has_value());
  }
  // A NUL after the object is text after it too.
  EXPECT_FALSE(SSTPFlatJSONObject::read(std::string_view("{}\0", 3)).has_value());
}

TEST(SSTPFlatJSONObjectTest, ExactKeysAndPrintingWithoutValues) {
  auto object = SSTPFlatJSONObject::read(R"({"identity":"ppp-user","secret":"s3cr3t-value"})");
  ASSERT_TRUE(object);
  // hasExactKeys ignores order but needs the same set: a missing, extra or different key fails.
  EXPECT_TRUE(object->hasExactKeys({"secret", "identity"}));
  EXPECT_FALSE(object->hasExactKeys({"identity"}));
  EXPECT_FALSE(object->hasExactKeys({"identity", "secret", "serverId"}));
  EXPECT_FALSE(object->hasExactKeys({"identity", "other"}));
  std::ostringstream printed;
  printed << *object;
  // Streaming and gtest printing both hide the values.
  EXPECT_EQ(printed.str(), "SSTPFlatJSONObject(redacted)");
  EXPECT_EQ(::testing::PrintToString(*object), "SSTPFlatJSONObject(redacted)");
}

}  // namespace
}  // namespace tesk
