/*
 * Builds and sends the membership API's JSON requests. Each public MemberAPI method checks its
 * arguments, fills a Json::Value body, and hands a Context copy of the transport, device id and
 * platform to a coroutine in the anonymous namespace. Most coroutines go through request, which
 * posts the body, bounds the reply size and turns a non-2xx status into failureFor's MemberFailure
 * before the reply object is read. directoryRequest instead maps statuses itself and decodes a
 * ServerDirectory. Calls share nothing except the transport object that the copies point to.
 */
#include "TeskCore/membership/MemberAPI.hpp"

#include <json/value.h>

#include <optional>
#include <set>
#include <utility>

#include "TeskCore/membership/LoginInput.hpp"
#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberTransport.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {

namespace {

using Kind = MemberFailure::Kind;

// The byte bounds below are compared with std::string::size(), so they count encoded bytes, not
// characters; the node and device bounds are element counts.
constexpr std::size_t kMaximumUsernameBytes = 1024;
constexpr std::size_t kMaximumPasswordBytes = 4096;
constexpr std::size_t kMaximumReplyBytes = 1048576;
constexpr std::size_t kMaximumDirectoryReplyBytes = 262144;
constexpr std::size_t kMaximumSupportedNodes = 256;
constexpr std::size_t kMaximumNodeIDBytes = 128;
constexpr std::size_t kMaximumListedDevices = 256;

// What every request needs from the MemberAPI, copied so a running operation owns it.
struct Context {
  // Shared with the MemberAPI and its copies; an operation's own copy keeps the transport alive
  // after the MemberAPI is gone.
  std::shared_ptr<MemberTransport> transport;
  std::string deviceID;
  AppleClientPlatform platform;
};

// The shared body: the ruled user name and the password, and the device fields when asked.
Json::Value body(const Context& context, const MemberCredentials& credentials, bool device) {
  // The user-name rule runs first, so its own failure comes before the length checks. The
  // 1024-byte bound applies to the typed name, not to the ruled one.
  std::string username = LoginInput::username(credentials.username);
  if (credentials.password.empty() || credentials.username.size() > kMaximumUsernameBytes ||
      credentials.password.size() > kMaximumPasswordBytes) {
    throw MemberFailure(Kind::invalidInput);
  }
  Json::Value value(Json::objectValue);
  value["username"] = std::move(username);
  value["password"] = credentials.password;
  // Only login asks for device fields; registrationBody adds the device id without the platform.
  if (device) {
    value["deviceId"] = context.deviceID;
    value["platform"] = std::string(rawValue(context.platform));
  }
  return value;
}

// The credentials and this device's id, without the platform: the body every request about an
// existing registration starts from.
Json::Value registrationBody(const Context& context, const MemberCredentials& credentials) {
  Json::Value value = body(context, credentials, false);
  value["deviceId"] = context.deviceID;
  return value;
}

// Posts `body` to `path` and returns the body of a 2xx reply; maps any other status.
Async<std::string> request(Context context, std::string path, Json::Value body) {
  // Cancellation is checked before anything is sent and again once the reply has arrived, so a
  // cancelled operation never reads or maps a reply.
  co_await checkCancellation();
  std::string bytes = JsonWriter::write(body);
  auto transport = context.transport;
  MemberHTTPReply reply = co_await transport->post(std::move(path), std::move(bytes));
  co_await checkCancellation();
  // Checked before the status, so an oversized error body becomes invalidResponse instead of the
  // failure its status would map to.
  if (reply.data.size() > kMaximumReplyBytes) throw MemberFailure(Kind::invalidResponse);
  if (reply.status >= 200 && reply.status <= 299) co_return std::move(reply.data);
  // Statuses below 200 and from 300 up all land here; failureFor picks the kind from the body's
  // code and the status.
  throw MemberAPI::failureFor(reply);
}

JsonObject readObject(const std::string& data) {
  return JsonReader().parseObject(data);
}

Async<MemberLogin> loginRequest(Context context, MemberCredentials credentials,
                                std::vector<std::string> nodes) {
  Json::Value value = body(context, credentials, true);
  value["transportPolicy"] = "tcp-sstp-v1";
  Json::Value list(Json::arrayValue);
  // Node ids go into the array in the caller's order; login has already checked their count,
  // length and distinctness.
  for (auto& node : nodes) list.append(std::move(node));
  value["supportedTransportNodes"] = std::move(list);
  const std::string data = co_await request(std::move(context), "device-login", std::move(value));
  co_return MemberLogin::fromJson(readObject(data)).validated();
}

Async<MemberProfile> profileRequest(Context context, MemberCredentials credentials) {
  Json::Value value = body(context, credentials, false);
  const std::string data =
      co_await request(std::move(context), "account-profile", std::move(value));
  co_return MemberProfile::fromJson(readObject(data)).validated();
}

Async<bool> sessionRequest(Context context, Json::Value value) {
  const std::string data = co_await request(std::move(context), "device-session", std::move(value));
  // A 2xx body without a boolean "valid" is a reply-record error; false is returned as an ordinary
  // result.
  co_return readObject(data).requireBool("valid");
}

Async<void> logoutRequest(Context context, Json::Value value) {
  co_await request(std::move(context), "device-logout", std::move(value));
}

Async<void> revokeRequest(Context context, Json::Value value) {
  const std::string data =
      co_await request(std::move(context), "device-revoke-selected", std::move(value));
  // A readable reply whose "revoked" is false is still a failure, so a 2xx status alone does not
  // confirm the revocation.
  if (!readObject(data).requireBool("revoked")) throw MemberFailure(Kind::invalidResponse);
}

// Does not use request: the size bound is smaller and statuses are mapped here rather than by
// failureFor, so a 401 or a DEVICE_LIMIT body becomes directoryUnavailable.
Async<ServerDirectory> directoryRequest(Context context, Json::Value value) {
  co_await checkCancellation();
  std::string bytes = JsonWriter::write(value);
  auto transport = context.transport;
  MemberHTTPReply reply = co_await transport->post("server-directory", std::move(bytes));
  co_await checkCancellation();
  if (reply.data.size() > kMaximumDirectoryReplyBytes) throw MemberFailure(Kind::invalidResponse);
  if (reply.status == 429) throw MemberFailure(Kind::rateLimited);
  if (reply.status == 403) throw MemberFailure(Kind::accessDenied);
  // Any status other than 200 counts as unavailable, including another 2xx such as 204.
  if (reply.status != 200) throw MemberFailure(Kind::directoryUnavailable);
  // Held in an optional so the decoded value outlives the try block; any exception from decode, of
  // whatever type, becomes directoryUnavailable.
  std::optional<ServerDirectory> directory;
  try {
    directory = ServerDirectory::decode(reply.data);
  } catch (...) {
    throw MemberFailure(Kind::directoryUnavailable);
  }
  co_return std::move(*directory);
}

}  // namespace

