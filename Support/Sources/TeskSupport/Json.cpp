/*
 * Parses JSON in two passes. JsonPreScan first walks the raw bytes once and refuses anything
 * outside strict JSON (invalid UTF-8, lone surrogates, leading zeros, bytes after the value),
 * nesting past the depth limit, and duplicate object keys; only then does jsoncpp's strict reader
 * build a tree. The tree is held by a shared_ptr that every JsonValue derived from it copies, and
 * JsonObject and JsonArray wrap a JsonValue, so a view's raw pointer into the tree stays valid as
 * long as any view lives. Each view carries a path such as "servers[2].name", which the typed
 * accessors put into the JsonError they throw for a missing key, a wrong type or an out-of-range
 * value. JsonWriter turns a jsoncpp value back into compact UTF-8 text.
 */
#include "TeskSupport/Json.hpp"

#include "TeskSupport/Utf.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

#include <json/reader.h>
#include <json/writer.h>

namespace tesk {

namespace {

// One pass over the raw bytes that decides strict validity, depth and duplicate keys before
// jsoncpp builds anything. Recursion is bounded by the depth limit, which is checked first.
class JsonPreScan {
 public:
  // `text` is only viewed, so the caller's buffer must outlive run().
  JsonPreScan(std::string_view text, std::size_t maxDepth) : text_(text), maxDepth_(maxDepth) {}

  // Accepts exactly one value, optionally surrounded by JSON whitespace. Anything left after it,
  // even a second value, fails, and an empty or all-space text fails as a missing value.
  void run() {
    skipSpace();
    value(0);
    skipSpace();
    if (pos_ != text_.size()) fail("bytes after the value");
  }

 private:
  // Every syntax failure reports the byte offset where scanning stopped, not a line or column.
  [[noreturn]] void fail(const char* what) const {
    throw JsonError(JsonError::Kind::syntax,
                    std::string(what) + " at byte " + std::to_string(pos_));
  }

  bool atEnd() const { return pos_ >= text_.size(); }
  // Precondition: !atEnd(). The cast keeps bytes at or above 0x80 positive for the comparisons
  // below.
  unsigned char peek() const { return static_cast<unsigned char>(text_[pos_]); }

  // Skips only the four JSON whitespace bytes; any other space-like byte ends the skip and fails
  // wherever it lands.
  void skipSpace() {
    while (!atEnd()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  void expect(char c) {
    if (atEnd() || text_[pos_] != c) fail("unexpected byte");
    ++pos_;
  }

  // substr clips at the end of the text, so a truncated word such as "tru" compares unequal and
  // fails instead of reading past the text.
  void literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) fail("unknown literal");
    pos_ += word.size();
  }

  // Depth counts containers only. Scalars stay at their parent's depth, and each container is
  // checked at depth+1. For example, with maxDepth 1, "[1]" passes, while "[[1]]" fails at the
  // inner bracket.
  void value(std::size_t depth) {
    if (atEnd()) fail("missing value");
    switch (peek()) {
      case '{':
        object(depth + 1);
        return;
      case '[':
        array(depth + 1);
        return;
      case '"':
        string(nullptr);
        return;
      case 't':
        literal("true");
        return;
      case 'f':
        literal("false");
        return;
      case 'n':
        literal("null");
        return;
      // Anything else, a stray '}' or ']' or a letter included, goes to number(), which fails it
      // as a bad number.
      default:
        number();
        return;
    }
  }

  // Called before the bracket is consumed, so recursion never nests deeper than maxDepth_
  // object/array frames. tooDeep is a separate kind, so callers can tell it apart from a syntax
  // error.
  void checkDepth(std::size_t depth) const {
    if (depth > maxDepth_) {
      throw JsonError(JsonError::Kind::tooDeep, "nesting deeper than " + std::to_string(maxDepth_) +
                                                    " at byte " + std::to_string(pos_));
    }
  }

