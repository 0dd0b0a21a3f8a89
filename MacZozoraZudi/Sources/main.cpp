// The desktop application: runs with the settings compiled into this build. It reads no
// command-line arguments and no environment of its own.
#include "TeskMac/app/TeskVPNMacApp.hpp"

int main() {
  return tesk::TeskVPNMacApp::run(tesk::AppEnvironment::compiledIn());
}
