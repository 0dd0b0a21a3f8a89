/*
 * Reads and writes the flat string-to-string JSON objects. FlatReader walks the object's
 * punctuation by hand and passes each quoted string, found by a quick scan to its closing quote,
 * to the strict JSON reader for unescaping and checking. `quoted` serves write twice, first to
 * count bytes and then to emit them, so the output can be reserved at its exact size. Values are
 * wiped when the object is destroyed and when it is move-assigned over.
 */
#include "TeskCore/sstp/SSTPFlatJSONObject.hpp"

#include <algorithm>

#include "TeskPlatform/secrets/SecretBytes.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

namespace {

bool isWhitespace(char c) {
  return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

// A cursor over the data; every reading step answers false on a mismatch.
class FlatReader {
 public:
  explicit FlatReader(std::string_view data) : data_(data) {}

  void skipWhitespace() {
    while (position_ < data_.size() && isWhitespace(data_[position_])) ++position_;
  }

  bool atEnd() const { return position_ == data_.size(); }

  // Takes `c` when it is the next character.
  bool take(char c) {
    if (position_ >= data_.size() || data_[position_] != c) return false;
    ++position_;
    return true;
  }

  // Optional whitespace, then a quoted string decoded by the strict reader.
  bool string(std::string& out) {
    skipWhitespace();
    const std::size_t start = position_;
    if (!take('"')) return false;
    while (position_ < data_.size() && data_[position_] != '"') {
      // A backslash always takes the next character with it, whatever it is.
      position_ += data_[position_] == '\\' ? 2 : 1;
    }
    // This also catches a backslash as the final byte, which has stepped the cursor past the end.
    if (position_ >= data_.size()) return false;
    ++position_;  // the closing quote
    const std::string_view quoted = data_.substr(start, position_ - start);
    try {
      // Any JsonError from the strict reader becomes a plain false, so read reports a bad string
      // as no object and never throws.
      const JsonValue value = JsonReader(JsonLimits{quoted.size(), 0}).parse(quoted);
      if (!value.isString()) return false;
      out = value.asString();
    } catch (const JsonError&) {
      return false;
    }
    return true;
  }

 private:
  std::string_view data_;
  std::size_t position_ = 0;
};

// The bytes `text` takes as a JSON string, quotes included; appended to `out` when given.
std::size_t quoted(std::string_view text, std::string* out) {
  static constexpr char hex[] = "0123456789abcdef";
  std::size_t size = 2;
  if (out) out->push_back('"');
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Only a quote, a backslash and bytes below 0x20 are escaped. Bytes 0x80 and above pass
    // through, because write has already checked UTF-8.
    if (c == '"' || c == '\\') {
      size += 2;
      if (out) {
        out->push_back('\\');
        out->push_back(c);
      }
    } else if (byte < 0x20) {
      size += 6;
      if (out) {
        out->append("\\u00");
        out->push_back(hex[byte >> 4]);
        out->push_back(hex[byte & 0xF]);
      }
    } else {
      size += 1;
      if (out) out->push_back(c);
    }
  }
  if (out) out->push_back('"');
  return size;
}

}  // namespace

std::string SSTPFlatJSONObject::write(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  // The size is the two braces plus one comma between each pair of members. For one member,
  // {"a":"b"} totals 2 + 0 + 3 + 1 + 3 = 9 bytes, which matches what the second loop appends.
  std::size_t size = 2 + (members.size() > 0 ? members.size() - 1 : 0);
  for (const auto& [key, value] : members) {
    if (!utf::isValidUtf8(key) || !utf::isValidUtf8(value)) {
      throw JsonError(JsonError::Kind::syntax, "a member that is not UTF-8");
    }
    size += quoted(key, nullptr) + 1 + quoted(value, nullptr);
  }
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    quoted(key, &out);
    out.push_back(':');
    quoted(value, &out);
  }
  out.push_back('}');
  return out;
}

std::optional<SSTPFlatJSONObject> SSTPFlatJSONObject::read(std::string_view data) {
  SSTPFlatJSONObject object;
  FlatReader reader(data);
  reader.skipWhitespace();
  if (!reader.take('{')) return std::nullopt;
  reader.skipWhitespace();
  if (!reader.take('}')) {
    while (true) {
      std::string key;
      if (!reader.string(key)) return std::nullopt;
      reader.skipWhitespace();
      if (!reader.take(':')) return std::nullopt;
      if (object.find(key)) return std::nullopt;
      object.members_.emplace_back(std::move(key), std::string());
      if (!reader.string(object.members_.back().second)) return std::nullopt;
      reader.skipWhitespace();
      if (reader.take('}')) break;
      // A comma after four members would start a fifth, so it is refused here before another
      // member is parsed.
      if (!reader.take(',') || object.members_.size() == maximumMembers) return std::nullopt;
    }
  }
  reader.skipWhitespace();
  if (!reader.atEnd()) return std::nullopt;
  return object;
}

SSTPFlatJSONObject& SSTPFlatJSONObject::operator=(SSTPFlatJSONObject&& other) noexcept {
  if (this != &other) {
    // The current values are wiped before they are replaced. The moved-from vector is cleared so
    // its own destructor has nothing left to wipe.
    wipe();
    members_ = std::move(other.members_);
    other.members_.clear();
  }
  return *this;
}

SSTPFlatJSONObject::~SSTPFlatJSONObject() {
  wipe();
}

void SSTPFlatJSONObject::wipe() noexcept {
  // Only values are wiped; keys are released as ordinary strings.
  for (auto& member : members_) platform::wipeString(member.second);
  members_.clear();
}

const std::string* SSTPFlatJSONObject::find(std::string_view key) const {
  for (const auto& member : members_) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

bool SSTPFlatJSONObject::hasExactKeys(std::initializer_list<std::string_view> keys) const {
  if (keys.size() != members_.size()) return false;
  // read refuses duplicate keys, so equal counts plus every wanted key being found mean the stored
  // keys are exactly these.
  return std::all_of(keys.begin(), keys.end(), [this](std::string_view key) { return find(key); });
}

}  // namespace tesk