  void object(std::size_t depth) {
    checkDepth(depth);
    expect('{');
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return;
    }
    std::set<std::string, std::less<>> seen;
    for (;;) {
      // Also covers whitespace after a comma, so a trailing comma such as {"a":1,} fails here as
      // "expected a key".
      skipSpace();
      if (atEnd() || peek() != '"') fail("expected a key");
      std::string key;
      string(&key);
      if (!seen.insert(std::move(key)).second) {
        throw JsonError(JsonError::Kind::duplicateKey,
                        "duplicate key before byte " + std::to_string(pos_));
      }
      skipSpace();
      expect(':');
      skipSpace();
      // Members stay at the object's depth; only nested containers raise it.
      value(depth);
      skipSpace();
      if (atEnd()) fail("unterminated object");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect('}');
      return;
    }
  }

  void array(std::size_t depth) {
    checkDepth(depth);
    expect('[');
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      skipSpace();
      // A trailing comma such as [1,] reaches value() with ']' and fails in number().
      value(depth);
      skipSpace();
      if (atEnd()) fail("unterminated array");
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect(']');
      return;
    }
  }

  bool digit() const { return !atEnd() && peek() >= '0' && peek() <= '9'; }

  // Follows the JSON number grammar: an optional minus, then either 0 alone or a run of digits not
  // starting with 0, then an optional fraction and an optional exponent, each needing at least one
  // digit. "+1", "01", "1." and "1e" all fail, while "-0" passes.
  void number() {
    if (!atEnd() && peek() == '-') ++pos_;
    if (!digit()) fail("bad number");
    if (peek() == '0') {
      ++pos_;
      if (digit()) fail("leading zero");
    } else {
      while (digit()) ++pos_;
    }
    if (!atEnd() && peek() == '.') {
      ++pos_;
      if (!digit()) fail("bad fraction");
      while (digit()) ++pos_;
    }
    if (!atEnd() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!atEnd() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digit()) fail("bad exponent");
      while (digit()) ++pos_;
    }
  }

  // Reads exactly four hex digits in either case, most significant first; for example, "00e9"
  // gives 0xE9.
  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (atEnd()) fail("short escape");
      const unsigned char c = peek();
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        fail("bad escape");
      }
      ++pos_;
    }
    return v;
  }

  static void append(std::string* out, char32_t cp) {
    if (out != nullptr) utf::appendUtf8(*out, cp);
  }

  // Reads one string token; when `out` is given, stores its decoded text (for key comparison).
  void string(std::string* out) {
    expect('"');
    for (;;) {
      if (atEnd()) fail("unterminated string");
      const unsigned char c = peek();
      if (c == '"') {
        ++pos_;
        return;
      }
      // Raw bytes below 0x20, tab and newline included, must be escaped; DEL (0x7F) is allowed as
      // it is.
      if (c < 0x20) fail("control character in string");
      if (c == '\\') {
        ++pos_;
        if (atEnd()) fail("unterminated escape");
        const unsigned char e = peek();
        ++pos_;
        switch (e) {
          case '"':
          case '\\':
          case '/':
            // An escaped quote, backslash or slash decodes to itself in the key text.
            append(out, e);
            break;
          case 'b':
            append(out, '\b');
            break;
          case 'f':
            append(out, '\f');
            break;
          case 'n':
            append(out, '\n');
            break;
          case 'r':
            append(out, '\r');
            break;
          case 't':
            append(out, '\t');
            break;
          case 'u': {
            char32_t cp = hex4();
            if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone low surrogate");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              if (text_.substr(pos_, 2) != "\\u") fail("lone high surrogate");
              pos_ += 2;
              const char32_t low = hex4();
              if (low < 0xDC00 || low > 0xDFFF) fail("lone high surrogate");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            append(out, cp);
            break;
          }
          default:
            fail("bad escape");
        }
        continue;
      }
      // An ASCII byte is copied as it stands; only escapes are decoded.
      if (c < 0x80) {
        if (out != nullptr) out->push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      utf8Sequence(out);
    }
  }

  // One multi-byte UTF-8 sequence: shortest form only, no surrogates, at most U+10FFFF.
  void utf8Sequence(std::string* out) {
    const std::size_t start = pos_;
    // The bytes that nextScalar stepped over are copied as they stand, not re-encoded.
    if (!utf::nextScalar(text_, pos_)) fail("invalid UTF-8");
    if (out != nullptr) out->append(text_.substr(start, pos_ - start));
  }

  // pos_ is the next unread byte, and it is the offset that every error message reports.
  std::string_view text_;
  std::size_t maxDepth_;
  std::size_t pos_ = 0;
};

