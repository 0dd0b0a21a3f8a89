// Runs the application's activation of the tunnel service once, with the real installer (pkexec,
// the installed files, the process's groups, a hello on the socket), and prints its outcome:
// "completed", "after restart" or "failed CODE", and for a failure the member is told about in
// words, that text on the next line. The system test runs it as a member. It ends its loop as soon
// as the outcome is known, as an application that quits at once would, while what the activation
// started may still be under way.
//
//   ServiceActivationProbe INSTALL-FOLDER [ROOT]
//
// ROOT: the folder the installed files and the socket are looked for under ("/" unless given),
// for a service run in a folder of a test's own.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "TeskPlatform/install/ServiceDisabledFailure.hpp"
#include "TeskPlatform/install/ServiceNotRunningFailure.hpp"
#include "TeskPlatform/install/ServiceSystemExtensionInstaller.hpp"

namespace {

using namespace tesk::platform;

class PrintingDelegate final : public SystemExtensionRequestDelegate {
 public:
  explicit PrintingDelegate(asio::io_context& io) : io_(io) {}
  ReplacementAction actionForReplacing(const SystemExtensionRequest&, const ServiceBundleInfo&,
                                       const ServiceBundleInfo&) override {
    return ReplacementAction::replace;
  }
  void needsUserApproval(const SystemExtensionRequest&) override {}
  void didFinish(const SystemExtensionRequest&, SystemExtensionResult result) override {
    outcome = result == SystemExtensionResult::completed ? "completed" : "after restart";
    io_.stop();
  }
  void didFail(const SystemExtensionRequest&, const tesk::PlatformError& error) override {
    outcome = "failed " + std::to_string(error.code());
    if (error.code() == serviceDisabledCode)
      outcome += std::string("\n") + ServiceDisabledFailure::text;
    if (error.code() == serviceNotRunningCode)
      outcome += std::string("\n") + ServiceNotRunningFailure::text;
    io_.stop();
  }
  std::string outcome = "no answer";

 private:
  asio::io_context& io_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: ServiceActivationProbe INSTALL-FOLDER [ROOT]\n");
    return 2;
  }
  ServiceInstallLayout layout;
  if (argc == 3) layout.root = argv[2];
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto installer = ServiceSystemExtensionInstaller::make(io.get_executor(), argv[1], layout);
  auto delegate = std::make_shared<PrintingDelegate>(io);
  auto request = installer->activate(ServiceInstallLayout::serviceIdentifier, delegate);
  asio::steady_timer limit(io, std::chrono::seconds(60));
  limit.async_wait([&](std::error_code error) {
    if (!error) io.stop();
  });
  io.run();
  std::printf("%s\n", delegate->outcome.c_str());
  return delegate->outcome == "completed" || delegate->outcome == "after restart" ? 0 : 1;
}
