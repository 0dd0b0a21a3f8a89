// TeskDemoApp: the desktop application as scripts/run's demo runs it, built from the same
// application library as BrennVPNZozoraZudi with the demo's settings in place of the compiled-in
// ones: the demo membership API and its certificate authority, the test-mode tunnel service's
// socket, an installer that only checks that service, and interface kinds from the launcher's
// sysfs view.
//
//   TeskDemoApp --api-env FILE --socket PATH --sysfs DIR [--virtual-display yes] [--drive DIR]
//
// FILE is the demo API's api.env (DEMO_API_URL, DEMO_API_CA). With a virtual display there is no
// window manager, so the window stays in the foreground instead of following activation.
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "TeskDemo/app/DemoServiceInstaller.hpp"
#include "TeskMac/app/AppEnvironment.hpp"
#include "TeskMac/app/TeskVPNMacApp.hpp"
#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"

namespace {

int usage() {
  std::cerr << "usage: TeskDemoApp --api-env FILE --socket PATH --sysfs DIR "
               "[--virtual-display yes]\n";
  return 2;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<std::string, std::string> readPairs(const std::string& path) {
  std::map<std::string, std::string> pairs;
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    const auto eq = line.find('=');
    if (eq != std::string::npos && eq > 0) pairs[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  if (argc % 2 != 1) return usage();
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* key : {"--api-env", "--socket", "--sysfs"}) {
    if (!args.contains(key)) return usage();
  }
  if (args.contains("--drive")) {
    // The no-display run drives the window through the UI drive test's steps, which this build
    // does not hold yet.
    std::cerr << "TeskDemoApp: the UI drive is not part of this build\n";
    return 3;
  }
  auto api = readPairs(args["--api-env"]);
  const std::string caPEM = readFile(api["DEMO_API_CA"]);
  if (api["DEMO_API_URL"].empty() || caPEM.empty()) {
    std::cerr << "TeskDemoApp: " << args["--api-env"] << " names no API or no CA\n";
    return 1;
  }

  tesk::AppEnvironment environment = tesk::AppEnvironment::compiledIn();
  environment.apiBaseURL = api["DEMO_API_URL"];
  environment.apiCertificateAuthority = caPEM;
  environment.tunnelSocket = args["--socket"];
  environment.installer = std::make_shared<tesk::demo::DemoServiceInstaller>(args["--socket"]);
  environment.identity = tesk::MacAppIdentity::current();
  environment.requiredFolder = environment.identity.installFolder;
  environment.pathMonitors = tesk::platform::NetlinkPathMonitor::factory(args["--sysfs"]);
  environment.followApplicationState = args["--virtual-display"] != "yes";
  return tesk::TeskVPNMacApp::run(std::move(environment));
}
