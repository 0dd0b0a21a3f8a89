// The admission client that asks the membership API for PPP credentials for one SSTP server.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "TeskCore/membership/MemberCredentials.hpp"
#include "TeskCore/membership/MemberLogin.hpp"
#include "TeskCore/membership/MemberTransport.hpp"
#include "TeskCore/sstp/SSTPAdmissionMaterial.hpp"
#include "TeskCore/sstp/SSTPNode.hpp"
#include "TeskSupport/Executor.hpp"

namespace tesk {

// Nothing in the application calls it yet. Sends "sstp-connect" through its transport (in the
// application an SSTPAdmissionHTTPTransport). Logs the node and the outcome, never the user
// name, the password, the device id or anything of the reply.
class SSTPAdmissionAPI {
 public:
  static constexpr std::string_view path = "sstp-connect";
  // The device id's prefix is fixed: it does not follow the platform the client runs on.
  static constexpr std::string_view devicePrefix = "ios:";
  // Limits in characters (Unicode code points), as the allocation request counts them: a Hangul
  // syllable is one character and three bytes of UTF-8.
  static constexpr std::size_t minimumUsernameCharacters = 3;
  static constexpr std::size_t maximumUsernameCharacters = 128;
  static constexpr std::size_t maximumPasswordCharacters = 128;

  // Throws MemberFailure(invalidInput) unless `deviceID` starts with "ios:" and is 16-128 bytes
  // of printable ASCII without space (33-126). `monotonicNow` reads the monotonic clock (tests
  // give their own).
  SSTPAdmissionAPI(std::shared_ptr<MemberTransport> transport, std::string deviceID,
                   std::function<double()> monotonicNow = OVMonotonicClock::now);

  // The credentials for `node`. In order: the login must validate (its MemberFailure) and offer
  // the node for SSTP (offers(), else SSTPAdmissionError(unsupportedNode)); the user name goes
  // through LoginInput::username (its MemberFailure) and must then be 3-128 characters, the
  // password valid UTF-8 of 1-128 characters (else MemberFailure(invalidInput)); a cancelled caller
  // gets CancellationError; then the request time is read and the body {"username", "password",
  // "deviceId", "serverId"} is posted. A cancelled caller gets CancellationError when the
  // transport returns and after the reply was parsed (the material is then discarded). By
  // status: 200 -> SSTPAdmissionParser::parse with the time read then; 401 ->
  // MemberFailure(invalidCredentials); 403 -> accessDenied; 429 -> rateLimited; any other ->
  // SSTPAdmissionError(unavailable). The transport's failures pass through. The body and the
  // reply are wiped once used.
  Async<std::shared_ptr<SSTPAdmissionMaterial>> fetch(MemberCredentials credentials,
                                                      MemberLogin member, SSTPNode node) const;

  // Whether `login` offers `node` for SSTP: some server has the node's id, an endpoint that is
  // the node's catalog endpoint alone or followed by ":" and the catalog port (`catalogPort`,
  // else `port`) in decimal, a protocol list holding "sstp", and either no port list or one
  // holding the catalog port (an empty list never matches).
  static bool offers(const MemberLogin& login, const SSTPNode& node);

  const std::string& deviceID() const { return deviceID_; }

 private:
  std::shared_ptr<MemberTransport> transport_;
  std::string deviceID_;
  std::function<double()> monotonicNow_;
};

}  // namespace tesk