MemberAPI::MemberAPI(std::shared_ptr<MemberTransport> transport, std::string deviceID,
                     AppleClientPlatform platform)
    : transport_(std::move(transport)), deviceID_(std::move(deviceID)), platform_(platform) {
  // accepts decides whether this device id fits the platform; a refused pair leaves no MemberAPI.
  if (!accepts(platform_, deviceID_)) throw MemberFailure(Kind::invalidInput);
}

Async<MemberLogin> MemberAPI::login(MemberCredentials credentials,
                                    std::vector<std::string> verifiedSupportedNodes) const {
  // login is not a coroutine, so these checks throw from the call itself. They run before any
  // credential check, which happens inside loginRequest.
  if (verifiedSupportedNodes.empty() || verifiedSupportedNodes.size() > kMaximumSupportedNodes) {
    throw MemberFailure(Kind::transportNotVerified);
  }
  std::set<std::string> seen;
  for (const auto& node : verifiedSupportedNodes) {
    // insert reports false for a repeat: {"a", "a"} fails on the second "a" with
    // transportNotVerified.
    if (node.empty() || node.size() > kMaximumNodeIDBytes || !seen.insert(node).second) {
      throw MemberFailure(Kind::transportNotVerified);
    }
  }
  return loginRequest(Context{transport_, deviceID_, platform_}, std::move(credentials),
                      std::move(verifiedSupportedNodes));
}

Async<MemberProfile> MemberAPI::profile(MemberCredentials credentials) const {
  return profileRequest(Context{transport_, deviceID_, platform_}, std::move(credentials));
}

