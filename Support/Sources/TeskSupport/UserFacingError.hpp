// Base of every failure whose text is shown to the user unchanged (the Korean message).
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace tesk {

// A failure the user sees. Subclasses fix the message at construction; `what()` returns the
// same text so a generic catch still shows it. The text never carries secrets or server text.
class UserFacingError : public std::exception {
 public:
  ~UserFacingError() override = default;

  // The Korean text shown to the user, byte for byte.
  virtual std::string message() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 protected:
  explicit UserFacingError(std::string message) : message_(std::move(message)) {}
  UserFacingError(const UserFacingError&) = default;
  UserFacingError& operator=(const UserFacingError&) = default;

 private:
  std::string message_;
};

}  // namespace tesk
