/*
 * Builds scripted JSON bodies and replies for allocation and admission tests. It also wraps a
 * FakeMemberTransport so that a "server-allocate" reply echoes the request's own requestId in
 * place of the kRequestID marker. AllocationTransport::post reads the id from the outgoing body,
 * forwards the request, then rewrites the reply. The overload with a time-out records it under a
 * mutex before delegating.
 */
#include "Testing/AllocationFixtures.hpp"

#include <json/value.h>

#include "TeskSupport/Clock.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Json.hpp"
#include "Testing/FakeMemberTransport.hpp"

namespace tesk::testing::allocation {

namespace {

std::string waitBody(const char* reason) {
  Json::Value body(Json::objectValue);
  body["requestId"] = kRequestID;
  body["candidates"] = Json::Value(Json::arrayValue);
  body["wait"] = true;
  // A null reason leaves the key out: pending() passes one, wait() passes nullptr.
  if (reason) body["reason"] = reason;
  return JsonWriter::write(body);
}

// A PEM block of `size` bytes under `label`.
std::string pem(const std::string& label, std::size_t size, std::uint8_t fill) {
  // The content is `size` copies of `fill`, base64-encoded and cut into 64-character lines; 300
  // bytes give 400 characters, so six full lines and one of 16.
  const std::string base64 = crypto::base64Encode(crypto::Bytes(size, fill));
  std::string out = "-----BEGIN " + label + "-----\n";
  for (std::size_t i = 0; i < base64.size(); i += 64) out += base64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

}  // namespace

std::string offer(const std::vector<std::string>& candidates) {
  Json::Value body(Json::objectValue);
  body["requestId"] = kRequestID;
  Json::Value list(Json::arrayValue);
  for (const auto& id : candidates) list.append(id);
  body["candidates"] = list;
  body["wait"] = false;
  return JsonWriter::write(body);
}

std::string pending() {
  return waitBody("PREVIOUS_CONNECTION_PENDING");
}

std::string wait() {
  return waitBody(nullptr);
}

std::string unavailableCode() {
  return R"({"code":"ALLOCATION_UNAVAILABLE"})";
}

std::string withRequestID(std::string body, const std::string& requestID) {
  const std::string marker = kRequestID;
  // Searches again from the start after each replacement, so every occurrence of the marker is
  // replaced; a body without it comes back unchanged.
  for (auto at = body.find(marker); at != std::string::npos; at = body.find(marker)) {
    body.replace(at, marker.size(), requestID);
  }
  return body;
}

std::string requestIDOf(const std::string& body) {
  return JsonReader().parseObject(body).requireString("requestId");
}

std::string admissionReply(const std::string& serverID, const std::string& ticket,
                           std::int64_t validForSeconds) {
  // The id's last character becomes the host's final part, so "seoul-01" gives "1"; an empty id
  // would make substr throw std::out_of_range.
  const std::string index = serverID.substr(serverID.size() - 1);
  Json::Value connection(Json::objectValue);
  connection["serverId"] = serverID;
  connection["transport"] = "openvpn-tcp";
  connection["host"] = "198.51.100." + index;
  connection["port"] = 443;
  connection["tlsServerName"] = serverID + ".vpn.example";
  connection["ca"] = pem("CERTIFICATE", 300, 0x30);
  connection["tlsCryptV2"] = pem("OpenVPN tls-crypt-v2 client key", 329, 0x5a);
  Json::Value reply(Json::objectValue);
  reply["serverId"] = serverID;
  reply["transport"] = "openvpn-tcp";
  reply["validForSeconds"] = Json::Int64(validForSeconds);
  reply["ticket"] = ticket;
  // The session name is derived from the ticket: its SHA-256 hex digest cut to 32 characters after
  // the prefix.
  reply["sessionName"] = "tesktcp-" + crypto::sha256Hex(ticket).substr(0, 32);
  reply["connection"] = connection;
  return JsonWriter::write(reply);
}

std::string ticket(int seed) {
  // The loop pads to 43 characters with letters chosen by position ('a' + index mod 26), so seed 1
  // gives "Tk_1-" followed by "fgh…".
  std::string text = "Tk_" + std::to_string(seed) + "-";
  while (text.size() < 43) text.push_back(static_cast<char>('a' + text.size() % 26));
  return text;
}

AllocationTransport::AllocationTransport(std::shared_ptr<FakeMemberTransport> inner, Clock& clock)
    : inner_(std::move(inner)), clock_(clock) {}

Async<MemberHTTPReply> AllocationTransport::post(std::string path, std::string body) {
  if (delay_ > 0) co_await clock_.sleep(delay_);
  const bool allocate = path == "server-allocate";
  // The id is read before `body` is moved into the inner request, and only for "server-allocate".
  const std::string requestID = allocate ? requestIDOf(body) : std::string();
  auto request = inner_->post(std::move(path), std::move(body));
  MemberHTTPReply reply = co_await std::move(request);
  if (allocate) reply.data = withRequestID(std::move(reply.data), requestID);
  co_return reply;
}

Async<MemberHTTPReply> AllocationTransport::post(std::string path, std::string body,
                                                 double timeout) {
  {
    // The lock is released before the co_await below, so it is never held across a suspension.
    std::lock_guard lock(mutex_);
    if (path == "server-allocate") timeouts_.push_back(timeout);
  }
  auto request = post(std::move(path), std::move(body));
  co_return co_await std::move(request);
}

std::vector<double> AllocationTransport::timeouts() const {
  std::lock_guard lock(mutex_);
  return timeouts_;
}

}  // namespace tesk::testing::allocation