Async<bool> MemberAPI::session(MemberCredentials credentials, std::int64_t registrationID,
                               bool userActive) const {
  // Checked before the body is built; registrationBody's credential checks also run here at call
  // time, outside the coroutine.
  if (registrationID < 1) throw MemberFailure(Kind::invalidInput);
  Context context{transport_, deviceID_, platform_};
  Json::Value value = registrationBody(context, credentials);
  value["registrationId"] = Json::Int64(registrationID);
  value["userActive"] = userActive;
  return sessionRequest(std::move(context), std::move(value));
}

Async<void> MemberAPI::logout(MemberCredentials credentials, std::int64_t registrationID) const {
  if (registrationID < 1) throw MemberFailure(Kind::invalidInput);
  Context context{transport_, deviceID_, platform_};
  Json::Value value = registrationBody(context, credentials);
  value["registrationId"] = Json::Int64(registrationID);
  return logoutRequest(std::move(context), std::move(value));
}

Async<void> MemberAPI::revoke(RegisteredDevice device, MemberCredentials credentials,
                              bool confirmed) const {
  // Confirmation is checked first, so an unconfirmed request for the current device reports
  // confirmationRequired.
  if (!confirmed) throw MemberFailure(Kind::confirmationRequired);
  if (!device.canRevoke()) throw MemberFailure(Kind::currentDevice);
  Context context{transport_, deviceID_, platform_};
  Json::Value value = registrationBody(context, credentials);
  value["targetRegistrationId"] = Json::Int64(device.registrationId);
  // Always true here, because an unconfirmed call never gets this far.
  value["confirmed"] = true;
  return revokeRequest(std::move(context), std::move(value));
}

Async<ServerDirectory> MemberAPI::directory(MemberCredentials credentials,
                                            std::int64_t registrationID) const {
  // The same lower bound as session and logout. The body is built here by hand: the user-name rule
  // runs, but the typed name has no byte bound and the platform is left out.
  if (registrationID <= 0) throw MemberFailure(Kind::invalidInput);
  std::string username = LoginInput::username(credentials.username);
  if (credentials.password.empty() || credentials.password.size() > kMaximumPasswordBytes) {
    throw MemberFailure(Kind::invalidInput);
  }
  Json::Value value(Json::objectValue);
  value["username"] = std::move(username);
  value["password"] = credentials.password;
  value["deviceId"] = deviceID_;
  value["registrationId"] = Json::Int64(registrationID);
  value["directoryVersion"] = 1;
  return directoryRequest(Context{transport_, deviceID_, platform_}, std::move(value));
}

MemberFailure MemberAPI::failureFor(const MemberHTTPReply& reply) {
  // code and devices are set only after the whole body has been read. A body with one unreadable
  // device entry therefore leaves both empty, and the reply is judged by its status alone.
  std::optional<std::string> code;
  std::vector<RegisteredDevice> devices;
  try {
    const JsonObject object = readObject(reply.data);
    auto readCode = object.optionalString("code");
    std::vector<RegisteredDevice> readDevices;
    if (auto list = object.optionalArray("devices")) {
      for (const auto& entry : list->objects())
        readDevices.push_back(RegisteredDevice::fromJson(entry));
    }
    code = std::move(readCode);
    devices = std::move(readDevices);
  } catch (const JsonError&) {
    // Unreadable: no code and no device list.
  }
  // An absent code never compares equal, so only a readable "DEVICE_LIMIT" takes this branch,
  // whatever the status.
  if (code == "DEVICE_LIMIT") {
    std::set<std::int64_t> ids;
    bool distinct = true;
    // Once a repeated id is found, distinct stays false, so ids 5, 7, 5 give invalidResponse. An
    // empty list passes and yields deviceLimit with no devices.
    for (const auto& device : devices)
      distinct = distinct && ids.insert(device.registrationId).second;
    if (devices.size() <= kMaximumListedDevices && distinct) {
      return MemberFailure::deviceLimit(std::move(devices));
    }
    return MemberFailure(Kind::invalidResponse);
  }
  if (reply.status == 403) {
    if (code == "DEVICE_LIST_CHANGED") return MemberFailure(Kind::deviceListChanged);
    if (code == "DEVICE_REVOKED") return MemberFailure(Kind::deviceRevoked);
    return MemberFailure(Kind::accessDenied);
  }
  if (reply.status == 401) return MemberFailure(Kind::invalidCredentials);
  if (reply.status == 429) return MemberFailure(Kind::rateLimited);
  // Covers 5xx and every other status without a more specific rule, 400 and 404 included.
  return MemberFailure(Kind::serviceUnavailable);
}

}  // namespace tesk
