// The demo app's service "installer": it installs nothing and only checks that the tunnel
// service the launcher started answers on its socket.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TeskPlatform/install/SystemExtensionInstaller.hpp"

namespace tesk::demo {

// Activation says hello to the service at `socket` (on a thread of its own, at most 5 s) and
// finishes as completed when it answers, or fails with code 4 (no such service) when it does
// not. Deactivation removes nothing and fails with code 4 as well: the demo installed nothing.
// The delegate is called on the Qt GUI thread (the application's main executor runs there),
// always after activate()/deactivate() returned. Destruction waits for checks in flight.
class DemoServiceInstaller final : public platform::SystemExtensionInstaller {
 public:
  explicit DemoServiceInstaller(std::string socket);
  ~DemoServiceInstaller() override;

  std::shared_ptr<platform::SystemExtensionRequest> activate(
      std::string identifier,
      std::shared_ptr<platform::SystemExtensionRequestDelegate> delegate) override;
  std::shared_ptr<platform::SystemExtensionRequest> deactivate(
      std::string identifier,
      std::shared_ptr<platform::SystemExtensionRequestDelegate> delegate) override;

  // Whether the service at `socket` answers hello within 5 s (blocking).
  static bool serviceAnswers(const std::string& socket);

 private:
  std::string socket_;
  std::mutex mutex_;
  std::vector<std::thread> checks_;
};

}  // namespace tesk::demo
