// The binding of a central allocation, sent back to the service inside the admission request.
#pragma once

#include <iosfwd>
#include <string>

#include <json/value.h>

namespace tesk {

class OVAllocationBinding {
 public:
  // `mode` is "selected" (the service chose the server) or "fallback" (the client picked it
  // because the service gave no usable answer); `requestId` is 1 to 64 of [A-Za-z0-9_-].
  // Anything else throws MemberFailure(invalidInput).
  static OVAllocationBinding make(std::string mode, std::string requestId);

  const std::string& mode() const { return mode_; }
  const std::string& requestId() const { return requestId_; }

  // {"mode": ..., "requestId": ...}
  Json::Value toJson() const;

  friend bool operator==(const OVAllocationBinding&, const OVAllocationBinding&) = default;
  friend std::ostream& operator<<(std::ostream& os, const OVAllocationBinding& binding);

 private:
  OVAllocationBinding() = default;

  std::string mode_;
  std::string requestId_;
};

}  // namespace tesk
