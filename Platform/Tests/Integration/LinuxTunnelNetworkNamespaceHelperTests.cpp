// The packet filter's helper process on the real kernel: it holds nftables for the service,
// ends with the process that asked, and fails a transaction it cannot finish with its reason.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "LinuxTunnelNetworkNamespaceFixture.hpp"
#include "TeskPlatform/tunnel/LeakBlockingPolicy.hpp"
#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"
#include "TeskPlatform/tunnel/NftablesTransaction.hpp"

namespace tesk::platform {
namespace {

using namespace std::chrono_literals;

// The service runs for the tunnel's whole life but needs libnftables only for a transaction: the
// filter leaves it (and the libraries it pulls in) to its helper process, whatever the outcome.
TEST_F(TunnelNetworkNamespaceTest, TheFilterUnloadsNftablesAfterEveryTransaction) {
  const auto nftablesMapped = [] {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("libnftables") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_FALSE(nftablesMapped()) << "something else in this test loaded libnftables";
  EXPECT_EQ(inside([&]() -> std::string {
              NftablesPacketFilter filter;
              std::string result;
              filter.install(LeakBlockingPolicy::make(plan(true), 7));
              if (nftablesMapped()) result += "mapped after install; ";
              if (!filter.remove()) result += "table not there to remove; ";
              if (filter.remove()) result += "table removed twice; ";
              if (nftablesMapped()) result += "mapped after remove; ";
              return result;
            }),
            "");
}

bool writeAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The process that asks, in a forked child, as the service does: enters the namespace at
// `insidePath`, starts `helper` there with `end` as its standard input and output, says the
// helper's pid on `report`, hands it `request` over `own` (then its end too, with `endRequest`)
// and says the pid again. Alive, it takes the answer, reaps the helper, says the answer's error
// and waits to be killed. Exits 2 when the namespace cannot be entered, 4 to 9 at a failed step.
[[noreturn]] void runAsker(const std::string& insidePath, const fs::path& helper, int own, int end,
                           int report, const std::string& request, bool endRequest) {
  const int fd = ::open(insidePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(2);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(end, STDIN_FILENO);
    ::dup2(end, STDOUT_FILENO);
    ::execl(helper.c_str(), helper.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(end);
  if (child < 0 || ::write(report, &child, sizeof child) != sizeof child) ::_exit(4);
  if (!writeAll(own, request)) ::_exit(5);
  if (endRequest) ::shutdown(own, SHUT_WR);
  if (::write(report, &child, sizeof child) != sizeof child) ::_exit(6);
  NftablesTransaction::Answer answer;
  if (::read(own, &answer, sizeof answer) != sizeof answer) ::_exit(7);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) ::_exit(8);
  if (::write(report, &answer.error, sizeof answer.error) != sizeof answer.error) ::_exit(9);
  for (;;) ::pause();
}

// A firewall helper outlives no service. The helper takes an install request and is held
// stopped; then the process that asked is killed, as the service would be, and the helper goes
// on: it must end without installing anything, since the restore after the kill may already have
// looked for our table. The same helper let go with the asking process alive installs the table
// (the control that the request itself was sound).
TEST_F(TunnelNetworkNamespaceTest, TheHelperEndsWithTheProcessThatAskedAndInstallsNothingAfterIt) {
  const fs::path helper = NftablesPacketFilter::defaultHelper();
  ASSERT_NE(helper, fs::path("/proc/self/exe")) << "no helper executable beside the tests";
  const std::string request = std::string(NftablesTransaction::installVerb) + "\n" +
                              LeakBlockingPolicy::make(plan(true), 7).script();
  const std::string insidePath = "/run/netns/" + namespaces_->inside();
  // Orphans of the killed asker come back to this process, which reaps them itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool killAsker : {false, true}) {
    SCOPED_TRACE(killAsker ? "asker killed" : "asker alive (control)");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    if (asker == 0) {
      // The asker hands over the whole request and its end, on a socket no one else holds.
      int ends[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) ::_exit(3);
      runAsker(insidePath, helper, ends[0], ends[1], report[1], request, true);
    }
    ::close(report[1]);
    pid_t helperPid = -1;
    ASSERT_EQ(::read(report[0], &helperPid, sizeof helperPid),
              static_cast<ssize_t>(sizeof helperPid));
    ASSERT_EQ(::kill(helperPid, SIGSTOP), 0);
    // Its end is waited on through this handle, readable once it has exited.
    // (Debian 12's <sys/pidfd.h> declares pidfd_open without C linkage: the system call itself.)
    const int helperHandle = static_cast<int>(::syscall(SYS_pidfd_open, helperPid, 0));
    ASSERT_GE(helperHandle, 0) << std::strerror(errno);
    pid_t again = -1;
    ASSERT_EQ(::read(report[0], &again, sizeof again), static_cast<ssize_t>(sizeof again))
        << "the asker did not hand over its request";
    int status = 0;
    if (killAsker) {
      ASSERT_EQ(::kill(asker, SIGKILL), 0);
      ASSERT_EQ(::waitpid(asker, &status, 0), asker);
      ASSERT_EQ(::kill(helperPid, SIGCONT), 0);
      // The orphaned helper is this process's now: it ends, answering nobody or killed.
      pollfd end{helperHandle, POLLIN, 0};
      ASSERT_EQ(::poll(&end, 1, 20000), 1) << "the helper did not end within 20 s";
      ASSERT_EQ(::waitpid(helperPid, &status, 0), helperPid);
    } else {
      ASSERT_EQ(::kill(helperPid, SIGCONT), 0);
      pollfd done{report[0], POLLIN, 0};
      ASSERT_EQ(::poll(&done, 1, 20000), 1) << "the helper gave no answer within 20 s";
      int error = -1;
      ASSERT_EQ(::read(report[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
      EXPECT_EQ(error, 0) << std::strerror(error);
      ::kill(asker, SIGKILL);
      ::waitpid(asker, &status, 0);
    }
    ::close(report[0]);
    ::close(helperHandle);
    const std::string tables =
        TunnelTestNamespaces::output("ip netns exec " + namespaces_->inside() + " nft list tables");
    EXPECT_EQ(tables.find("teskvpn") != std::string::npos, !killAsker) << tables;
    TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                              " nft delete table inet teskvpn");
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The helper dies with the process that asked also while it is still taking its request, and
// whether or not anyone else has that process's end of the socket open (a child the service
// forked that has not yet exec'd holds it): then no hang-up ever reaches the helper, and only
// the asker's death can stop it. The asker hands over a request of four socket buffers but its
// last line; once the whole of it but one buffer has been taken, the helper is reading, well
// past its start. Then the asker is killed, and this process, which has kept a copy of the
// asker's end, sends the last line and its end, as the service would have: the helper must not
// be there to take it. With the asker alive (the control), the same request installs the table.
TEST_F(TunnelNetworkNamespaceTest, AHelperTakingItsRequestDiesWithTheProcessThatAsked) {
  const fs::path helper = NftablesPacketFilter::defaultHelper();
  ASSERT_NE(helper, fs::path("/proc/self/exe")) << "no helper executable beside the tests";
  // Comment lines make the request four times the socket's send buffer; nftables passes over
  // them.
  int sendBuffer = 0;
  {
    int probe[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, probe), 0);
    socklen_t length = sizeof sendBuffer;
    ASSERT_EQ(::getsockopt(probe[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, &length), 0);
    ::close(probe[0]);
    ::close(probe[1]);
  }
  std::string request = std::string(NftablesTransaction::installVerb) + "\n" +
                        LeakBlockingPolicy::make(plan(true), 7).script();
  const std::string padding = "# " + std::string(77, '-') + "\n";
  while (request.size() < 4u * static_cast<std::size_t>(sendBuffer)) request += padding;
  const std::string lastLine = "# the end of the request\n";
  const std::string insidePath = "/run/netns/" + namespaces_->inside();
  // Orphans of the killed asker come back to this process, which reaps them itself.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  for (const bool killAsker : {false, true}) {
    SCOPED_TRACE(killAsker ? "asker killed" : "asker alive (control)");
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const pid_t asker = ::fork();
    ASSERT_GE(asker, 0);
    // The asker hands over the request but its last line, and not its end.
    if (asker == 0) runAsker(insidePath, helper, ends[0], ends[1], report[1], request, false);
    ::close(report[1]);
    ::close(ends[1]);
    pid_t helperPid = -1;
    ASSERT_EQ(::read(report[0], &helperPid, sizeof helperPid),
              static_cast<ssize_t>(sizeof helperPid));
    // Its end is waited on through this handle, readable once it has exited.
    const int helperHandle = static_cast<int>(::syscall(SYS_pidfd_open, helperPid, 0));
    ASSERT_GE(helperHandle, 0) << std::strerror(errno);
    pid_t again = -1;
    ASSERT_EQ(::read(report[0], &again, sizeof again), static_cast<ssize_t>(sizeof again))
        << "the asker did not hand over its request";
    int status = 0;
    if (killAsker) {
      ASSERT_EQ(::kill(asker, SIGKILL), 0);
      ASSERT_EQ(::waitpid(asker, &status, 0), asker);
    }
    // The rest of the request, and its end, from the copy of the asker's end kept here.
    (void)!::send(ends[0], lastLine.data(), lastLine.size(), MSG_NOSIGNAL);
    ::shutdown(ends[0], SHUT_WR);
    if (killAsker) {
      pollfd end{helperHandle, POLLIN, 0};
      ASSERT_EQ(::poll(&end, 1, 120000), 1) << "the helper did not end within 120 s";
      ASSERT_EQ(::waitpid(helperPid, &status, 0), helperPid);
    } else {
      pollfd done{report[0], POLLIN, 0};
      ASSERT_EQ(::poll(&done, 1, 120000), 1) << "the helper gave no answer within 120 s";
      int error = -1;
      ASSERT_EQ(::read(report[0], &error, sizeof error), static_cast<ssize_t>(sizeof error));
      EXPECT_EQ(error, 0) << std::strerror(error);
      ::kill(asker, SIGKILL);
      ::waitpid(asker, &status, 0);
    }
    ::close(ends[0]);
    ::close(report[0]);
    ::close(helperHandle);
    const std::string tables =
        TunnelTestNamespaces::output("ip netns exec " + namespaces_->inside() + " nft list tables");
    EXPECT_EQ(tables.find("teskvpn") != std::string::npos, !killAsker)
        << (killAsker ? "the helper outlived the process that asked and installed our table "
                        "after it was killed: "
                      : "the request installed nothing for a live asker: ")
        << tables;
    TunnelTestNamespaces::run("ip netns exec " + namespaces_->inside() +
                              " nft delete table inet teskvpn");
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The helper knows nothing of the service's environment (systemd's NOTIFY_SOCKET and LISTEN_*
// above all) and writes to no standard error of the service's. The helper here records its own
// start and answers success; this process's environment is the positive control.
TEST_F(TunnelNetworkNamespaceTest, TheHelperStartsWithAnEmptyEnvironmentAndNoStandardErrorOfOurs) {
  const fs::path helper = root_ / "records.sh";
  std::ofstream(helper) << "#!/bin/sh\n"
                        << "/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > " << root_ / "environ"
                        << "\n/usr/bin/readlink /proc/$$/fd/2 > " << root_ / "stderr"
                        << "\nexec /usr/bin/head -c 8 /dev/zero\n";
  fs::permissions(helper, fs::perms::owner_all);
  ASSERT_EQ(::setenv("NOTIFY_SOCKET", "/run/systemd/notify", 1), 0);
  ASSERT_EQ(::setenv("LISTEN_FDS", "1", 1), 0);
  std::string problems;
  try {
    NftablesPacketFilter(helper).install(LeakBlockingPolicy::make(plan(true), 7));
  } catch (const std::system_error& error) {
    problems = error.what();
  }
  ASSERT_NE(std::getenv("NOTIFY_SOCKET"), nullptr);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("LISTEN_FDS");
  EXPECT_EQ(problems, "");
  ASSERT_TRUE(fs::exists(root_ / "environ")) << "the helper did not run";
  std::ifstream environment(root_ / "environ");
  std::stringstream variables;
  variables << environment.rdbuf();
  EXPECT_EQ(variables.str(), "");
  std::ifstream standardError(root_ / "stderr");
  std::string target;
  std::getline(standardError, target);
  EXPECT_EQ(target, "/dev/null");
}

// The time-out bounds the whole transaction: a helper that takes its request a little at a time
// cannot stretch it by taking a little more before each send would time out. (A policy with
// very many excluded prefixes makes a request of some megabytes, far beyond the socket's
// buffer; the helper takes 128 KiB, more than one of the socket's buffers, every 0.5 s, so a
// transaction bounded per send would last some 12 s.)
TEST_F(TunnelNetworkNamespaceTest, TheTimeOutCoversTakingTheRequestAndAnsweringIt) {
  const fs::path helper = root_ / "reads-slowly.sh";
  std::ofstream(helper) << "#!/bin/sh\n"
                        << "while :; do /usr/bin/head -c 131072 >/dev/null; /usr/bin/sleep 0.5; "
                           "done\n";
  fs::permissions(helper, fs::perms::owner_all);
  LeakBlockingPolicy policy = LeakBlockingPolicy::make(plan(false), 7);
  for (int i = 0; i < 120000; ++i) {
    policy.excluded.push_back({"10." + std::to_string(i >> 16 & 255) + "." +
                                   std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255),
                               32});
  }
  ASSERT_GT(policy.script().size(), 3u * 1024 * 1024);
  NftablesPacketFilter filter(helper);
  filter.setTransactionTimeout(1000ms);
  auto outcome = std::async(std::launch::async, [&]() -> std::string {
    try {
      filter.install(policy);
      return "installed";
    } catch (const std::system_error& error) {
      return error.what();
    }
  });
  ASSERT_EQ(outcome.wait_for(6s), std::future_status::ready)
      << "the transaction was still running 6 s after it started, with a time-out of 1 s";
  EXPECT_NE(outcome.get().find("gave no answer within 1000 ms and was killed"), std::string::npos);
}

// A connect starts the leak blocking's transaction process ahead of its apply. That process must
// hold none of the service's descriptors while it waits, must run the apply's transaction when
// it comes, and must be gone (reaped, not a zombie) once the transaction ran or was given up;
// one killed from outside while it waits must not fail the apply.
TEST_F(TunnelNetworkNamespaceTest, APreparedTransactionProcessRunsTheNextTransactionOrGoes) {
  struct Case {
    const char* name;
    bool killWhileWaiting;
    bool release;  // given up instead of installing
  };
  const Case cases[] = {
      {"taken by the install", false, false},
      {"killed while it waits", true, false},
      {"given up", false, true},
  };
  const LeakBlockingPolicy policy = LeakBlockingPolicy::make(plan(true), 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inside([&]() -> std::string {
                std::string problems;
                // One of the service's descriptors: its peer must see the end of the stream
                // once the service closes it, even while the child waits.
                int ours[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ours) != 0) {
                  return "no socket pair";
                }
                NftablesPacketFilter filter;
                filter.prepare();
                const auto child = filter.preparedChild();
                if (!child) return "nothing prepared";
                ::close(ours[0]);
                pollfd peer{ours[1], POLLIN, 0};
                char byte;
                if (::poll(&peer, 1, 5000) != 1 || ::read(ours[1], &byte, 1) != 0) {
                  problems += "the child holds our descriptor; ";
                }
                ::close(ours[1]);

                if (c.killWhileWaiting) {
                  ::kill(*child, SIGKILL);
                  siginfo_t info{};
                  ::waitid(P_PID, static_cast<id_t>(*child), &info, WEXITED | WNOWAIT);
                }
                if (c.release) {
                  filter.releasePrepared();
                  if (filter.remove()) problems += "a table without an install; ";
                } else {
                  filter.install(policy);
                  if (!TunnelTestNamespaces::run("nft list table inet teskvpn")) {
                    problems += "no table after the install; ";
                  }
                  if (!filter.remove()) problems += "table not there to remove; ";
                }
                if (filter.preparedChild()) problems += "still prepared; ";
                if (::kill(*child, 0) == 0 || errno != ESRCH) problems += "child not reaped; ";
                return problems;
              }),
              "");
  }
}

// A transaction process that hangs, or ends without an answer, fails the transaction within the
// time-out with a reason that says what became of it, and is gone afterwards. The healthy
// helper through the same filter is the control: it answers and installs. Only the hanging one
// waits out a short time-out (3 s); the others get a patience, since a real transaction took
// longer than 3 s on a busy machine.
TEST_F(TunnelNetworkNamespaceTest, AStuckOrLostTransactionProcessFailsTheTransactionWithItsReason) {
  const fs::path hangs = root_ / "hangs.sh";
  const fs::path dies = root_ / "dies.sh";
  std::ofstream(hangs) << "#!/bin/sh\nexec sleep 600\n";
  std::ofstream(dies) << "#!/bin/sh\nexit 3\n";
  fs::permissions(hangs, fs::perms::owner_all);
  fs::permissions(dies, fs::perms::owner_all);
  struct Case {
    const char* name;
    fs::path executable;
    int error;  // 0: installed
    const char* reason;
    std::chrono::milliseconds timeout;
  };
  const Case cases[] = {
      {"hangs", hangs, ETIMEDOUT, "gave no answer within 3000 ms and was killed", 3000ms},
      {"ends without an answer", dies, ECHILD, "exited with status 3 without an answer", 60000ms},
      {"the helper (control)", "/proc/self/exe", 0, "", 60000ms},
  };
  const LeakBlockingPolicy policy = LeakBlockingPolicy::make(plan(true), 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inside([&]() -> std::string {
                NftablesPacketFilter filter(c.executable);
                filter.setTransactionTimeout(c.timeout);
                filter.prepare();
                const auto child = filter.preparedChild();
                if (!child) return "nothing prepared";
                std::string problems;
                try {
                  filter.install(policy);
                  if (c.error) problems += "installed; ";
                  if (!filter.remove()) problems += "table not there to remove; ";
                } catch (const std::system_error& error) {
                  if (error.code().value() != c.error) {
                    problems += "errno " + std::to_string(error.code().value()) + "; ";
                  }
                  if (std::string(error.what()).find(c.reason) == std::string::npos) {
                    problems += std::string("reason: ") + error.what() + "; ";
                  }
                }
                if (::kill(*child, 0) == 0 || errno != ESRCH) problems += "child not reaped; ";
                return problems;
              }),
              "");
  }
}

}  // namespace
}  // namespace tesk::platform