// Adds a dot unless `base` is the root's empty path: keyPath("", "a") gives "a", and
// keyPath("a[0]", "b") gives "a[0].b".
std::string keyPath(const std::string& base, std::string_view key) {
  std::string p = base.empty() ? std::string() : base + ".";
  p.append(key);
  return p;
}

// The root's path is empty, so messages call it "root".
[[noreturn]] void wrongType(const std::string& path, const char* wanted) {
  throw JsonError(JsonError::Kind::wrongType,
                  (path.empty() ? std::string("root") : path) + " is not " + wanted);
}

}  // namespace

JsonError::JsonError(Kind kind, std::string description)
    : kind_(kind), description_(std::move(description)) {}

// MARK: JsonValue

JsonValue::JsonValue(std::shared_ptr<const Json::Value> root, const Json::Value* value,
                     std::string path)
    : root_(std::move(root)), value_(value), path_(std::move(path)) {}

// Shares root_, so the tree behind `value` lives as long as the new view does.
JsonValue JsonValue::child(const Json::Value* value, std::string path) const {
  return JsonValue(root_, value, std::move(path));
}

bool JsonValue::isNull() const {
  return value_->isNull();
}
bool JsonValue::isString() const {
  return value_->isString();
}
bool JsonValue::isObject() const {
  return value_->isObject();
}
bool JsonValue::isArray() const {
  return value_->isArray();
}

bool JsonValue::isIntegerToken() const {
  // jsoncpp keeps a token without fraction or exponent as intValue/uintValue when it fits in
  // 64 bits and as realValue otherwise; "5.0" and "5e0" are realValue even though isInt() is true.
  return value_->type() == Json::intValue || value_->type() == Json::uintValue;
}

std::string JsonValue::asString() const {
  if (!value_->isString()) wrongType(path_, "a string");
  return value_->asString();
}

// Only jsoncpp's integer types are accepted. A uintValue above INT64_MAX, such as
// 9223372036854775808, is outOfRange rather than wrongType.
std::int64_t JsonValue::asInt64() const {
  if (value_->type() == Json::intValue) return value_->asInt64();
  if (value_->type() == Json::uintValue) {
    if (value_->asUInt64() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw JsonError(JsonError::Kind::outOfRange, path_ + " does not fit in 64 bits");
    }
    return static_cast<std::int64_t>(value_->asUInt64());
  }
  // realValue: a fraction or exponent, or an integer token too long for 64 bits.
  wrongType(path_, "an integer");
}

double JsonValue::asDouble() const {
  // Integer tokens are accepted too and are converted to double, so magnitudes beyond 2^53 may
  // round.
  if (!value_->isNumeric() || value_->isBool()) wrongType(path_, "a number");
  return value_->asDouble();
}

bool JsonValue::asBool() const {
  if (!value_->isBool()) wrongType(path_, "a boolean");
  return value_->asBool();
}

JsonObject JsonValue::asObject() const {
  if (!value_->isObject()) wrongType(path_, "an object");
  return JsonObject(*this);
}

JsonArray JsonValue::asArray() const {
  if (!value_->isArray()) wrongType(path_, "an array");
  return JsonArray(*this);
}

// MARK: JsonArray

