#include "TeskMac/app/TeskVPNMacApp.hpp"

#include <cstdio>
#include <string>

#include <QGuiApplication>
#include <QQuickWindow>

#include "TeskMac/app/MacComposition.hpp"
#include "TeskMac/app/MacTerminationDelegate.hpp"
#include "TeskMac/app/MacWindow.hpp"
#include "TeskMac/app/QtRuntime.hpp"
#include "TeskMac/app/SingleInstance.hpp"
#include "TeskMac/system/MacTerminationBridge.hpp"
#include "TeskSupport/Log.hpp"

namespace tesk {

int TeskVPNMacApp::run(AppEnvironment environment) {
  // Qt gets a fixed argument list: the application takes no command-line arguments.
  static int argc = 1;
  static char name[] = "BrennVPNZozoraZudi";
  static char* argv[] = {name, nullptr};
  QGuiApplication application(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("BrennVPNZozoraZudi"));
  QGuiApplication::setDesktopFileName(QStringLiteral("brenn.teskvpn.macos.zozorazudi"));

  SingleInstance instance(environment.instanceFolder);
  switch (instance.acquire()) {
    case SingleInstance::Outcome::acquired:
      break;
    case SingleInstance::Outcome::alreadyRunning:
      return 0;
    case SingleInstance::Outcome::failed: {
      // Without a lock of its own a second window could drive the same tunnel: refuse, and say why.
      const std::string reason = instance.failureReason().toStdString();
      Log("TeskVPN", "tunnel-lifecycle").error("Not started: single-instance lock: ", reason);
      std::fprintf(stderr, "BrennVPNZozoraZudi: not started, no safe single-instance lock: %s\n",
                   reason.c_str());
      return 1;
    }
  }

  applyMacAppearance();
  QtRuntime runtime;
  int status = 0;
  {
    MacTerminationDelegate* quitter = nullptr;
    auto parts = buildMacParts(environment, runtime.executor(), [&quitter] {
      if (quitter) quitter->requestQuit();
    });
    const auto stopOwned = parts.stopOwned;
    MacOVView view(runtime.executor(), std::move(parts));
    MacTerminationDelegate terminator(runtime.executor(), stopOwned,
                                      [] { QCoreApplication::exit(0); });
    quitter = &terminator;
    terminator.watchSignals(runtime.worker());
    if (environment.followApplicationState) {
      QObject::connect(&application, &QGuiApplication::applicationStateChanged, &view,
                       [&view](Qt::ApplicationState state) {
                         view.setForeground(state == Qt::ApplicationActive);
                       });
    }
    MacWindow window(view, terminator);
    if (!window.window()) return 1;
    QObject::connect(&instance, &SingleInstance::raiseRequested, &window, &MacWindow::raise);
    if (environment.onFirstFrame) {
      auto once = std::make_shared<QMetaObject::Connection>();
      *once = QObject::connect(window.window(), &QQuickWindow::frameSwapped, &window,
                               [once, report = environment.onFirstFrame] {
                                 QObject::disconnect(*once);
                                 report();
                               });
    }
    status = QGuiApplication::exec();
    terminator.stopWatchingSignals();
    // Coroutines still queued or waiting refer to the view's objects: drop them first.
    runtime.shutdown();
    // The installed cleanup keeps the model (and its sockets) alive; it has done its work and
    // must not outlive the worker's io_context in a static.
    MacTerminationBridge::cleanup = nullptr;
    MacTerminationBridge::cleanupRefused = nullptr;
  }
  return status;
}

}  // namespace tesk
