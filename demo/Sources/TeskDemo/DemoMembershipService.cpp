/*
 * Handles the demo membership requests for a single account. post parses the body as a JSON object
 * and dispatches on the path to one handler per route, and get serves notice pages. mutex_ guards
 * the registrations, keyed by increasing ids, and the bounded history of allocations; ticketMutex_
 * separately serializes ticket issue. Handlers check required fields, then credentials, then
 * registration state, and refuse with a {"code": ...} body; admit ends by issuing a fixture ticket
 * and returning the endpoint it opens.
 */
#include "TeskDemo/DemoMembershipService.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <stdexcept>

#include "TeskDemo/DemoCatalog.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk::demo {

namespace {

// Past 64 remembered allocations the oldest is dropped. A "selected" admit that refers to a
// dropped request is then refused as a mismatch.
constexpr std::size_t kRememberedAllocations = 64;

DemoReply json(int status, const Json::Value& value) {
  return DemoReply{status, JsonWriter::write(value)};
}

DemoReply refusal(int status, const char* code) {
  Json::Value value(Json::objectValue);
  value["code"] = code;
  return json(status, value);
}

DemoReply badRequest() {
  return refusal(400, "BAD_REQUEST");
}

// gmtime_r makes the text UTC regardless of the process time zone. Both formats used here fit
// easily in 64 characters.
std::string formatUTC(std::chrono::system_clock::time_point when, const char* format) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

// ^[A-Za-z0-9_-]{1,64}$
bool validRequestID(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// A linear search over the catalog's ids.
bool knownServer(const std::string& id) {
  const auto& ids = DemoCatalog::serverIDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// Both stamps are fixed at start. With 30 membership days, expiresAt is 720 hours after started,
// and generatedAt is started in whole seconds since the epoch, reused by every directory reply.
DemoMembershipService::DemoMembershipService(Account account, DemoOVServer server,
                                             std::shared_ptr<DemoTicketSource> tickets,
                                             std::chrono::system_clock::time_point started)
    : account_(std::move(account)),
      server_(std::move(server)),
      tickets_(std::move(tickets)),
      expiresAt_(formatUTC(started + std::chrono::hours(24 * account_.membershipDays),
                           "%Y-%m-%dT%H:%M:%SZ")),
      generatedAt_(
          std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count()) {}

DemoReply DemoMembershipService::post(std::string_view path, std::string_view text) {
  using Handler = DemoReply (DemoMembershipService::*)(const JsonObject&);
  // Built once. The string_view keys point at literals, so they remain valid for the program's
  // lifetime.
  static const std::map<std::string_view, Handler> handlers = {
      {"device-login", &DemoMembershipService::login},
      {"account-profile", &DemoMembershipService::profile},
      {"server-directory", &DemoMembershipService::directory},
      {"device-session", &DemoMembershipService::session},
      {"device-logout", &DemoMembershipService::logout},
      {"device-revoke-selected", &DemoMembershipService::revoke},
      {"server-allocate", &DemoMembershipService::allocate},
      {"tcp-connect", &DemoMembershipService::admit},
  };
  const auto handler = handlers.find(path);
  // An unknown path, including the empty path the API gives for targets outside "/v1/", is refused
  // before the body is parsed.
  if (handler == handlers.end()) return refusal(404, "NOT_FOUND");
  try {
    // Any JsonError, whether from parsing or thrown inside the handler, becomes 400 BAD_REQUEST.
    const JsonObject body = JsonReader(JsonLimits{16384, 8}).parseObject(text);
    return (this->*(handler->second))(body);
  } catch (const JsonError&) {
    return badRequest();
  }
}

DemoReply DemoMembershipService::get(std::string_view path, std::string_view query) {
  if (path != "notices") return refusal(404, "NOT_FOUND");
  constexpr std::string_view prefix = "offset=";
  if (!query.starts_with(prefix)) return badRequest();
  // Exactly "offset=" followed by 1 to 9 digits is accepted, so stoll cannot overflow. "offset=",
  // "offset=-1" and "offset=1&x=2" are all 400.
  const std::string_view digits = query.substr(prefix.size());
  if (digits.empty() || digits.size() > 9 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return badRequest();
  }
  return json(200, DemoCatalog::noticePage(std::stoll(std::string(digits))));
}

std::size_t DemoMembershipService::registeredDevices() const {
  // Taken under mutex_ because handlers on the server's threads change the map.
  std::lock_guard lock(mutex_);
  return registrations_.size();
}

bool DemoMembershipService::signedIn(const JsonObject& body) const {
  const std::string username = body.requireString("username");
  const std::string password = body.requireString("password");
  // The password lengths are compared first, because CRYPTO_memcmp needs equal lengths. It then
  // compares the bytes in time that does not depend on where they differ.
  return username == account_.username && password.size() == account_.password.size() &&
         CRYPTO_memcmp(password.data(), account_.password.data(), password.size()) == 0;
}

// The caller must hold mutex_. The registration id must exist and belong to the same device id, so
// a valid id presented by another device fails.
bool DemoMembershipService::holdsRegistration(const JsonObject& body) const {
  const auto found = registrations_.find(body.requireInt64("registrationId"));
  return found != registrations_.end() && found->second.deviceID == body.requireString("deviceId");
}

// Minute precision. This text becomes a registration's lastSeen.
std::string DemoMembershipService::nowText() const {
  return formatUTC(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M UTC");
}

DemoReply DemoMembershipService::login(const JsonObject& body) {
  const std::string deviceID = body.requireString("deviceId");
  const std::string platform = body.requireString("platform");
  const std::string policy = body.requireString("transportPolicy");
  const auto nodes = body.requireStrings("supportedTransportNodes");
  // Required fields are read before the credentials are checked. A missing field is therefore 400
  // even with a wrong password, and a wrong password is 401 before the policy and nodes are
  // checked.
  if (!signedIn(body)) return refusal(401, "INVALID_CREDENTIALS");
  if (policy != "tcp-sstp-v1") return badRequest();
  // Login is refused only when none of the client's nodes is in the catalog; one known node is
  // enough.
  if (std::none_of(nodes.begin(), nodes.end(), knownServer)) {
    return refusal(403, "NO_SUPPORTED_NODES");
  }

  std::lock_guard lock(mutex_);
  // A device that logs in again gets a new registration in place of its old one.
  std::erase_if(registrations_,
                [&](const auto& entry) { return entry.second.deviceID == deviceID; });
  // The count excludes this device's own earlier registration. With a limit of 3, a fourth device
  // gets 409 listing the other three, each with current false.
  if (static_cast<std::int64_t>(registrations_.size()) >= account_.deviceLimit) {
    Json::Value reply(Json::objectValue);
    reply["code"] = "DEVICE_LIMIT";
    reply["devices"] = Json::Value(Json::arrayValue);
    for (const auto& [id, registration] : registrations_) {
      Json::Value device(Json::objectValue);
      device["registrationId"] = Json::Int64{id};
      device["platform"] = registration.platform;
      device["lastSeen"] = registration.lastSeen;
      device["current"] = false;
      reply["devices"].append(device);
    }
    return json(409, reply);
  }
  // Ids only grow and are never reused after a logout or revoke, so a stale id cannot match a
  // newer registration.
  const std::int64_t id = nextRegistration_++;
  registrations_[id] = Registration{deviceID, platform, nowText()};

  Json::Value reply(Json::objectValue);
  reply["registrationId"] = Json::Int64{id};
  reply["transportPolicy"] = "tcp-sstp-v1";
  // This relies on the catalog having at least one id.
  reply["selectedServerId"] = DemoCatalog::serverIDs().front();
  reply["servers"] = DemoCatalog::loginServers(server_);
  reply["tcpServers"] = Json::Value(Json::arrayValue);
  for (const auto& serverID : DemoCatalog::serverIDs()) reply["tcpServers"].append(serverID);
  return json(200, reply);
}

DemoReply DemoMembershipService::profile(const JsonObject& body) {
  if (!signedIn(body)) return refusal(401, "INVALID_CREDENTIALS");
  Json::Value reply(Json::objectValue);
  reply["username"] = account_.username;
  reply["deviceLimit"] = Json::Int64{account_.deviceLimit};
  reply["expiresAt"] = expiresAt_;
  reply["remainingDays"] = Json::Int64{account_.membershipDays};
  return json(200, reply);
}

DemoReply DemoMembershipService::directory(const JsonObject& body) {
  if (!signedIn(body)) return refusal(401, "INVALID_CREDENTIALS");
  // Only directory version 1 is served. The credential check comes first, then the version, then
  // the registration.
  if (body.requireInt64("directoryVersion") != 1) return badRequest();
  std::lock_guard lock(mutex_);
  if (!holdsRegistration(body)) return refusal(403, "DEVICE_REVOKED");
  return json(200, DemoCatalog::directory(server_, generatedAt_));
}

DemoReply DemoMembershipService::session(const JsonObject& body) {
  body.requireBool("userActive");
  if (!signedIn(body)) return refusal(401, "INVALID_CREDENTIALS");
  std::lock_guard lock(mutex_);
  // An unknown registration is not an error: the reply is 200 with valid false. A known one
  // refreshes the lastSeen shown in DEVICE_LIMIT replies.
  const bool valid = holdsRegistration(body);
  if (valid) registrations_[body.requireInt64("registrationId")].lastSeen = nowText();
  Json::Value reply(Json::objectValue);
  reply["valid"] = valid;
  return json(200, reply);
}

DemoReply DemoMembershipService::logout(const JsonObject& body) {
  if (!signedIn(body)) return refusal(401, "INVALID_CREDENTIALS");
  std::lock_guard lock(mutex_);
  // Ending a registration that is already gone succeeds all the same.
  if (holdsRegistration(body)) registrations_.erase(body.requireInt64("registrationId"));
  return json(200, Json::Value(Json::objectValue));
}

DemoReply DemoMembershipService::revoke(const JsonObject& body) {
  body.requireString("deviceId");
  const std::int64_t target = body.requireInt64("targetRegistrationId");
  // An unconfirmed revoke is 400 before the credentials are checked.
  if (!body.requireBool("confirmed")) return badRequest();
  if (!signedIn(body)) return refusal(401, "INVALID_CREDENTIALS");
  std::lock_guard lock(mutex_);
  // The target is matched by registration id alone, whichever device holds it. Nothing erased
  // means the client's list was out of date.
  if (registrations_.erase(target) == 0) return refusal(403, "DEVICE_LIST_CHANGED");
  Json::Value reply(Json::objectValue);
  reply["revoked"] = true;
  return json(200, reply);
}

DemoReply DemoMembershipService::allocate(const JsonObject& body) {
  const std::string requestID = body.requireString("requestId");
  const auto attemptedList = body.requireStrings("attempted");
  // The request id must be 1 to 64 characters of [A-Za-z0-9_-], and at most 5 tried servers may be
  // listed; otherwise 400.
  if (!validRequestID(requestID) || attemptedList.size() > 5) return badRequest();
  if (!signedIn(body)) return refusal(401, "INVALID_CREDENTIALS");
  const std::set<std::string> attempted(attemptedList.begin(), attemptedList.end());

  std::lock_guard lock(mutex_);
  if (!holdsRegistration(body)) return refusal(403, "DEVICE_REVOKED");
  Json::Value reply(Json::objectValue);
  reply["requestId"] = requestID;
  reply["candidates"] = Json::Value(Json::arrayValue);
  // The first server not tried yet in this sequence; none left means "wait".
  for (const auto& id : DemoCatalog::serverIDs()) {
    if (attempted.contains(id)) continue;
    reply["candidates"].append(id);
    // Recording the pair lets admit check a later "selected" connection against it. For example,
    // with the first id already attempted, the second id is offered and remembered under this
    // request id.
    allocations_.emplace_back(requestID, id);
    if (allocations_.size() > kRememberedAllocations) allocations_.pop_front();
    break;
  }
  // Candidates are empty only when every catalog id was attempted.
  reply["wait"] = reply["candidates"].empty();
  return json(200, reply);
}

DemoReply DemoMembershipService::admit(const JsonObject& body) {
  const std::string deviceID = body.requireString("deviceId");
  const std::string serverID = body.requireString("serverId");
  const auto allocation = body.optionalObject("allocation");
  if (!signedIn(body)) return refusal(401, "INVALID_CREDENTIALS");
  if (!knownServer(serverID)) return refusal(404, "UNKNOWN_SERVER");
  {
    std::lock_guard lock(mutex_);
    // Admission checks only that the device holds some registration, not a particular registration
    // id.
    const bool registered =
        std::any_of(registrations_.begin(), registrations_.end(),
                    [&](const auto& e) { return e.second.deviceID == deviceID; });
    if (!registered) return refusal(403, "DEVICE_REVOKED");
    if (allocation) {
      const std::string mode = allocation->requireString("mode");
      const std::string requestID = allocation->requireString("requestId");
      if (mode != "selected" && mode != "fallback") return badRequest();
      // A server the service chose must be the one it chose for that request; a fallback is the
      // client's own pick after the service gave no answer, so there is nothing to match.
      const bool matches =
          std::any_of(allocations_.begin(), allocations_.end(),
                      [&](const auto& a) { return a.first == requestID && a.second == serverID; });
      // A "selected" request must name a request id and server pair that allocate recorded and
      // still remembers; a "fallback" skips this check.
      if (mode == "selected" && !matches) return refusal(403, "ALLOCATION_MISMATCH");
    }
  }

  // The registration lock is released before this point. A slow fixture command therefore blocks
  // only other ticket requests, not logins or sessions.
  DemoTicket ticket;
  try {
    std::lock_guard lock(ticketMutex_);
    ticket = tickets_->issue();
  } catch (const std::runtime_error&) {
    // Any failure of the ticket source, such as a command that fails, times out, or prints a
    // malformed ticket, becomes 503.
    return refusal(503, "TICKET_UNAVAILABLE");
  }
  // Whichever server id was asked for, the connection block describes the same fixture server: its
  // host, port, TLS name, CA and tls-crypt-v2 client key.
  Json::Value connection(Json::objectValue);
  connection["serverId"] = serverID;
  connection["transport"] = "openvpn-tcp";
  connection["host"] = server_.host;
  connection["port"] = Json::Int64{server_.port};
  connection["tlsServerName"] = server_.tlsServerName;
  connection["ca"] = server_.caPEM;
  connection["tlsCryptV2"] = server_.tlsCryptV2ClientKeyPEM;
  Json::Value reply(Json::objectValue);
  reply["serverId"] = serverID;
  reply["transport"] = "openvpn-tcp";
  reply["validForSeconds"] = Json::Int64{ticketSeconds};
  reply["ticket"] = ticket.ticket;
  reply["sessionName"] = ticket.sessionName;
  reply["connection"] = connection;
  return json(200, reply);
}

}  // namespace tesk::demo
