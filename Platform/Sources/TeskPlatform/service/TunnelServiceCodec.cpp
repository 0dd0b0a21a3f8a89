/*
 * Converts the tunnel service's messages between typed structures and JSON bodies in both
 * directions. The client sends hellos and requests. The service sends hellos, replies,
 * status-changed events and refusals. Writing builds Json::Value trees by visiting each message
 * variant, and checks some of the bounds the reader enforces: the request id range, the error
 * chain depth and the provider message size. Reading parses with a byte and depth limit,
 * dispatches on "type", requires exact key sets, bounds every text, byte field and collection, and
 * reads the id last. Every failure surfaces as TunnelServiceProtocolError. frame() and
 * frameLength() handle the big-endian length header in front of each body.
 */
#include "TeskPlatform/service/TunnelServiceCodec.hpp"

#include <json/value.h>

#include <limits>
#include <utility>

#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk::platform::tunnelservice {

namespace {

// Bounds on the fields inside a message; the frame bounds cap the total.
constexpr std::size_t maxIDBytes = 128;
constexpr std::size_t maxTextBytes = 1024;
constexpr std::size_t maxOptionKeys = 16;
constexpr std::size_t maxProviderConfigurationKeys = 16;
constexpr std::size_t maxCapabilities = 32;
// Ties the parser's nesting limit to the error chain bound, so nesting is capped before readError
// recurses.
constexpr std::size_t maxJsonDepth = 2 * maxErrorDepth + 4;

// The single way out for protocol violations in both reading and writing. checked() lets it pass
// through unchanged.
[[noreturn]] void breach(const std::string& what) {
  throw TunnelServiceProtocolError(what);
}

// Merges several lambdas into one visitor with all of their call operators, for use with
// std::visit.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Lets Overloaded{...} deduce its bases from the lambdas it is given.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// MARK: writing

Json::Value int64(std::int64_t value) {
  // Converts to Json::Int64 so the value is always stored as jsoncpp's 64-bit integer, whatever
  // std::int64_t is on the platform.
  return Json::Value(static_cast<Json::Int64>(value));
}

Json::Value base64(std::string_view bytes) {
  return Json::Value(crypto::base64Encode(bytes));
}

// `depth` counts this level, starting at 1, so a chain of exactly maxErrorDepth errors is written.
// A longer chain throws instead of producing a body that readError would refuse.
Json::Value errorJson(const PlatformError& error, std::size_t depth = 1) {
  if (depth > maxErrorDepth) breach("an error chain deeper than 8");
  Json::Value out(Json::objectValue);
  out["domain"] = error.domain();
  out["code"] = int64(error.code());
  if (error.attemptID()) out["attemptID"] = *error.attemptID();
  if (const PlatformError* cause = error.underlying()) {
    out["underlying"] = errorJson(*cause, depth + 1);
  }
  return out;
}

// Writes exactly the keys that readConfiguration requires with requireExactKeys. A new field must
// be added to both functions and to that key list, or every message carrying a configuration is
// refused.
Json::Value configurationJson(const TunnelConfiguration& c) {
  Json::Value out(Json::objectValue);
  out["id"] = c.id;
  out["providerBundleIdentifier"] = c.providerBundleIdentifier;
  out["serverAddress"] = c.serverAddress;
  Json::Value provider(Json::objectValue);
  for (const auto& [key, value] : c.providerConfiguration) provider[key] = int64(value);
  out["providerConfiguration"] = provider;
  out["includeAllNetworks"] = c.includeAllNetworks;
  out["excludeLocalNetworks"] = c.excludeLocalNetworks;
  out["enforceRoutes"] = c.enforceRoutes;
  out["localizedDescription"] = c.localizedDescription;
  out["enabled"] = c.enabled;
  out["onDemandEnabled"] = c.onDemandEnabled;
  return out;
}

Json::Value withID(const char* type, std::int64_t id) {
  // Mirrors requestID() on the reading side, so an out-of-range id is refused before it is sent.
  if (id < 1 || id > maxRequestID) breach("a request id outside 1 ... 2^53 - 1");
  Json::Value out(Json::objectValue);
  out["type"] = type;
  out["id"] = int64(id);
  return out;
}

Json::Value helloJson(const ServiceHello& hello) {
  Json::Value out(Json::objectValue);
  out["type"] = "hello";
  out["version"] = int64(hello.version);
  Json::Value caps(Json::arrayValue);
  for (const auto& c : hello.capabilities) caps.append(c);
  out["capabilities"] = caps;
  return out;
}

Json::Value requestJson(const ServiceRequestFrame& frame) {
  const char* type = typeName(frame.request);
  Json::Value out = withID(type, frame.id);
  std::visit(
      Overloaded{
          [](const ListConfigurationsRequest&) {},
          [&](const SaveConfigurationRequest& r) {
            out["configuration"] = configurationJson(r.configuration);
          },
          [&](const RemoveConfigurationRequest& r) { out["configurationID"] = r.configurationID; },
          [&](const StartTunnelRequest& r) {
            out["configurationID"] = r.configurationID;
            Json::Value options(Json::objectValue);
            for (const auto& [key, value] : r.options.values) {
              Json::Value entry(Json::objectValue);
              // Each option becomes an object with a single key: "data" with base64 bytes, or
              // "string". readOptions tells the two apart by whether "data" is present.
              if (const auto* data = std::get_if<TunnelOptionData>(&value)) {
                entry["data"] = base64(data->bytes);
              } else {
                entry["string"] = std::get<std::string>(value);
              }
              options[key] = entry;
            }
            out["options"] = options;
          },
          [&](const StopTunnelRequest& r) { out["configurationID"] = r.configurationID; },
          [&](const StatusRequest& r) { out["configurationID"] = r.configurationID; },
          [&](const LastDisconnectErrorRequest& r) { out["configurationID"] = r.configurationID; },
          [&](const ProviderMessageRequest& r) {
            // Refuses data that the receiver would refuse, before encoding it.
            if (r.data.size() > maxProviderMessageBytes) breach("a provider message over 4 KiB");
            out["configurationID"] = r.configurationID;
            out["data"] = base64(r.data);
          },
      },
      frame.request);
  return out;
}

Json::Value replyJson(const ServiceReplyFrame& frame) {
  Json::Value out = withID(typeName(frame.reply), frame.id);
  std::visit(Overloaded{
                 [&](const ConfigurationsReply& r) {
                   Json::Value list(Json::arrayValue);
                   for (const auto& entry : r.configurations) {
                     Json::Value item(Json::objectValue);
                     item["configuration"] = configurationJson(entry.configuration);
                     item["status"] = int64(entry.status);
                     list.append(item);
                   }
                   out["configurations"] = list;
                 },
                 [&](const ConfigurationSavedReply& r) {
                   out["configuration"] = configurationJson(r.configuration);
                 },
                 [](const DoneReply&) {},
                 [&](const StatusReply& r) { out["status"] = int64(r.status); },
                 [&](const LastDisconnectErrorReply& r) {
                   // The "error" key is always written, with null when there is no error, because
                   // the reader requires the key to be present.
                   out["error"] = r.error ? errorJson(*r.error) : Json::Value(Json::nullValue);
                 },
                 [&](const ProviderMessageReply& r) {
                   if (r.data && r.data->size() > maxProviderMessageBytes) {
                     breach("a provider message over 4 KiB");
                   }
                   // The same rule as for "error": "data" is always written, either as base64 or
                   // as null.
                   out["data"] = r.data ? base64(*r.data) : Json::Value(Json::nullValue);
                 },
                 [&](const ErrorReply& r) { out["error"] = errorJson(r.error); },
             },
             frame.reply);
  return out;
}

// MARK: reading

template <class F>
auto checked(F&& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const JsonError& error) {
    breach(error.description());
  }
}

