// What the demo membership API answers: one account, its registered devices, allocations and
// admissions, decided from each request's JSON body.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <json/value.h>

#include "TeskDemo/DemoOVServer.hpp"

namespace tesk {
class JsonObject;
}

namespace tesk::demo {

// A reply: status and a JSON body.
struct DemoReply {
  int status = 200;
  std::string body;
};

// Thread-safe; the API's request threads call it concurrently. Refusals use the codes the
// client maps: 401 INVALID_CREDENTIALS, 403 DEVICE_REVOKED (an unknown registration),
// 409 DEVICE_LIMIT with the device list, 403 DEVICE_LIST_CHANGED (revoking an unknown device),
// 400 BAD_REQUEST for a body without the fields its path needs, 404 NOT_FOUND for another path.
class DemoMembershipService {
 public:
  struct Account {
    std::string username;
    std::string password;
    std::int64_t deviceLimit = 3;
    std::int64_t membershipDays = 30;
  };

  // An admission ticket lives this long (the client accepts 1 to 90 s).
  static constexpr std::int64_t ticketSeconds = 60;

  DemoMembershipService(
      Account account, DemoOVServer server, std::shared_ptr<DemoTicketSource> tickets,
      std::chrono::system_clock::time_point started = std::chrono::system_clock::now());

  // A POST to `path` (relative to the API base: "device-login", "tcp-connect", ...).
  DemoReply post(std::string_view path, std::string_view body);
  // A GET of `path` with its query ("notices", "offset=20").
  DemoReply get(std::string_view path, std::string_view query);

  // Registrations held now (for the console and tests).
  std::size_t registeredDevices() const;

 private:
  struct Registration {
    std::string deviceID;
    std::string platform;
    std::string lastSeen;
  };

  DemoReply login(const JsonObject& body);
  DemoReply profile(const JsonObject& body);
  DemoReply directory(const JsonObject& body);
  DemoReply session(const JsonObject& body);
  DemoReply logout(const JsonObject& body);
  DemoReply revoke(const JsonObject& body);
  DemoReply allocate(const JsonObject& body);
  DemoReply admit(const JsonObject& body);

  bool signedIn(const JsonObject& body) const;
  // The registration the body names ("deviceId" and "registrationId"), under `mutex_`.
  bool holdsRegistration(const JsonObject& body) const;
  std::string nowText() const;

  const Account account_;
  const DemoOVServer server_;
  const std::shared_ptr<DemoTicketSource> tickets_;
  const std::string expiresAt_;
  const std::int64_t generatedAt_;

  mutable std::mutex mutex_;
  std::map<std::int64_t, Registration> registrations_;
  std::int64_t nextRegistration_ = 1001;
  // Allocation request ids and the server each chose, newest last; a bounded memory.
  std::deque<std::pair<std::string, std::string>> allocations_;
  std::mutex ticketMutex_;  // one ticket at a time
};

}  // namespace tesk::demo
