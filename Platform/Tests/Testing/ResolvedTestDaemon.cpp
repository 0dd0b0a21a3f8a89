/*
 * Runs a private systemd-resolved for tests. start() makes mounts private, covers /run with a
 * tmpfs, bind-mounts passwd, group and resolv.conf copies over /etc, and launches a dbus-daemon on
 * a socket under /run/tesk-resolved-test. It then points DBUS_SYSTEM_BUS_ADDRESS at that socket
 * and launches the resolver, polling until it owns its bus name. link() reads one interface's DNS
 * servers, domains and default-route flag back over that bus. The destructor stops the resolver
 * before the bus.
 */
#include "Testing/ResolvedTestDaemon.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tesk::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRun = "/run/tesk-resolved-test";
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/tesk-resolved-test/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_type="method_return"/>
    <allow send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="signal"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
  </policy>
</busconfig>
)";

// Starts `argv` as a child that is killed when this process dies.
pid_t spawn(const std::vector<std::string>& argv) {
  // The parent's pid is taken before fork so the child can tell whether the parent died before
  // PR_SET_PDEATHSIG took effect; then it exits with 127.
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  std::vector<char*> args;
  // execv does not search PATH, so argv[0] must be a full path. If exec fails, the child exits
  // with 127.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // Allows up to 100 polls 20 ms apart, about 2 seconds, for an exit after SIGTERM, then kills and
  // reaps. pid becomes -1 either way, so a second stop does nothing.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

std::string withUser(const char* file, const std::string& line) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  std::string content = text.str();
  // Appends the line only when neither the first line nor any line after a newline starts with
  // "systemd-resolve:", adding a missing final newline first. An unreadable file yields just the
  // line.
  if (content.find("\nsystemd-resolve:") == std::string::npos &&
      content.rfind("systemd-resolve:", 0) != 0) {
    if (!content.empty() && content.back() != '\n') content += '\n';
    content += line + "\n";
  }
  return content;
}

bool bindOver(const std::string& source, const char* target) {
  return ::mount(source.c_str(), target, nullptr, MS_BIND, nullptr) == 0;
}

bool resolvedOnBus() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return false;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int owned = 0;
  // NameHasOwner asks the bus daemon whether any connection owns the resolver's name. Any failure
  // leaves owned at 0, so the caller keeps polling.
  const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s",
                                   "org.freedesktop.resolve1");
  if (r >= 0) sd_bus_message_read(reply, "b", &owned);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return owned != 0;
}

}  // namespace

fs::path ResolvedTestDaemon::executable() {
  fs::path root;
  // The environment variable overrides the built-in root. A path that is not executable gives an
  // empty path, which start() reports as not unpacked.
  if (const char* value = std::getenv("TESK_RESOLVED_ROOT")) {
    root = value;
  } else {
    root = TESK_RESOLVED_ROOT;
  }
  const fs::path daemon = root / "lib" / "systemd" / "systemd-resolved";
  return ::access(daemon.c_str(), X_OK) == 0 ? daemon : fs::path();
}

ResolvedTestDaemon::~ResolvedTestDaemon() {
  stop(resolved_);
  stop(bus_);
}