// The limit counts bytes of the string as parsed, not characters.
std::string boundedText(const JsonObject& o, std::string_view key, std::size_t limit) {
  std::string value = o.requireString(key);
  if (value.size() > limit) breach(std::string(key) + " is too long");
  return value;
}

std::string bytesField(const JsonObject& o, std::string_view key, std::size_t limit) {
  const std::string text = o.requireString(key);
  // Four characters for every three bytes; refuse before decoding.
  if (text.size() > (limit + 2) / 3 * 4) breach(std::string(key) + " is too long");
  auto bytes = crypto::base64Decode(text);
  if (!bytes) breach(std::string(key) + " is not base64");
  if (bytes->size() > limit) breach(std::string(key) + " is too long");
  return std::string(bytes->begin(), bytes->end());
}

std::int64_t requestID(const JsonObject& o) {
  const std::int64_t id = o.requireInt64("id");
  // Keeps ids within 1 ... maxRequestID, the same range withID() enforces when writing.
  if (id < 1 || id > maxRequestID) breach("id is out of range");
  return id;
}

std::int64_t statusField(const JsonObject& o) {
  const std::int64_t status = o.requireInt64("status");
  // Allows 0 up to the largest int32 value, so a status always fits a 32-bit int.
  if (status < 0 || status > std::numeric_limits<std::int32_t>::max()) {
    breach("status is out of range");
  }
  return status;
}

