// Runs the front end's tests inside one QGuiApplication: offscreen, software scene graph.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include "App/QmlHarness.hpp"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  tesk::testing::installQmlWarningCatcher();
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
