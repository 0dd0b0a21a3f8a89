/*
 * Points a tunnel device's DNS at given resolvers through systemd-resolved over the system bus,
 * and takes those settings back. Each public call builds a Bus, which loads libsystemd through
 * SdBus and opens one system bus connection. Message and Error free their sd-bus objects through
 * that Bus's function table, so each is declared after its Bus and destroyed before it.
 * available() checks resolv.conf's form before asking the bus whether resolved has an owner. set()
 * sends three Manager calls in turn, and revert() tells a vanished link or bus apart from other
 * failures.
 */
#include "TeskPlatform/tunnel/ResolvedLinkDns.hpp"

#include <errno.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "TeskPlatform/tunnel/IPAddress.hpp"
#include "TeskPlatform/tunnel/SharedLibrary.hpp"

namespace tesk::platform {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

// sd-bus reports failure as a negative errno; it is negated here, so -ENOENT becomes a
// system_error carrying ENOENT.
[[noreturn]] void fail(int negativeErrno, const char* what) {
  throw std::system_error(-negativeErrno, std::generic_category(), what);
}

// The sd-bus calls this file makes, from libsystemd loaded for one public call: the service talks
// to resolved only at a connect or a disconnect, and libsystemd with the libraries it pulls in
// (libgcrypt, the compressors) would otherwise stay resident for the tunnel's whole life.
struct SdBus {
  SdBus() {
    // The && chain stops at the first symbol not found, and any missing symbol makes the whole
    // table unusable, reported as ELIBACC.
    const bool complete = library.resolve(openSystem, "sd_bus_open_system") &&
                          library.resolve(flushCloseUnref, "sd_bus_flush_close_unref") &&
                          library.resolve(messageUnref, "sd_bus_message_unref") &&
                          library.resolve(errorFree, "sd_bus_error_free") &&
                          library.resolve(callMessage, "sd_bus_call") &&
                          library.resolve(callMethod, "sd_bus_call_method") &&
                          library.resolve(read, "sd_bus_message_read") &&
                          library.resolve(newMethodCall, "sd_bus_message_new_method_call") &&
                          library.resolve(append, "sd_bus_message_append") &&
                          library.resolve(appendArray, "sd_bus_message_append_array") &&
                          library.resolve(openContainer, "sd_bus_message_open_container") &&
                          library.resolve(closeContainer, "sd_bus_message_close_container");
    if (!complete) fail(-ELIBACC, "libsystemd");
  }

  // The pointers below come from this library and are valid only while this SdBus lives.
  SharedLibrary library{"libsystemd.so.0"};
  decltype(&sd_bus_open_system) openSystem = nullptr;
  decltype(&sd_bus_flush_close_unref) flushCloseUnref = nullptr;
  decltype(&sd_bus_message_unref) messageUnref = nullptr;
  decltype(&sd_bus_error_free) errorFree = nullptr;
  decltype(&sd_bus_call) callMessage = nullptr;
  decltype(&sd_bus_call_method) callMethod = nullptr;
  decltype(&sd_bus_message_read) read = nullptr;
  decltype(&sd_bus_message_new_method_call) newMethodCall = nullptr;
  decltype(&sd_bus_message_append) append = nullptr;
  decltype(&sd_bus_message_append_array) appendArray = nullptr;
  decltype(&sd_bus_message_open_container) openContainer = nullptr;
  decltype(&sd_bus_message_close_container) closeContainer = nullptr;
};

// Owns one bus connection and the messages of one call.
struct Bus {
  SdBus api;
  sd_bus* bus = nullptr;
  Bus() {
    const int r = api.openSystem(&bus);
    if (r < 0) fail(r, "system bus");
  }
  // When openSystem fails the constructor throws, so this destructor never runs on a bus that was
  // not opened.
  ~Bus() { api.flushCloseUnref(bus); }
};

struct Message {
  explicit Message(const SdBus& api) : api(api) {}
  ~Message() { api.messageUnref(message); }
  const SdBus& api;
  sd_bus_message* message = nullptr;
};

struct Error {
  explicit Error(const SdBus& api) : api(api) {}
  ~Error() { api.errorFree(&error); }
  const SdBus& api;
  sd_bus_error error = SD_BUS_ERROR_NULL;
};

// Calls `method`; returns 0 or a negative errno, with the D-Bus error name in `name`.
int call(Bus& bus, Message& request, std::string* name = nullptr) {
  Error error(bus.api);
  Message reply(bus.api);
  const int r = bus.api.callMessage(bus.bus, request.message, 0, &error.error, &reply.message);
  if (r < 0 && name && error.error.name) *name = error.error.name;
  return r < 0 ? r : 0;
}

void check(int r, const char* what) {
  if (r < 0) fail(r, what);
}

// lstat does not follow a link, so a link is judged by its own target. The substring test accepts
// both absolute and relative targets such as "../run/systemd/resolve/stub-resolv.conf".
bool isResolvedsFile(const std::filesystem::path& resolvConf) {
  struct stat st {};
  if (::lstat(resolvConf.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(resolvConf, error).string();
    return !error && target.find("run/systemd/resolve/") != std::string::npos;
  }
  std::ifstream in(resolvConf);
  std::string line;
  int stubs = 0;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string keyword, value;
    words >> keyword >> value;
    if (keyword != "nameserver") continue;
    if (value != "127.0.0.53") return false;
    ++stubs;
  }
  return stubs > 0;
}

}  // namespace

