// A JSON object of at most four string members, read strictly: the shape of the admission reply
// and of the start-options envelope.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TeskSupport/Redacted.hpp"

namespace tesk {

// Its values may be PPP identities and secrets: they are wiped from memory when the object is
// dropped, and it prints only its redacted text. Move-only, so no copy of a value is left behind.
class SSTPFlatJSONObject {
 public:
  static constexpr std::size_t maximumMembers = 4;

  // The members of `data`, or none when it is not exactly: optional whitespace (tab, line feed,
  // carriage return, space), "{", then either "}" or one to four members `"key": "value"`
  // separated by ",", then "}" and optional whitespace to the end. The object structure is
  // read here by hand; every quoted string, taken whole from its opening quote to the first
  // quote not taken by a backslash, must be a JSON string fragment to the project's strict
  // reader (escapes, UTF-8, no raw control characters). Refused: a fifth member, a key seen
  // before (compared after unescaping), any value that is not a string, a trailing ",", text
  // after the "}".
  static std::optional<SSTPFlatJSONObject> read(std::string_view data);

  // The compact JSON object of `members`, keys in the order given. The result is allocated once
  // at its final size, so a secret among the values leaves no copy behind in a grown-out buffer;
  // the caller wipes the result. Quotes, backslashes and control characters are escaped; other
  // text is written as it stands. Throws JsonError(syntax) when a key or value is not valid
  // UTF-8.
  static std::string write(
      std::initializer_list<std::pair<std::string_view, std::string_view>> members);

  SSTPFlatJSONObject(SSTPFlatJSONObject&&) noexcept = default;
  SSTPFlatJSONObject& operator=(SSTPFlatJSONObject&& other) noexcept;
  SSTPFlatJSONObject(const SSTPFlatJSONObject&) = delete;
  SSTPFlatJSONObject& operator=(const SSTPFlatJSONObject&) = delete;
  ~SSTPFlatJSONObject();

  std::size_t size() const { return members_.size(); }
  // The value under `key`, or null when there is none; valid while this object lives.
  const std::string* find(std::string_view key) const;
  // True when the keys are exactly `keys` (each once, in any order).
  bool hasExactKeys(std::initializer_list<std::string_view> keys) const;

  TESK_PRINTS_REDACTED(SSTPFlatJSONObject, "SSTPFlatJSONObject(redacted)")

 private:
  SSTPFlatJSONObject() = default;
  void wipe() noexcept;

  std::vector<std::pair<std::string, std::string>> members_;  // in the order read
};

}  // namespace tesk
