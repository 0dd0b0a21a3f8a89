#pragma once
// The window driven like a member would (log in, connect, disconnect, log out) over the real
// model, coordinator and tunnel client against the simulated tunnel service; the member service
// is the test's own.

#include <functional>
#include <memory>

#include "App/AppFixture.hpp"
#include "TeskMac/system/MacOVTunnelClient.hpp"
#include "Testing/SimulatedTunnelService.hpp"

namespace tesk::testing {

class DriveFixture : public AppFixture {
 protected:
  // Builds the simulated tunnel service, the tunnel client and the coordinator on a wired network.
  void SetUp() override;

  // Spins the window while virtual time moves on in small steps.
  void runUntil(const std::function<bool()>& done, const char* what);
  // Clicks the field and types `text` into it key by key.
  void type(const char* field, const char* text);
  // Opens the window and drives it through login as `username`, connect, disconnect and logout
  // with its own controls, checking what each screen shows on the way. Fails the test (fatally)
  // at the first step that does not hold.
  void logInConnectDisconnectLogOut(const char* username, const char* password);

  std::shared_ptr<SimulatedTunnelService> simulated;
  std::shared_ptr<MacOVTunnelClient> tunnel;
};

}  // namespace tesk::testing
