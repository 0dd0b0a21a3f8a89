#include "TeskMac/app/TeskVPNMacApp.hpp"

#include <QGuiApplication>
#include <QQuickWindow>

#include "TeskMac/app/MacComposition.hpp"
#include "TeskMac/app/MacTerminationDelegate.hpp"
#include "TeskMac/app/MacWindow.hpp"
#include "TeskMac/app/QtRuntime.hpp"
#include "TeskMac/app/SingleInstance.hpp"
#include "TeskMac/system/MacTerminationBridge.hpp"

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
  if (!instance.acquire()) return 0;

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