PlatformError readError(const JsonObject& o, std::size_t depth = 1) {
  if (depth > maxErrorDepth) breach("an error chain deeper than 8");
  // Unlike the other readers this allows a subset of keys, because attemptID and underlying are
  // optional. domain and code are still required below.
  o.requireOnlyKeys({"domain", "code", "attemptID", "underlying"});
  std::string domain = boundedText(o, "domain", maxTextBytes);
  const std::int64_t code = o.requireInt64("code");
  std::optional<std::string> attemptID;
  if (o.contains("attemptID")) attemptID = boundedText(o, "attemptID", maxIDBytes);
  std::optional<PlatformError> underlying;
  // Each nested cause raises the depth by one, so the chain ends at the same bound that errorJson
  // enforces.
  if (o.contains("underlying")) underlying = readError(o.requireObject("underlying"), depth + 1);
  return PlatformError(std::move(domain), code, std::move(attemptID), std::move(underlying));
}

TunnelConfiguration readConfiguration(const JsonObject& o) {
  o.requireExactKeys({"id", "providerBundleIdentifier", "serverAddress", "providerConfiguration",
                      "includeAllNetworks", "excludeLocalNetworks", "enforceRoutes",
                      "localizedDescription", "enabled", "onDemandEnabled"});
  TunnelConfiguration c;
  c.id = boundedText(o, "id", maxIDBytes);
  c.providerBundleIdentifier = boundedText(o, "providerBundleIdentifier", maxTextBytes);
  c.serverAddress = boundedText(o, "serverAddress", maxTextBytes);
  const JsonObject provider = o.requireObject("providerConfiguration");
  const auto keys = provider.keys();
  // Both the number of keys and each key's length are bounded, and every value must be a 64-bit
  // integer.
  if (keys.size() > maxProviderConfigurationKeys) breach("providerConfiguration has too many keys");
  for (const auto& key : keys) {
    if (key.empty() || key.size() > maxIDBytes) breach("a providerConfiguration key's length");
    c.providerConfiguration[key] = provider.requireInt64(key);
  }
  c.includeAllNetworks = o.requireBool("includeAllNetworks");
  c.excludeLocalNetworks = o.requireBool("excludeLocalNetworks");
  c.enforceRoutes = o.requireBool("enforceRoutes");
  c.localizedDescription = boundedText(o, "localizedDescription", maxTextBytes);
  c.enabled = o.requireBool("enabled");
  c.onDemandEnabled = o.requireBool("onDemandEnabled");
  return c;
}

ServiceHello readHello(const JsonObject& o) {
  o.requireExactKeys({"type", "version", "capabilities"});
  ServiceHello hello;
  hello.version = o.requireInt64("version");
  hello.capabilities = o.requireStrings("capabilities");
  if (hello.capabilities.size() > maxCapabilities) breach("too many capabilities");
  for (const auto& cap : hello.capabilities) {
    if (cap.size() > maxIDBytes) breach("a capability is too long");
  }
  return hello;
}

TunnelStartOptions readOptions(const JsonObject& o) {
  TunnelStartOptions options;
  const auto keys = o.keys();
  // At most maxOptionKeys options, each with a non-empty key no longer than maxIDBytes.
  if (keys.size() > maxOptionKeys) breach("options hold too many keys");
  for (const auto& key : keys) {
    if (key.empty() || key.size() > maxIDBytes) breach("an option key's length");
    const JsonObject entry = o.requireObject(key);
    // An entry with "data" may hold nothing else. Any other entry must hold exactly "string", so
    // an empty or mixed entry is refused.
    if (entry.contains("data")) {
      entry.requireExactKeys({"data"});
      // Each option's data may use up to maxStartBytes. The total is still capped by the limit
      // that decodeClientMessage passes to parse().
      options.values.emplace(key, TunnelOptionData{bytesField(entry, "data", maxStartBytes)});
    } else {
      entry.requireExactKeys({"string"});
      options.values.emplace(key, entry.requireString("string"));
    }
  }
  return options;
}

