// The shape every SSTP layer's error shares: one kind from a closed list, told apart by kind only.
#pragma once

#include <exception>
#include <ostream>

namespace tesk {

// `Derived` supplies `static const char* describe(Kind)`: a fixed text such as
// "SSTPFramingError.invalidPacket" that names the kind and never carries data from the wire.
// The layers throw these by value; comparing two errors compares their kinds.
template <class Derived, class KindT>
class SSTPKindError : public std::exception {
 public:
  using Kind = KindT;

  explicit SSTPKindError(Kind kind) noexcept : kind_(kind) {}

  Kind kind() const noexcept { return kind_; }
  const char* what() const noexcept override { return Derived::describe(kind_); }

  friend bool operator==(const Derived& a, const Derived& b) noexcept {
    return a.kind() == b.kind();
  }
  friend std::ostream& operator<<(std::ostream& os, const Derived& error) {
    return os << error.what();
  }
  friend void PrintTo(const Derived& error, std::ostream* os) { *os << error.what(); }

 private:
  Kind kind_;
};

}  // namespace tesk