std::string ResolvedTestDaemon::start() {
  const fs::path daemon = executable();
  if (daemon.empty()) return "systemd-resolved is not unpacked (scripts/setup)";
  // Marking every mount private first keeps the tmpfs and bind mounts below from propagating to
  // other mount namespaces.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "mount private";
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return "tmpfs over /run";
  fs::create_directories(kRun);
  fs::create_directories("/run/systemd");  // resolved makes only its own folder inside
  const std::string run = kRun;
  std::ofstream(run + "/passwd") << withUser("/etc/passwd",
                                             "systemd-resolve:x:64991:64991::/:/usr/sbin/nologin");
  std::ofstream(run + "/group") << withUser("/etc/group", "systemd-resolve:x:64991:");
  std::ofstream(run + "/resolv.conf") << "";
  std::ofstream(run + "/bus.conf") << kBusConfig;
  // The passwd and group copies must both be bound, or start() returns; the resolv.conf bind below
  // ignores its result.
  if (!bindOver(run + "/passwd", "/etc/passwd") || !bindOver(run + "/group", "/etc/group")) {
    return "cannot bind passwd and group";
  }
  // The machine's resolv.conf may be a dangling link; then resolved finds none at all.
  bindOver(run + "/resolv.conf", "/etc/resolv.conf");

  bus_ = spawn({"/usr/bin/dbus-daemon", "--config-file=" + run + "/bus.conf", "--nofork",
                "--nopidfile", "--nosyslog"});
  // One 10-second deadline covers both the bus socket appearing and the resolver reaching the bus.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(run + "/bus")) {
    if (std::chrono::steady_clock::now() > deadline) return "dbus-daemon did not start";
    std::this_thread::sleep_for(20ms);
  }
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + run + "/bus").c_str(), 1);
  ::setenv("SYSTEMD_LOG_LEVEL", "warning", 1);
  resolved_ = spawn({daemon.string()});
  while (!resolvedOnBus()) {
    if (std::chrono::steady_clock::now() > deadline) return "systemd-resolved did not start";
    // A resolver that exits early is reaped and reported at once rather than waited out. resolved_
    // is cleared so the destructor skips it.
    if (::waitpid(resolved_, nullptr, WNOHANG) == resolved_) {
      resolved_ = -1;
      return "systemd-resolved exited";
    }
    std::this_thread::sleep_for(20ms);
  }
  return "";
}

ResolvedTestDaemon::Link ResolvedTestDaemon::link(int interfaceIndex) const {
  Link result;
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return result;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const char* path = nullptr;
  // GetLink turns the interface index into the link's object path. If it fails, known stays false
  // and every list stays empty.
  if (sd_bus_call_method(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                         "org.freedesktop.resolve1.Manager", "GetLink", &error, &reply, "i",
                         interfaceIndex) >= 0 &&
      sd_bus_message_read(reply, "o", &path) >= 0) {
    result.known = true;
    // The path is copied before the unref below, since it points into the reply message.
    const std::string object = path;
    sd_bus_message_unref(reply);
    reply = nullptr;
    if (sd_bus_get_property(bus, "org.freedesktop.resolve1", object.c_str(),
                            "org.freedesktop.resolve1.Link", "DNS", &error, &reply,
                            "a(iay)") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(iay)") >= 0) {
      // Each (iay) entry is a family plus raw address bytes, which inet_ntop turns into text; for
      // example, AF_INET with four bytes gives a dotted quad such as 10.8.0.1.
      while (sd_bus_message_enter_container(reply, 'r', "iay") > 0) {
        int family = 0;
        const void* bytes = nullptr;
        size_t size = 0;
        sd_bus_message_read(reply, "i", &family);
        sd_bus_message_read_array(reply, 'y', &bytes, &size);
        char text[INET6_ADDRSTRLEN] = {};
        ::inet_ntop(family, bytes, text, sizeof text);
        result.servers.push_back(text);
        sd_bus_message_exit_container(reply);
      }
    }
    sd_bus_message_unref(reply);
    reply = nullptr;
    if (sd_bus_get_property(bus, "org.freedesktop.resolve1", object.c_str(),
                            "org.freedesktop.resolve1.Link", "Domains", &error, &reply,
                            "a(sb)") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(sb)") >= 0) {
      const char* name = nullptr;
      int routeOnly = 0;
      // Each (sb) entry pairs a domain with its route-only flag; the loop ends when the read
      // returns 0 at the array's end.
      while (sd_bus_message_read(reply, "(sb)", &name, &routeOnly) > 0) {
        result.domains.emplace_back(name, routeOnly != 0);
      }
    }
    int defaultRoute = 0;
    sd_bus_get_property_trivial(bus, "org.freedesktop.resolve1", object.c_str(),
                                "org.freedesktop.resolve1.Link", "DefaultRoute", &error, 'b',
                                &defaultRoute);
    // If the property read fails, defaultRoute keeps its 0, so the link reads as no default route.
    result.defaultRoute = defaultRoute != 0;
  }
  // The final unref and frees run on every path, including an early failure where reply is still
  // null.
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return result;
}

}  // namespace tesk::testing