bool ResolvedLinkDns::available(const std::filesystem::path& resolvConf) {
  if (!isResolvedsFile(resolvConf)) return false;
  try {
    Bus bus;
    Error error(bus.api);
    Message reply(bus.api);
    int owned = 0;
    const int r = bus.api.callMethod(bus.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "NameHasOwner", &error.error,
                                     &reply.message, "s", kService);
    // sd-bus reads a D-Bus boolean into an int, so `owned` is an int.
    if (r < 0 || bus.api.read(reply.message, "b", &owned) < 0) return false;
    return owned != 0;
  } catch (const std::system_error&) {
    return false;
  }
}

// Each request lives in its own block, so it is freed before the next call. A failure throws at
// once and leaves the earlier settings applied.
void ResolvedLinkDns::set(int interfaceIndex, const std::vector<std::string>& servers) {
  Bus bus;
  {
    Message request(bus.api);
    check(bus.api.newMethodCall(bus.bus, &request.message, kService, kPath, kManager, "SetLinkDNS"),
          "SetLinkDNS");
    check(bus.api.append(request.message, "i", interfaceIndex), "SetLinkDNS");
    // The signature a(iay) holds one struct per server: an address family and the raw address
    // bytes.
    check(bus.api.openContainer(request.message, 'a', "(iay)"), "SetLinkDNS");
    for (const std::string& server : servers) {
      const auto address = IPAddress::parse(server);
      // A bad address throws before SetLinkDNS is sent, so nothing on the link has changed yet.
      if (!address) fail(-EINVAL, "resolver address");
      check(bus.api.openContainer(request.message, 'r', "iay"), "SetLinkDNS");
      check(bus.api.append(request.message, "i", address->family), "SetLinkDNS");
      check(bus.api.appendArray(request.message, 'y', address->bytes.data(), address->size()),
            "SetLinkDNS");
      check(bus.api.closeContainer(request.message), "SetLinkDNS");
    }
    check(bus.api.closeContainer(request.message), "SetLinkDNS");
    check(call(bus, request), "SetLinkDNS");
  }
  {
    // "." marked routing-only is "~.": every name, without using it as a search suffix.
    Message request(bus.api);
    check(bus.api.newMethodCall(bus.bus, &request.message, kService, kPath, kManager,
                                "SetLinkDomains"),
          "SetLinkDomains");
    // "ia(sb)" takes the interface, the array's element count (1), then that element's domain and
    // routing-only flag; the count must match the structs that follow.
    check(bus.api.append(request.message, "ia(sb)", interfaceIndex, 1, ".", 1), "SetLinkDomains");
    check(call(bus, request), "SetLinkDomains");
  }
  {
    Message request(bus.api);
    check(bus.api.newMethodCall(bus.bus, &request.message, kService, kPath, kManager,
                                "SetLinkDefaultRoute"),
          "SetLinkDefaultRoute");
    check(bus.api.append(request.message, "ib", interfaceIndex, 1), "SetLinkDefaultRoute");
    check(call(bus, request), "SetLinkDefaultRoute");
  }
}

bool ResolvedLinkDns::revert(int interfaceIndex) {
  // Without a bus there is no resolved, and with it went every link setting it held.
  std::optional<Bus> connection;
  try {
    // A connect that fails means resolved and its link settings are gone with it, so that case is
    // reported as false rather than thrown.
    connection.emplace();
  } catch (const std::system_error&) {
    return false;
  }
  Bus& bus = *connection;
  Message request(bus.api);
  check(bus.api.newMethodCall(bus.bus, &request.message, kService, kPath, kManager, "RevertLink"),
        "RevertLink");
  check(bus.api.append(request.message, "i", interfaceIndex), "RevertLink");
  std::string name;
  const int r = call(bus, request, &name);
  // An error name is matched for D-Bus replies, and ENXIO or ENODEV for failures that carry no
  // name.
  if (r == 0) return true;
  // A link resolved does not know (gone with its device), or resolved gone from the bus.
  if (name == "org.freedesktop.resolve1.NoSuchLink" || r == -ENXIO || r == -ENODEV ||
      name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return false;
  }
  // Any other failure throws; fail never returns, so the function needs no return after it.
  fail(r, "RevertLink");
}

}  // namespace tesk::platform
