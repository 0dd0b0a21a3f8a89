/*
 * Checks a member's login and input, posts the admission request through the shared transport,
 * maps the HTTP status to failures and parses a 200 reply into shared material. The constructor
 * checks the device id once. fetch copies the transport, id and clock into the coroutine frame and
 * reads the clock twice, before the post and at parse time, so the parser can judge the reply's
 * age. Cancellation is checked three times; the last check comes after parsing, so issued material
 * is discarded instead of reaching a cancelled caller.
 */
#include "TeskCore/sstp/SSTPAdmissionAPI.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>
#include <utility>

#include "TeskCore/membership/LoginInput.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskCore/sstp/SSTPAdmissionParser.hpp"
#include "TeskCore/sstp/SSTPFlatJSONObject.hpp"
#include "TeskCore/sstp/SSTPScopedWipe.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

namespace {

const Log& admissionLog() {
  static const Log log("", "tunnel-lifecycle");
  return log;
}

[[noreturn]] void invalidInput() {
  throw MemberFailure(MemberFailure::Kind::invalidInput);
}

// An empty string passes; for device ids the length check rules that out.
bool isPrintableWithoutSpace(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 33 && byte <= 126;
  });
}

}  // namespace

SSTPAdmissionAPI::SSTPAdmissionAPI(std::shared_ptr<MemberTransport> transport, std::string deviceID,
                                   std::function<double()> monotonicNow)
    : transport_(std::move(transport)),
      deviceID_(std::move(deviceID)),
      monotonicNow_(std::move(monotonicNow)) {
  // The shortest id accepted is "ios:" followed by 12 printable characters.
  if (!deviceID_.starts_with(devicePrefix) || deviceID_.size() < 16 || deviceID_.size() > 128 ||
      !isPrintableWithoutSpace(deviceID_)) {
    invalidInput();
  }
}

bool SSTPAdmissionAPI::offers(const MemberLogin& login, const SSTPNode& node) {
  // Example: with catalogPort absent and port 443, a node whose catalog endpoint is "host" matches
  // a server endpoint of "host" or "host:443".
  const std::uint16_t catalogPort = node.catalogPort().value_or(node.port());
  const std::string withPort = node.catalogEndpoint() + ":" + std::to_string(catalogPort);
  return std::any_of(login.servers.begin(), login.servers.end(), [&](const MemberServer& server) {
    if (server.id != node.id()) return false;
    if (server.endpoint != node.catalogEndpoint() && server.endpoint != withPort) return false;
    if (!server.protocols || std::find(server.protocols->begin(), server.protocols->end(),
                                       "sstp") == server.protocols->end()) {
      return false;
    }
    return !server.ports || std::find(server.ports->begin(), server.ports->end(), catalogPort) !=
                                server.ports->end();
  });
}

Async<std::shared_ptr<SSTPAdmissionMaterial>> SSTPAdmissionAPI::fetch(MemberCredentials credentials,
                                                                      MemberLogin member,
                                                                      SSTPNode node) const {
  // The reference stays usable because the wiper only acts when the frame ends, after every use of
  // `password`.
  const std::string& password = credentials.password;
  const SSTPScopedWipe wipePassword(credentials.password);
  // Held in the frame: the caller may drop this object while the request runs.
  const auto transport = transport_;
  const std::string deviceID = deviceID_;
  const auto monotonicNow = monotonicNow_;

  const MemberLogin login = member.validated();
  if (!offers(login, node)) throw SSTPAdmissionError(SSTPAdmissionError::unsupportedNode);
  const std::string username = LoginInput::username(credentials.username);
  // LoginInput::username gave valid UTF-8; the password may not be.
  const std::size_t usernameLength = utf::scalarCount(username).value_or(0);
  const std::optional<std::size_t> passwordLength = utf::scalarCount(password);
  if (usernameLength < minimumUsernameCharacters || usernameLength > maximumUsernameCharacters ||
      !passwordLength || *passwordLength < 1 || *passwordLength > maximumPasswordCharacters) {
    invalidInput();
  }
  co_await checkCancellation();

  // Read before the body is built and posted, so the 30-second window starts no later than the
  // moment the request leaves.
  const double requestedAt = monotonicNow();
  std::string body = SSTPFlatJSONObject::write({{"username", username},
                                                {"password", password},
                                                {"deviceId", deviceID},
                                                {"serverId", node.id()}});
  const SSTPScopedWipe wipeBody(body);
  admissionLog().info("SSTP admission requested for ", node);
  MemberHTTPReply reply = co_await transport->post(std::string(path), std::move(body));
  const SSTPScopedWipe wipeReply(reply.data);
  co_await checkCancellation();

  switch (reply.status) {
    case 200:
      break;
    case 401:
      throw MemberFailure(MemberFailure::Kind::invalidCredentials);
    case 403:
      throw MemberFailure(MemberFailure::Kind::accessDenied);
    case 429:
      throw MemberFailure(MemberFailure::Kind::rateLimited);
    default:
      admissionLog().notice("SSTP admission refused with status ", reply.status);
      throw SSTPAdmissionError(SSTPAdmissionError::unavailable);
  }
  // The second clock reading is the parser's `now`; the parser refuses replies read 30 s or more
  // after requestedAt.
  auto material = SSTPAdmissionParser::parse(reply.data, node, requestedAt, monotonicNow());
  // A cancel asked for while the reply was read reaches this task by a post: let it land, then
  // look. A cancelled caller never receives the credentials. (Named steps: g++ 12 mishandles a
  // co_await inside an if condition.)
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
  const bool cancelled = co_await isCancelled();
  if (cancelled) {
    // Wipes the credentials, so anyone else holding the shared material finds it empty.
    material->discard();
    throw CancellationError();
  }
  admissionLog().info("SSTP admission issued for ", node);
  co_return material;
}

}  // namespace tesk
