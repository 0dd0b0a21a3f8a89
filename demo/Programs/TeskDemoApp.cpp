// TeskDemoApp: the desktop application as scripts/run's demo runs it, built from the same
// application library as BrennVPNZozoraZudi with the demo's settings in place of the compiled-in
// ones: the demo membership API and its certificate authority, the test-mode tunnel service's
// socket, an installer that only checks that service, and interface kinds from the launcher's
// sysfs view.
//
//   TeskDemoApp --api-env FILE --socket PATH --sysfs DIR [--virtual-display yes] [--drive DIR]
//   TeskDemoApp --check-service PATH      exit 0 when the tunnel service answers hello there
//
// FILE is the demo API's api.env (DEMO_API_URL, DEMO_API_CA). With a virtual display there is no
// window manager, so the window stays in the foreground instead of following activation. With
// --drive the window is driven through DemoDrive's steps (the account from the file named by
// DEMO_ACCOUNT_ENV, the ping target from DEMO_PING_TARGET), screenshots go to DIR, and the exit
// status is 0 only when every step held. The application's log goes to standard error, which the
// launcher keeps in a file.
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QTimer>
#include <cstdlib>

#include "TeskDemo/app/DemoDrive.hpp"
#include "TeskDemo/app/DemoServiceInstaller.hpp"
#include "TeskMac/app/AppEnvironment.hpp"
#include "TeskMac/app/TeskVPNMacApp.hpp"
#include "TeskMac/system/MacAppIdentity.hpp"
#include "TeskPlatform/network/NetlinkPathMonitor.hpp"
#include "TeskSupport/Log.hpp"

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
  // "--check-service PATH": whether the tunnel service answers there (exit 0) or not (1).
  if (argc == 3 && std::string(argv[1]) == "--check-service") {
    return tesk::demo::DemoServiceInstaller::serviceAnswers(argv[2]) ? 0 : 1;
  }
  tesk::setLogDestination(tesk::LogDestination::standardError);
  std::map<std::string, std::string> args;
  if (argc % 2 != 1) return usage();
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  for (const char* key : {"--api-env", "--socket", "--sysfs"}) {
    if (!args.contains(key)) return usage();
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
  if (args.contains("--drive")) {
    // Driven: once the window shows, run the steps and quit with their outcome.
    auto account =
        readPairs(std::getenv("DEMO_ACCOUNT_ENV") ? std::getenv("DEMO_ACCOUNT_ENV") : "");
    const char* target = std::getenv("DEMO_PING_TARGET");
    tesk::demo::DemoDrive::Settings settings{account["DEMO_USERNAME"], account["DEMO_PASSWORD"],
                                             QString::fromStdString(args["--drive"]),
                                             QString::fromLatin1(target ? target : "10.213.1.1")};
    if (settings.username.empty() || settings.password.empty()) {
      std::cerr << "TeskDemoApp: --drive needs DEMO_ACCOUNT_ENV naming the demo account\n";
      return 2;
    }
    environment.onFirstFrame = [settings] {
      static bool started = false;  // one drive, however often the first frame is reported
      if (started) return;
      started = true;
      QQuickWindow* main = nullptr;
      for (QWindow* window : QGuiApplication::topLevelWindows()) {
        auto* quick = qobject_cast<QQuickWindow*>(window);
        if (quick && quick->objectName() == QStringLiteral("mainWindow")) main = quick;
      }
      if (main == nullptr) {
        std::cerr << "TeskDemoApp: no main window to drive\n";
        QCoreApplication::exit(1);
        return;
      }
      // Lives until the event loop has ended (its steps run from it), then goes before the
      // window it drives.
      auto* drive = new tesk::demo::DemoDrive(main, settings,
                                              [](int status) { QCoreApplication::exit(status); });
      QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                       [drive] { delete drive; });
      drive->start();
    };
  }
  return tesk::TeskVPNMacApp::run(std::move(environment));
}
