// Strict JSON reading and compact writing over jsoncpp, for every reply, stored item and message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

namespace tesk {

// Bounds checked on the raw bytes before any value is built.
struct JsonLimits {
  std::size_t maxBytes = 1024 * 1024;
  // Nesting of arrays and objects; a bare scalar has depth 0, "{}" depth 1.
  std::size_t maxDepth = 32;
};

// Why a text was refused or a field could not be read. Technical; never shown to the user.
// The description names keys and positions only, never a value (values may be secrets).
class JsonError : public std::exception {
 public:
  enum class Kind {
    tooLarge,       // more bytes than the limit
    tooDeep,        // nested deeper than the limit
    syntax,         // not strict JSON (grammar, UTF-8, escapes, trailing bytes)
    duplicateKey,   // an object names one key twice
    missingKey,     // a required key is absent
    wrongType,      // a value of another JSON type (null included where a value is required)
    outOfRange,     // an integer outside the asked range
    unexpectedKey,  // a key outside an exact key set
  };

  JsonError(Kind kind, std::string description);

  Kind kind() const noexcept { return kind_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Kind kind_;
  std::string description_;
};

class JsonObject;
class JsonArray;

// A read-only view of one value inside a parsed document; keeps the document alive.
// `path` is a technical locator such as "servers[2].id", used in error descriptions.
class JsonValue {
 public:
  JsonValue(std::shared_ptr<const Json::Value> root, const Json::Value* value, std::string path);

  bool isNull() const;
  bool isString() const;
  bool isObject() const;
  bool isArray() const;
  // True only for a number token without fraction or exponent ("5", not "5.0" or "5e0").
  bool isIntegerToken() const;

  // Each throws JsonError(wrongType) for another JSON type, null included.
  std::string asString() const;
  std::int64_t asInt64() const;  // integer tokens only; outOfRange beyond 64 bits
  double asDouble() const;       // any number token
  bool asBool() const;
  JsonObject asObject() const;
  JsonArray asArray() const;

  const Json::Value& raw() const { return *value_; }
  const std::string& path() const { return path_; }
  // A view of a value inside the same document.
  JsonValue child(const Json::Value* value, std::string path) const;

 private:
  std::shared_ptr<const Json::Value> root_;
  const Json::Value* value_;
  std::string path_;
};

// A JSON array view.
class JsonArray {
 public:
  explicit JsonArray(JsonValue value);

  std::size_t size() const;
  JsonValue at(std::size_t index) const;
  std::vector<std::string> strings() const;    // every element a string
  std::vector<std::int64_t> integers() const;  // every element an integer token
  std::vector<JsonObject> objects() const;     // every element an object
  const std::string& path() const { return value_.path(); }

 private:
  JsonValue value_;
};

// A JSON object view with typed field access for decoding records.
// optional*: an absent key and null both read as none. require*: absent -> missingKey, null or
// another type -> wrongType. Keys the caller does not ask for are ignored unless it calls
// requireExactKeys / requireOnlyKeys.
class JsonObject {
 public:
  explicit JsonObject(JsonValue value);

  bool contains(std::string_view key) const;  // present, null included
  std::vector<std::string> keys() const;      // in ascending byte order

  std::string requireString(std::string_view key) const;
  std::optional<std::string> optionalString(std::string_view key) const;
  std::int64_t requireInt64(std::string_view key) const;
  std::optional<std::int64_t> optionalInt64(std::string_view key) const;
  double requireDouble(std::string_view key) const;
  std::optional<double> optionalDouble(std::string_view key) const;
  bool requireBool(std::string_view key) const;
  std::optional<bool> optionalBool(std::string_view key) const;
  JsonObject requireObject(std::string_view key) const;
  std::optional<JsonObject> optionalObject(std::string_view key) const;
  JsonArray requireArray(std::string_view key) const;
  std::optional<JsonArray> optionalArray(std::string_view key) const;
  std::vector<std::string> requireStrings(std::string_view key) const;
  std::optional<std::vector<std::string>> optionalStrings(std::string_view key) const;
  std::optional<std::vector<std::int64_t>> optionalIntegers(std::string_view key) const;

  // The object holds exactly these keys: a missing one -> missingKey, another -> unexpectedKey.
  void requireExactKeys(std::initializer_list<std::string_view> keys) const;
  // The object holds no key outside this set (absent keys are fine) -> unexpectedKey.
  void requireOnlyKeys(std::initializer_list<std::string_view> keys) const;

  const Json::Value& raw() const { return value_.raw(); }
  const std::string& path() const { return value_.path(); }

 private:
  std::optional<JsonValue> member(std::string_view key) const;  // none when absent or null
  JsonValue required(std::string_view key) const;

  JsonValue value_;
};

// The one strict reader. Refuses, in this order: texts over maxBytes (before reading them),
// anything that is not RFC 8259 JSON in UTF-8 (no comments, no trailing commas, no byte order
// mark, no lone surrogate escapes, no bytes after the value), nesting deeper than maxDepth and
// duplicate keys - all found by one pass over the bytes before jsoncpp builds a value.
// A number beyond the range of a double (1e400) is refused as syntax.
class JsonReader {
 public:
  explicit JsonReader(JsonLimits limits = {}) : limits_(limits) {}

  JsonValue parse(std::string_view text) const;
  JsonObject parseObject(std::string_view text) const;  // root must be an object (wrongType)

 private:
  JsonLimits limits_;
};

// Compact output, object keys in ascending byte order, UTF-8 written as is.
class JsonWriter {
 public:
  static std::string write(const Json::Value& value);
};

}  // namespace tesk
