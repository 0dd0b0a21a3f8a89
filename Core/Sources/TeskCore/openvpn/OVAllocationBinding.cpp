/*
 * Builds and serialises allocation bindings. The default constructor is private, so make is the
 * only way to get one, and every binding holds an allowed mode and request id.
 */
#include "TeskCore/openvpn/OVAllocationBinding.hpp"

#include <ostream>

#include "TeskCore/membership/MemberFailure.hpp"

namespace tesk {

namespace {

// ^[A-Za-z0-9_-]{1,64}$
bool validRequestID(const std::string& id) {
  // Example: an empty id and a 65-character id fail; a 64-character id of allowed characters
  // passes.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

OVAllocationBinding OVAllocationBinding::make(std::string mode, std::string requestId) {
  // Both arguments are checked before they are moved in, so a refused call leaves nothing half
  // built.
  if ((mode != "selected" && mode != "fallback") || !validRequestID(requestId)) {
    throw MemberFailure(MemberFailure::Kind::invalidInput);
  }
  OVAllocationBinding binding;
  binding.mode_ = std::move(mode);
  binding.requestId_ = std::move(requestId);
  return binding;
}

// Produces exactly two string members, named as the service expects them in the admission request.
Json::Value OVAllocationBinding::toJson() const {
  Json::Value v(Json::objectValue);
  v["mode"] = mode_;
  v["requestId"] = requestId_;
  return v;
}

std::ostream& operator<<(std::ostream& os, const OVAllocationBinding& binding) {
  return os << "OVAllocationBinding(" << binding.mode_ << ", " << binding.requestId_ << ")";
}

}  // namespace tesk