ServiceRequestFrame readRequest(const std::string& type, const JsonObject& o,
                                std::size_t bodyBytes) {
  // Only "start" may be larger than maxRequestBytes, up to maxStartBytes, because its options can
  // carry data. Every other request must stay within maxRequestBytes.
  if (type != "start" && bodyBytes > maxRequestBytes) breach("a request over 8 KiB");
  ServiceRequestFrame frame;
  if (type == "listConfigurations") {
    o.requireExactKeys({"type", "id"});
    frame.request = ListConfigurationsRequest{};
  } else if (type == "saveConfiguration") {
    o.requireExactKeys({"type", "id", "configuration"});
    frame.request = SaveConfigurationRequest{readConfiguration(o.requireObject("configuration"))};
  } else if (type == "start") {
    o.requireExactKeys({"type", "id", "configurationID", "options"});
    frame.request = StartTunnelRequest{boundedText(o, "configurationID", maxIDBytes),
                                       readOptions(o.requireObject("options"))};
  } else if (type == "providerMessage") {
    o.requireExactKeys({"type", "id", "configurationID", "data"});
    frame.request = ProviderMessageRequest{boundedText(o, "configurationID", maxIDBytes),
                                           bytesField(o, "data", maxProviderMessageBytes)};
  } else {
    // The remaining request types share the same shape and differ only in the variant they fill
    // in. An unknown type is refused after the key check.
    o.requireExactKeys({"type", "id", "configurationID"});
    std::string id = boundedText(o, "configurationID", maxIDBytes);
    if (type == "removeConfiguration") {
      frame.request = RemoveConfigurationRequest{std::move(id)};
    } else if (type == "stop") {
      frame.request = StopTunnelRequest{std::move(id)};
    } else if (type == "status") {
      frame.request = StatusRequest{std::move(id)};
    } else if (type == "lastDisconnectError") {
      frame.request = LastDisconnectErrorRequest{std::move(id)};
    } else {
      breach("an unknown message type");
    }
  }
  // The id is read only after the type and body were accepted. Its key is already guaranteed by
  // the requireExactKeys call of the matching branch.
  frame.id = requestID(o);
  return frame;
}

ServiceReplyFrame readReply(const std::string& type, const JsonObject& o) {
  ServiceReplyFrame frame;
  if (type == "configurations") {
    o.requireExactKeys({"type", "id", "configurations"});
    ConfigurationsReply reply;
    // Every element must hold exactly a configuration and a status. The list's length is bounded
    // only by the body's size limit.
    for (const JsonObject& item : o.requireArray("configurations").objects()) {
      item.requireExactKeys({"configuration", "status"});
      reply.configurations.push_back(
          {readConfiguration(item.requireObject("configuration")), statusField(item)});
    }
    frame.reply = std::move(reply);
  } else if (type == "configurationSaved") {
    o.requireExactKeys({"type", "id", "configuration"});
    frame.reply = ConfigurationSavedReply{readConfiguration(o.requireObject("configuration"))};
  } else if (type == "done") {
    o.requireExactKeys({"type", "id"});
    frame.reply = DoneReply{};
  } else if (type == "status") {
    o.requireExactKeys({"type", "id", "status"});
    frame.reply = StatusReply{statusField(o)};
  } else if (type == "lastDisconnectError") {
    o.requireExactKeys({"type", "id", "error"});
    LastDisconnectErrorReply reply;
    // The key must be present, but only an object is read as an error, which matches the null that
    // replyJson writes when there is none.
    if (auto error = o.optionalObject("error")) reply.error = readError(*error);
    frame.reply = std::move(reply);
  } else if (type == "providerMessage") {
    o.requireExactKeys({"type", "id", "data"});
    ProviderMessageReply reply;
    // Decodes the data only when it is a string, so the null that replyJson writes for no data
    // leaves reply.data empty.
    if (o.optionalString("data")) reply.data = bytesField(o, "data", maxProviderMessageBytes);
    frame.reply = std::move(reply);
  } else if (type == "error") {
    o.requireExactKeys({"type", "id", "error"});
    frame.reply = ErrorReply{readError(o.requireObject("error"))};
  } else {
    breach("an unknown message type");
  }
  frame.id = requestID(o);
  return frame;
}

