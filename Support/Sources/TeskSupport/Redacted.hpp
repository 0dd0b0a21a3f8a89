// Printing for values that hold secrets: every printer shows one fixed text, never the content.
#pragma once

#include <ostream>

// Put inside the definition of a type that holds a secret (password, ticket, key, material):
//
//   struct MemberCredentials {
//     ...
//     TESK_PRINTS_REDACTED(MemberCredentials, "MemberCredentials(<redacted>)")
//   };
//
// It defines, as hidden friends found by argument-dependent lookup, `operator<<` (used by Log,
// streams and gtest) and gtest's `PrintTo` (so assertion failures and PrintToString show the
// same text and never fall back to dumping the bytes), and a `description()` member.
#define TESK_PRINTS_REDACTED(Type, text)                           \
  static constexpr const char* redactedText = text;                \
  const char* description() const {                                \
    return redactedText;                                           \
  }                                                                \
  friend std::ostream& operator<<(std::ostream& os, const Type&) { \
    return os << redactedText;                                     \
  }                                                                \
  friend void PrintTo(const Type&, std::ostream* os) {             \
    *os << redactedText;                                           \
  }
