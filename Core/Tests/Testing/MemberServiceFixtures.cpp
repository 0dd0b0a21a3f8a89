/*
 * Builds canned JSON bodies for member-service tests and scripts a FakeMembershipServer with them.
 * loginReply and directory assemble jsoncpp values and serialise them with JsonWriter, while
 * profile returns a fixed literal. scriptSignedInMember maps each endpoint name the tests use to a
 * status-200 reply, giving a server on which sign-in and the follow-up reads succeed.
 * CannedNotices refuses every login and serves empty notice pages.
 */
#include "Testing/MemberServiceFixtures.hpp"

#include "Testing/ErrorDescription.hpp"
#include "Testing/FakeMembershipServer.hpp"

#include <json/value.h>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/NoticePage.hpp"
#include "TeskCore/membership/ServiceFailure.hpp"
#include "TeskCore/membership/VaultFailure.hpp"
#include "TeskCore/openvpn/OVFailure.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk::testing::member {

// The reply always lists the same three servers; selectedServerId appears only when `selected`
// holds a value.
std::string loginReply(std::int64_t registrationId, std::optional<std::string> selected) {
  Json::Value reply(Json::objectValue);
  reply["registrationId"] = Json::Int64(registrationId);
  reply["transportPolicy"] = "tcp-sstp-v1";
  Json::Value servers(Json::arrayValue);
  for (const char* id : {"seoul-01", "seoul-02", "seoul-03"}) {
    Json::Value server(Json::objectValue);
    server["id"] = id;
    server["name"] = std::string("Login ") + id;
    server["country"] = "KR";
    server["endpoint"] = "203.0.113.1:443";
    servers.append(server);
  }
  reply["servers"] = servers;
  if (selected) reply["selectedServerId"] = *selected;
  return JsonWriter::write(reply);
}

std::string directory(bool allOffline) {
  Json::Value document(Json::objectValue);
  document["schemaVersion"] = 1;
  document["revision"] = 3;
  document["generatedAt"] = 100;
  document["refreshAfterSeconds"] = 30;
  document["maxCacheAgeSeconds"] = 300;
  Json::Value servers(Json::arrayValue);
  int index = 1;
  // The three entries cover each `online` state in order: seoul-01 has no field, seoul-02 is
  // online and seoul-03 is offline; allOffline sets all three to false instead.
  for (std::optional<bool> online :
       {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    // The id uses a one-digit index, which fits only while the list has nine entries or fewer.
    const std::string id = "seoul-0" + std::to_string(index);
    Json::Value server(Json::objectValue);
    server["id"] = id;
    server["name"] = "서울 " + std::to_string(index);
    server["country"] = "대한민국";
    Json::Value endpoint(Json::objectValue);
    endpoint["host"] = "198.51.100." + std::to_string(index);
    endpoint["port"] = 443;
    endpoint["tlsName"] = id + ".vpn.example";
    server["transports"]["openvpn"] = endpoint;
    if (allOffline) {
      server["online"] = false;
    } else if (online) {
      server["online"] = *online;
    }
    servers.append(server);
    ++index;
  }
  document["servers"] = servers;
  return JsonWriter::write(document);
}

std::string profile() {
  return R"({"username":"member","deviceLimit":3,"expiresAt":"2099-12-31","remainingDays":19})";
}

void scriptSignedInMember(FakeMembershipServer& server) {
  server.script("device-login", FakeReply::json(200, loginReply(41)));
  server.script("server-directory", FakeReply::json(200, directory()));
  server.script("account-profile", FakeReply::json(200, profile()));
  server.script("device-logout", FakeReply::json(200, "{}"));
  server.script("device-session", FakeReply::json(200, R"({"valid":true})"));
  server.script("notices", FakeReply::json(200, R"({"items":[],"hasMore":false})"));
}

std::string describe(std::exception_ptr error) {
  return testing::describeError(error);
}

Async<AccountSession> CannedNotices::login(std::string, std::string) {
  // The unreachable co_return is what makes this body a coroutine.
  throw ServiceFailure(ServiceFailure::Kind::invalidCredentials);
  co_return AccountSession("", std::nullopt, std::nullopt);
}

Async<NoticePage> CannedNotices::notices(std::int64_t) {
  // Each call counts one page, whatever page number was asked for.
  ++pagesServed_;
  co_return NoticePage::decode(R"({"items":[],"hasMore":false})");
}

}  // namespace tesk::testing::member
