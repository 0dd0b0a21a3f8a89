// The service asking the system's own group database, in a process whose /etc/passwd and
// /etc/group are the test's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Testing/AsPeer.hpp"
#include "Testing/MissingPrerequisite.hpp"
#include "TunnelServiceServerFixture.hpp"

namespace tesk::testing {
namespace {

// The service as the package runs it, asking the system's own group database, in a process of its
// own whose /etc/passwd and /etc/group are the test's (bind mounts in a mount namespace of that
// process alone, gone with it). Started by the test below; disabled otherwise. The listening
// socket and the pipe it says "ready" on (or why it is not) come from the test.
TEST(TunnelServiceServerSystemDatabase, DISABLED_ServiceChild) {
  const char* folderVariable = std::getenv("TESK_SYSTEM_DATABASE_CHILD");
  if (!folderVariable) GTEST_SKIP() << "runs as a child only";
  const std::filesystem::path folder = folderVariable;
  const int listener = std::atoi(std::getenv("TESK_SYSTEM_DATABASE_LISTENER"));
  const int ready = std::atoi(std::getenv("TESK_SYSTEM_DATABASE_READY"));
  auto say = [ready](const std::string& text) {
    (void)!::write(ready, text.data(), text.size());
    ::close(ready);
  };
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    return say(std::string("no mount namespace of its own: ") + std::strerror(errno));
  }
  for (const char* name : {"passwd", "group"}) {
    const std::string target = std::string("/etc/") + name;
    if (::mount((folder / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return say("cannot put the test's " + target + " in place: " + std::strerror(errno));
    }
  }
  asio::io_context io;
  TunnelConfigurationStore store(folder / "store");
  testing::FakeProviderFactory providers;
  auto host = TunnelHost::make(io.get_executor(), store, providers.factory());
  auto server = TunnelServiceServer::make(
      io.get_executor(),
      TunnelServiceServer::Acceptor(io, asio::local::stream_protocol(), listener), host,
      allowedGroup);
  server->start();
  say("ready");
  io.run();
}

// A member whose desktop session began before the admin put its account in the group: its
// credentials lack the group, and the group's member list in the system's database names it. It
// is let in; an account the list does not name is not, however close its name, nor one another
// group's list names. An account whose primary group is the group is the control that the
// service reads the test's database at all; root, that it answers.
TEST(TunnelServiceServerSystemDatabase, APeerTheGroupsMemberListNamesIsLetIn) {
  if (::geteuid() != 0) {
    TESK_PREREQUISITE_MISSING() << "needs root for a mount namespace and to connect as others";
  }
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("tesk-member-list-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder / "store");
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  std::ofstream(folder / "passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                      "tesk-listed:x:65521:65534::/nonexistent:/usr/sbin/nologin\n"
                                      "tesk-list:x:65522:65534::/nonexistent:/usr/sbin/nologin\n"
                                      "tesk-other:x:65523:65534::/nonexistent:/usr/sbin/nologin\n"
                                      "tesk-primary:x:65524:4242::/nonexistent:/usr/sbin/nologin\n";
  std::ofstream(folder / "group") << "root:x:0:\n"
                                     "teskvpn:x:4242:tesk-first,tesk-listed,tesk-last\n"
                                     "tesk-others:x:4243:tesk-other\n"
                                     "nogroup:x:65534:\n";
  const std::string socketPath = (folder / "tunnel.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  ::chmod(socketPath.c_str(), 0666);
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);

  // Everything the child needs is made before the fork: it only clears two descriptors' flags
  // and execs.
  std::vector<std::string> environment;
  for (char** variable = environ; *variable; ++variable) environment.emplace_back(*variable);
  environment.push_back("TESK_SYSTEM_DATABASE_CHILD=" + folder.string());
  environment.push_back("TESK_SYSTEM_DATABASE_LISTENER=" + std::to_string(listener));
  environment.push_back("TESK_SYSTEM_DATABASE_READY=" + std::to_string(ready[1]));
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string all = "--gtest_also_run_disabled_tests";
  std::string filter = "--gtest_filter=TunnelServiceServerSystemDatabase.DISABLED_ServiceChild";
  char* argv[] = {self.data(), all.data(), filter.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::fcntl(listener, F_SETFD, 0);
    ::fcntl(ready[1], F_SETFD, 0);
    ::execve(argv[0], argv, envp.data());
    ::_exit(127);
  }
  ::close(listener);
  ::close(ready[1]);
  struct Ending {
    pid_t child;
    std::filesystem::path folder;
    ~Ending() {
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      std::filesystem::remove_all(folder);
    }
  } ending{child, folder};
  std::string said;
  for (;;) {
    pollfd readable{ready[0], POLLIN, 0};
    // A bound against a hang only: a start on a very busy machine has taken over 40 s.
    if (::poll(&readable, 1, 120000) != 1) break;
    char buffer[256];
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    if (n <= 0) break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ready[0]);
  ASSERT_EQ(said, "ready") << "the service's process did not start";

  struct Case {
    const char* name;
    uid_t uid;
    bool letIn;
  };
  const Case cases[] = {
      {"root (control: the service answers)", 0, true},
      {"the group its account's primary group (control: the test's database is read)", 65524, true},
      {"named in the group's member list, among others", 65521, true},
      {"its name a part of a listed name", 65522, false},
      {"named in another group's member list only", 65523, false},
      {"no account", 65525, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool answered = false;
    ASSERT_TRUE(asPeer(c.uid, 65534, {}, [&] {
      RawServiceClient client(socketPath);
      client.hello();
      // A refused peer is closed at once; an admitted one's answer may be slow to come.
      answered = client.read(30000).has_value();
    }));
    EXPECT_EQ(answered, c.letIn)
        << (c.letIn ? "refused, though the group database has the account in the group"
                    : "let in, though the group database does not have the account in the group");
  }
}

}  // namespace
}  // namespace tesk::testing
