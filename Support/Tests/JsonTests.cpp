#include <gtest/gtest.h>

#include <string>

#include "TeskSupport/Json.hpp"

namespace tesk {
namespace {

JsonError::Kind kindOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const JsonError& error) {
    return error.kind();
  }
  ADD_FAILURE() << "expected a JsonError";
  return JsonError::Kind::syntax;
}

TEST(JsonReaderTest, IntegerFieldAcceptsOnlyAnIntegerToken) {
  const JsonReader reader;
  EXPECT_EQ(reader.parseObject(R"({"n":5})").requireInt64("n"), 5);
  EXPECT_EQ(reader.parseObject(R"({"n":-0})").requireInt64("n"), 0);
  EXPECT_EQ(reader.parseObject(R"({"n":-9223372036854775808})").requireInt64("n"), INT64_MIN);

  struct Case {
    const char* text;
    JsonError::Kind kind;
  };
  const Case refused[] = {
      {R"({"n":5.0})", JsonError::Kind::wrongType},
      {R"({"n":5e0})", JsonError::Kind::wrongType},
      {R"({"n":"5"})", JsonError::Kind::wrongType},
      {R"({"n":true})", JsonError::Kind::wrongType},
      {R"({"n":null})", JsonError::Kind::wrongType},
      {R"({"n":[5]})", JsonError::Kind::wrongType},
      {R"({"n":9223372036854775808})", JsonError::Kind::outOfRange},
      {R"({"n":99999999999999999999999})", JsonError::Kind::wrongType},
      {R"({"m":5})", JsonError::Kind::missingKey},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(kindOf([&] { (void)reader.parseObject(c.text).requireInt64("n"); }), c.kind)
        << c.text;
  }
  // An optional integer reads absent and null as none, but still refuses the wrong type.
  EXPECT_EQ(reader.parseObject(R"({})").optionalInt64("n"), std::nullopt);
  EXPECT_EQ(reader.parseObject(R"({"n":null})").optionalInt64("n"), std::nullopt);
  EXPECT_EQ(kindOf([&] { (void)reader.parseObject(R"({"n":5.0})").optionalInt64("n"); }),
            JsonError::Kind::wrongType);
  // A double accepts both number tokens; a boolean is no number.
  EXPECT_EQ(reader.parseObject(R"({"d":5})").requireDouble("d"), 5.0);
  EXPECT_EQ(reader.parseObject(R"({"d":2.5e1})").requireDouble("d"), 25.0);
  EXPECT_EQ(kindOf([&] { (void)reader.parseObject(R"({"d":false})").requireDouble("d"); }),
            JsonError::Kind::wrongType);
}

TEST(JsonReaderTest, DuplicateKeysAreRefusedAlsoWhenWrittenWithEscapes) {
  const JsonReader reader;
  for (const char* text : {R"({"a":1,"a":1})", R"({"a":1,"\u0061":2})",
                           R"({"x":{"b":1,"c":2,"b":3}})", R"([{"k":1},{"k":2,"k":3}])"}) {
    EXPECT_EQ(kindOf([&] { (void)reader.parse(text); }), JsonError::Kind::duplicateKey) << text;
  }
  // The same key in sibling objects is fine.
  EXPECT_NO_THROW((void)reader.parse(R"([{"k":1},{"k":2}])"));
}

TEST(JsonReaderTest, SizeLimitHoldsBeforeReading) {
  const JsonReader reader(JsonLimits{.maxBytes = 16, .maxDepth = 8});
  EXPECT_NO_THROW((void)reader.parseObject(R"({"a":"12345678"})"));  // 16 bytes
  // 17 bytes: refused as too large although it is valid JSON.
  EXPECT_EQ(kindOf([&] { (void)reader.parseObject(R"({"a":"123456789"})"); }),
            JsonError::Kind::tooLarge);
  // Over the limit the bytes are not looked at: broken text reports size, not syntax.
  EXPECT_EQ(kindOf([&] { (void)reader.parse(std::string(1000, '[')); }), JsonError::Kind::tooLarge);
}

TEST(JsonReaderTest, DepthLimitHoldsBeforeAnyValueIsBuilt) {
  const JsonReader reader(JsonLimits{.maxBytes = 1 << 20, .maxDepth = 3});
  EXPECT_NO_THROW((void)reader.parse("[[[1]]]"));
  EXPECT_NO_THROW((void)reader.parse(R"({"a":{"b":[]}})"));
  EXPECT_EQ(kindOf([&] { (void)reader.parse("[[[[1]]]]"); }), JsonError::Kind::tooDeep);
  EXPECT_EQ(kindOf([&] { (void)reader.parse(R"({"a":{"b":[{}]}})"); }), JsonError::Kind::tooDeep);
  // Deep and unterminated: the depth is what is reported, found before the end is reached, so
  // nothing is ever handed to the tree builder (which would recurse per level).
  EXPECT_EQ(kindOf([&] { (void)reader.parse(std::string(100000, '[')); }),
            JsonError::Kind::tooDeep);
}