JsonArray::JsonArray(JsonValue value) : value_(std::move(value)) {
  // Throws when built from a non-array, so every JsonArray method may treat raw() as an array.
  if (!value_.isArray()) wrongType(value_.path(), "an array");
}

std::size_t JsonArray::size() const {
  return value_.raw().size();
}

// An element's path appends "[index]" to the array's path, for example "list[3]".
JsonValue JsonArray::at(std::size_t index) const {
  if (index >= size()) {
    throw JsonError(JsonError::Kind::outOfRange,
                    value_.path() + " has no element " + std::to_string(index));
  }
  const Json::Value& element = value_.raw()[static_cast<Json::ArrayIndex>(index)];
  return value_.child(&element, value_.path() + "[" + std::to_string(index) + "]");
}

// All or nothing: the first element of the wrong type throws with its own path, and no partial
// vector comes back.
std::vector<std::string> JsonArray::strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(at(i).asString());
  return out;
}

std::vector<std::int64_t> JsonArray::integers() const {
  std::vector<std::int64_t> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(at(i).asInt64());
  return out;
}

std::vector<JsonObject> JsonArray::objects() const {
  std::vector<JsonObject> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.push_back(at(i).asObject());
  return out;
}

// MARK: JsonObject

JsonObject::JsonObject(JsonValue value) : value_(std::move(value)) {
  // Throws when built from a non-object, so every JsonObject method may treat raw() as an object.
  if (!value_.isObject()) wrongType(value_.path(), "an object");
}

bool JsonObject::contains(std::string_view key) const {
  // Uses the pointer-and-length find, so the key needs no terminating NUL. A key whose value is
  // null still counts as present here, unlike in member().
  return value_.raw().find(key.data(), key.data() + key.size()) != nullptr;
}

// Sorted by byte order, so callers get the same order on every call.
std::vector<std::string> JsonObject::keys() const {
  std::vector<std::string> names = value_.raw().getMemberNames();
  std::sort(names.begin(), names.end());
  return names;
}

// An explicit null is treated as absent, so every optional accessor gives none both for "k": null
// and for a missing k.
std::optional<JsonValue> JsonObject::member(std::string_view key) const {
  const Json::Value* found = value_.raw().find(key.data(), key.data() + key.size());
  if (found == nullptr || found->isNull()) return std::nullopt;
  return value_.child(found, keyPath(value_.path(), key));
}

// Tells the two apart: a missing key throws missingKey, while an explicit null throws wrongType
// naming the key's path.
JsonValue JsonObject::required(std::string_view key) const {
  const Json::Value* found = value_.raw().find(key.data(), key.data() + key.size());
  if (found == nullptr) {
    throw JsonError(JsonError::Kind::missingKey, keyPath(value_.path(), key) + " is missing");
  }
  JsonValue v = value_.child(found, keyPath(value_.path(), key));
  if (v.isNull()) wrongType(v.path(), "a value (null)");
  return v;
}

std::string JsonObject::requireString(std::string_view key) const {
  return required(key).asString();
}

// A value that is present but of the wrong type still throws rather than becoming none; the same
// holds for each optional accessor below.
std::optional<std::string> JsonObject::optionalString(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::nullopt;
  return v->asString();
}

std::int64_t JsonObject::requireInt64(std::string_view key) const {
  return required(key).asInt64();
}

std::optional<std::int64_t> JsonObject::optionalInt64(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::nullopt;
  return v->asInt64();
}

double JsonObject::requireDouble(std::string_view key) const {
  return required(key).asDouble();
}

std::optional<double> JsonObject::optionalDouble(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::nullopt;
  return v->asDouble();
}

bool JsonObject::requireBool(std::string_view key) const {
  return required(key).asBool();
}

std::optional<bool> JsonObject::optionalBool(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::nullopt;
  return v->asBool();
}

JsonObject JsonObject::requireObject(std::string_view key) const {
  return required(key).asObject();
}

std::optional<JsonObject> JsonObject::optionalObject(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::nullopt;
  return v->asObject();
}

