// The role of a login provider that also obtains OpenVPN admission tickets.
#pragma once

#include <memory>
#include <string>

#include "TeskCore/membership/MemberLoginProviding.hpp"
#include "TeskCore/openvpn/OVTicketLease.hpp"

namespace tesk {

class OVAdmissionProviding : public MemberLoginProviding {
 public:
  // A fresh single-use lease holding the material for `serverID`.
  virtual Async<std::shared_ptr<OVTicketLease>> admission(std::string serverID) = 0;
};

}  // namespace tesk
