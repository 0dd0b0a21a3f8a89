// Runs the front end's tests inside one QGuiApplication: offscreen, software scene graph.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "App/QmlHarness.hpp"

// Qt keeps some scene-graph, raster-engine and font caches in process-wide storage that it never
// frees at exit; these are Qt's own allocations, not leaks of the application's objects.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Gui.so\nleak:libQt6Quick.so\nleak:libQt6Qml.so\nleak:libfontconfig.so\n";
}

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  tesk::testing::installQmlWarningCatcher();
  // A test that runs the whole application in a child of this executable makes its own.
  if (qEnvironmentVariableIsSet(tesk::testing::kWithoutApplication)) return RUN_ALL_TESTS();
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