JsonArray JsonObject::requireArray(std::string_view key) const {
  return required(key).asArray();
}

std::optional<JsonArray> JsonObject::optionalArray(std::string_view key) const {
  auto v = member(key);
  if (!v) return std::nullopt;
  return v->asArray();
}

std::vector<std::string> JsonObject::requireStrings(std::string_view key) const {
  return requireArray(key).strings();
}

std::optional<std::vector<std::string>> JsonObject::optionalStrings(std::string_view key) const {
  auto a = optionalArray(key);
  if (!a) return std::nullopt;
  return a->strings();
}

std::optional<std::vector<std::int64_t>> JsonObject::optionalIntegers(std::string_view key) const {
  auto a = optionalArray(key);
  if (!a) return std::nullopt;
  return a->integers();
}

// Checks presence first, in the listed order, so a missing key is reported before any unexpected
// one. A key listed twice does no harm.
void JsonObject::requireExactKeys(std::initializer_list<std::string_view> keys) const {
  for (std::string_view key : keys) {
    if (!contains(key)) {
      throw JsonError(JsonError::Kind::missingKey, keyPath(value_.path(), key) + " is missing");
    }
  }
  requireOnlyKeys(keys);
}

// Searches the list once for each member, so the cost is members times listed keys. The message
// names the object, not the key.
void JsonObject::requireOnlyKeys(std::initializer_list<std::string_view> keys) const {
  for (const std::string& name : value_.raw().getMemberNames()) {
    if (std::find(keys.begin(), keys.end(), std::string_view(name)) == keys.end()) {
      throw JsonError(JsonError::Kind::unexpectedKey,
                      (value_.path().empty() ? std::string("root") : value_.path()) +
                          " holds an unexpected key");
    }
  }
}

// MARK: JsonReader

JsonValue JsonReader::parse(std::string_view text) const {
  // Checked before any scanning, so an oversized text is refused without being read. The limit
  // counts bytes, not characters.
  if (text.size() > limits_.maxBytes) {
    throw JsonError(JsonError::Kind::tooLarge, std::to_string(text.size()) +
                                                   " bytes exceed the limit of " +
                                                   std::to_string(limits_.maxBytes));
  }
  // The pre-scan throws for everything it refuses, so jsoncpp sees only text already known to be
  // strict, within the depth limit and free of duplicate keys.
  JsonPreScan(text, limits_.maxDepth).run();

  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder["strictRoot"] = false;  // scalars at the root are valid JSON; parseObject checks
  // Set a little above maxDepth, which the pre-scan has already enforced.
  builder["stackLimit"] = static_cast<Json::UInt>(limits_.maxDepth + 2);
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  auto root = std::make_shared<Json::Value>();
  std::string errors;
  bool ok = false;
  try {
    // jsoncpp may throw as well as return false. Both become the same syntax error, and jsoncpp's
    // own error text is not passed on.
    ok = reader->parse(text.data(), text.data() + text.size(), root.get(), &errors);
  } catch (const Json::Exception&) {
    ok = false;
  }
  if (!ok) throw JsonError(JsonError::Kind::syntax, "refused by the JSON parser");
  const Json::Value* top = root.get();
  // The root view owns the tree, and its path is empty.
  return JsonValue(std::shared_ptr<const Json::Value>(std::move(root)), top, std::string());
}

// Scalars and arrays at the root pass parse() and are refused here as wrongType.
JsonObject JsonReader::parseObject(std::string_view text) const {
  return parse(text).asObject();
}

// MARK: JsonWriter

std::string JsonWriter::write(const Json::Value& value) {
  // jsoncpp keeps object members in a std::map ordered by key bytes, so output is sorted.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  builder["enableYAMLCompatibility"] = false;
  // Keeps null values written out as null.
  builder["dropNullPlaceholders"] = false;
  return Json::writeString(builder, value);
}

}  // namespace tesk