// An empty body, or one larger than `limit`, is refused before any parsing. The reader gets the
// same byte limit plus the depth cap, and must return an object.
JsonObject parse(std::string_view body, std::size_t limit) {
  if (body.empty()) breach("an empty message");
  if (body.size() > limit) breach("a message over its size bound");
  JsonLimits limits;
  limits.maxBytes = limit;
  limits.maxDepth = maxJsonDepth;
  return JsonReader(limits).parseObject(body);
}

}  // namespace

Json::Value configurationToJson(const TunnelConfiguration& configuration) {
  return configurationJson(configuration);
}

TunnelConfiguration configurationFromJson(const JsonObject& object) {
  return checked([&] { return readConfiguration(object); });
}

// Writes the body's length as 4 big-endian bytes in front of it. For example, a 300-byte body gets
// the header 00 00 01 2C. An empty body, or one too long for 32 bits, throws.
std::string frame(std::string_view body) {
  if (body.empty() || body.size() > std::numeric_limits<std::uint32_t>::max()) {
    breach("a frame body of unusable length");
  }
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(frameHeaderBytes + body.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

// Inverts frame()'s header: 00 00 01 2C gives 300.
std::uint32_t frameLength(const std::array<std::uint8_t, frameHeaderBytes>& h) {
  return (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) |
         std::uint32_t{h[3]};
}

// A client message is either a hello or a request frame, and both are written as a single JSON
// object.
std::string encode(const ClientMessage& message) {
  const Json::Value value =
      std::visit(Overloaded{[](const ServiceHello& h) { return helloJson(h); },
                            [](const ServiceRequestFrame& f) { return requestJson(f); }},
                 message);
  return JsonWriter::write(value);
}

std::string encode(const ServiceMessage& message) {
  const Json::Value value =
      std::visit(Overloaded{[](const ServiceHello& h) { return helloJson(h); },
                            [](const ServiceReplyFrame& f) { return replyJson(f); },
                            [](const StatusChangedEvent& e) {
                              Json::Value out(Json::objectValue);
                              out["type"] = "statusChanged";
                              out["configurationID"] = e.configurationID;
                              out["status"] = int64(e.status);
                              return out;
                            },
                            [](const ServiceRefusal& r) {
                              Json::Value out(Json::objectValue);
                              out["type"] = "refused";
                              out["error"] = errorJson(r.error);
                              return out;
                            }},
                 message);
  return JsonWriter::write(value);
}

ClientMessage decodeClientMessage(std::string_view body) {
  return checked([&]() -> ClientMessage {
    // Parses with maxStartBytes, the largest bound any client message may use. The checks below
    // then narrow that bound for each message type.
    const JsonObject o = parse(body, maxStartBytes);
    const std::string type = o.requireString("type");
    if (type == "hello") {
      // A hello must stay within the smaller request bound.
      if (body.size() > maxRequestBytes) breach("a hello over 8 KiB");
      return readHello(o);
    }
    return readRequest(type, o, body.size());
  });
}

ServiceMessage decodeServiceMessage(std::string_view body) {
  return checked([&]() -> ServiceMessage {
    // Hellos, status events and refusals are told apart by their type. Every other type is read as
    // a reply, and an unknown type throws there.
    const JsonObject o = parse(body, maxServiceMessageBytes);
    const std::string type = o.requireString("type");
    if (type == "hello") return readHello(o);
    if (type == "statusChanged") {
      o.requireExactKeys({"type", "configurationID", "status"});
      return StatusChangedEvent{boundedText(o, "configurationID", maxIDBytes), statusField(o)};
    }
    if (type == "refused") {
      o.requireExactKeys({"type", "error"});
      return ServiceRefusal{readError(o.requireObject("error"))};
    }
    return readReply(type, o);
  });
}

}  // namespace tesk::platform::tunnelservice
