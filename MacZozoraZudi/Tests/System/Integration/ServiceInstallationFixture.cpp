/*
 * Provides the installation tests' scaffolding: a scratch root folder that only root can set up, a
 * package laid out inside it, an installation environment that records each command line and
 * answers from statuses, and a fake application whose privileged step and hello share the admitted
 * flag. SetUp has to run before environment(), installPackage() or a FakeApplication are used,
 * since all of them build on root. activationEvents drives one activation request until its
 * delegate is told the end.
 */
#include "ServiceInstallationFixture.hpp"

#include <unistd.h>

#include <asio/post.hpp>

#include <fstream>
#include <memory>
#include <system_error>

#include "TeskSupport/Task.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/MissingPrerequisite.hpp"

namespace tesk::testing {

// lstat describes a link itself instead of what it points to; its result is not checked, so a
// missing path gives a zero-filled struct.
struct stat statOf(const std::filesystem::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  return info;
}

// Returns the whole file, or an empty string when it cannot be opened.
std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

FakeApplication::FakeApplication(asio::io_context& io, const std::filesystem::path& root,
                                 const std::filesystem::path& shipped) {
  env.executor = io.get_executor();
  env.layout.root = root;
  env.shippedExecutable = shipped;
  // Called on a thread of the installer's own, while the test's thread waits for the request.
  env.runPrivileged = [this](const std::vector<std::string>& command) {
    // Without a step, the privileged command admits the member, so the next hello answers.
    ran.push_back(command);
    if (step) return step(command);
    admitted = true;
    return 0;
  };
  // The session never holds the service's group, so access can only come from the privileged step.
  env.hasGroupAccess = [] { return false; };
  env.hello = [this]() -> Async<Hello> { co_return admitted ? Hello::answered : Hello::refused; };
  env.socketListening = [this] { return listening; };
}

void ServiceInstallationTest::SetUp() {
  if (::geteuid() != 0)
    TESK_PREREQUISITE_MISSING() << "needs root: installs root-owned files into a scratch root";
  std::string pattern = (std::filesystem::temp_directory_path() / "tesk-root-XXXXXX").string();
  // mkdtemp fills in the XXXXXX and creates the folder with mode 0700; the chmod to 0755 lets
  // other users search it.
  root = ::mkdtemp(pattern.data());
  ::chmod(root.c_str(), 0755);
  std::filesystem::create_directories(root / "opt/teskvpn");
  shipped = root / "opt/teskvpn/TeskVPNMacPacketTunnel";
  std::ofstream(shipped) << "#!/bin/sh\n# stand-in for the service executable\n";
  ::chmod(shipped.c_str(), 0755);
}

void ServiceInstallationTest::TearDown() {
  std::error_code ignored;
  if (!root.empty()) std::filesystem::remove_all(root, ignored);
}

ServiceInstallation::Environment ServiceInstallationTest::environment(bool systemd) {
  ServiceInstallation::Environment env;
  env.layout.root = root;
  // The argv is joined with single spaces, so {"/usr/bin/systemctl", "start",
  // "teskvpn-tunnel.socket"} matches kStartSocket; a line with no entry in statuses exits 0.
  env.run = [this](const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    commands.push_back(line);
    const auto status = statuses.find(line);
    return status == statuses.end() ? 0 : status->second;
  };
  env.systemdRunning = systemd;
  env.user = "tesk-test-user";
  env.uid = memberUid;
  env.note = [this](const std::string& line) { notes.push_back(line); };
  return env;
}

std::vector<std::string> ServiceInstallationTest::systemctlCommands() const {
  std::vector<std::string> result;
  for (const auto& c : commands)
    if (c.rfind("/usr/bin/systemctl", 0) == 0) result.push_back(c);
  return result;
}

std::filesystem::path ServiceInstallationTest::installPackage() {
  ServiceInstallLayout layout;
  layout.root = root;
  std::filesystem::create_directories(layout.executable().parent_path());
  std::filesystem::copy_file(shipped, layout.executable());
  ::chmod(layout.executable().c_str(), 0755);
  std::filesystem::create_directories(layout.packagedUnitFolder());
  for (const auto& [name, text] : ServiceInstallLayout::units())
    std::ofstream(layout.packagedUnitFolder() / name) << text;
  // Each folder from the unit folder up to, but not including, root is set to 0755, whatever the
  // umask left on the folders create_directories made.
  for (auto folder = layout.packagedUnitFolder(); folder != root; folder = folder.parent_path())
    ::chmod(folder.c_str(), 0755);
  ::chmod(layout.executable().parent_path().c_str(), 0755);
  return layout.executable();
}

std::vector<std::string> activationEvents(
    asio::io_context& io, const platform::ServiceSystemExtensionInstaller::Environment& env) {
  auto installer = platform::ServiceSystemExtensionInstaller::make(env);
  auto delegate = std::make_shared<RecordingDelegate>();
  installer->activate(ServiceInstallLayout::serviceIdentifier, delegate);
  // Yields to io until the delegate has been told the end of the request.
  runAsync(io, [&]() -> Async<void> {
    while (!delegate->done) co_await asio::post(asio::use_awaitable);
  });
  // What the installer still has under way (systemd's answers, when the hello completed the
  // activation first) ends before the loop that it reports to goes.
  io.restart();
  // restart() is needed because runAsync leaves io stopped; run() then returns once nothing is
  // left queued.
  io.run();
  return delegate->events;
}

}  // namespace tesk::testing