TEST(JsonReaderTest, RefusesEverythingOutsideStrictJson) {
  const JsonReader reader;
  const char* refused[] = {
      "",
      "{",
      R"({"a":1,})",
      "[1,]",
      "{\"a\":1} x",
      "{\"a\":1}{}",
      "// c\n{}",
      "{/* c */}",
      "{'a':1}",
      "{a:1}",
      "[01]",
      "[1.]",
      "[.5]",
      "[+1]",
      "[-]",
      "[1e]",
      "[NaN]",
      "[Infinity]",
      "[tru]",
      "[True]",
      "\xEF\xBB\xBF{}",          // byte order mark
      "[\"a\tb\"]",              // raw control character
      R"(["\x"])",               // unknown escape
      R"(["\ud800"])",           // lone high surrogate
      R"(["\udc00"])",           // lone low surrogate
      R"(["\ud800\u0041"])",     // high surrogate with a non-surrogate
      "[\"\xC3\"]",              // truncated sequence
      "[\"\xC0\xAF\"]",          // overlong form
      "[\"\xED\xA0\x80\"]",      // encoded surrogate
      "[\"\xF4\x90\x80\x80\"]",  // above U+10FFFF
      "[\"\xFF\"]",
      "\v[]",  // only space, tab, line feed and carriage return separate tokens
  };
  for (const char* text : refused) {
    EXPECT_EQ(kindOf([&] { (void)reader.parse(text); }), JsonError::Kind::syntax)
        << "text: " << text;
  }
}

TEST(JsonReaderTest, ReadsValidTextAndDecodesEscapes) {
  const JsonReader reader;
  const JsonObject o = reader.parseObject(
      " {\"s\":\"\\u00e9\\ud83d\\ude00\\n\\/\",\"k\":\"\xED\x95\x9C\",\"b\":false,"
      "\"a\":[1,2],\"o\":{\"x\":null}}\r\n");
  EXPECT_EQ(o.requireString("s"), "\xC3\xA9\xF0\x9F\x98\x80\n/");
  EXPECT_EQ(o.requireString("k"), "\xED\x95\x9C");
  EXPECT_FALSE(o.requireBool("b"));
  EXPECT_EQ(o.optionalIntegers("a"), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(o.requireObject("o").optionalString("x"), std::nullopt);
  EXPECT_EQ(o.keys(), (std::vector<std::string>{"a", "b", "k", "o", "s"}));
  // Scalars at the root are JSON, but parseObject wants an object.
  EXPECT_EQ(reader.parse("7").asInt64(), 7);
  EXPECT_EQ(kindOf([&] { (void)reader.parseObject("[]"); }), JsonError::Kind::wrongType);
}

TEST(JsonObjectTest, FieldErrorsNameTheKeyAndNeverTheValue) {
  const JsonReader reader;
  const JsonObject o =
      reader.parseObject(R"({"servers":[{"id":"a"},{"id":"secret-value"}],"p":"pw"})");
  try {
    (void)o.requireArray("servers").objects().at(1).requireInt64("id");
    FAIL() << "expected wrongType";
  } catch (const JsonError& error) {
    EXPECT_EQ(error.kind(), JsonError::Kind::wrongType);
    EXPECT_NE(std::string(error.what()).find("servers[1].id"), std::string::npos);
    EXPECT_EQ(std::string(error.what()).find("secret-value"), std::string::npos);
  }
  // Views keep the document alive after the first object is gone.
  JsonArray servers = reader.parseObject(R"({"s":["x","y"]})").requireArray("s");
  EXPECT_EQ(servers.strings(), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(kindOf([&] { (void)o.requireStrings("servers"); }), JsonError::Kind::wrongType);
}

TEST(JsonObjectTest, ExactAndOnlyKeySets) {
  const JsonReader reader;
  const JsonObject o = reader.parseObject(R"({"username":"u","password":"p"})");
  EXPECT_NO_THROW(o.requireExactKeys({"username", "password"}));
  EXPECT_NO_THROW(o.requireOnlyKeys({"username", "password", "extra"}));
  EXPECT_EQ(kindOf([&] { o.requireExactKeys({"username"}); }), JsonError::Kind::unexpectedKey);
  EXPECT_EQ(kindOf([&] {
              o.requireExactKeys({"username", "password", "x"});
            }),
            JsonError::Kind::missingKey);
  EXPECT_EQ(kindOf([&] { o.requireOnlyKeys({"password"}); }), JsonError::Kind::unexpectedKey);
}

TEST(JsonWriterTest, WritesCompactWithSortedKeysAndRawUtf8) {
  Json::Value v(Json::objectValue);
  v["zeta"] = 1;
  v["alpha"] = "\xED\x95\x9C\"\\";
  v["Beta"] = Json::Value(Json::arrayValue);
  v["Beta"].append(true);
  v["Beta"].append(Json::Value());
  v["mid"] = Json::Value(Json::Int64{-9007199254740993});
  EXPECT_EQ(JsonWriter::write(v),
            "{\"Beta\":[true,null],\"alpha\":\"\xED\x95\x9C\\\"\\\\\",\"mid\":-9007199254740993,"
            "\"zeta\":1}");
  // What the writer writes, the strict reader reads back.
  const JsonObject back = JsonReader().parseObject(JsonWriter::write(v));
  EXPECT_EQ(back.requireInt64("mid"), -9007199254740993);
  EXPECT_EQ(back.requireString("alpha"), "\xED\x95\x9C\"\\");
}

}  // namespace
}  // namespace tesk
