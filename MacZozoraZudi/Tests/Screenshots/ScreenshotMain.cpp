// The screenshot tests run in a real X window: a private Xvfb, scale 1, the software scene graph
// and a private fontconfig that knows only the Noto fonts, so every machine draws the same pixels.
// TESK_LAYOUT_SCALE=2 runs the window at scale 2 instead (for the layout inspection).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "App/QmlHarness.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Gui.so\nleak:libQt6Quick.so\nleak:libQt6Qml.so\nleak:libfontconfig.so\n"
         "leak:libxcb\nleak:libX11\n";
}

namespace {

pid_t startXvfb(const std::string& display) {
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    std::freopen("/dev/null", "w", stderr);
    execlp("Xvfb", "Xvfb", display.c_str(), "-screen", "0", "1024x1024x24", "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Ready once its socket exists.
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  for (int i = 0; i < 100; ++i) {
    if (std::filesystem::exists(socket)) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (access("/usr/bin/Xvfb", X_OK) != 0) {
    std::fprintf(stderr, "screenshot tests need Xvfb (package xvfb)\n");
    return 1;
  }
  // A display number of our own, from the process id, so parallel runs do not meet.
  const std::string display = ":" + std::to_string(200 + getpid() % 500);
  const pid_t xvfb = startXvfb(display);

  QTemporaryDir fonts;
  QFile config(QDir(fonts.path()).filePath("fonts.conf"));
  config.open(QIODevice::WriteOnly);
  config.write(
      QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n"
                     "<fontconfig>\n"
                     "  <dir>/usr/share/fonts/opentype/noto</dir>\n"
                     "  <dir>/usr/share/fonts/truetype/noto</dir>\n"
                     "  <cachedir>%1/cache</cachedir>\n"
                     "</fontconfig>\n")
          .arg(fonts.path())
          .toUtf8());
  config.close();

  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  const char* scale = std::getenv("TESK_LAYOUT_SCALE");
  setenv("QT_SCALE_FACTOR", scale != nullptr && *scale != '\0' ? scale : "1", 1);
  setenv("QT_AUTO_SCREEN_SCALE_FACTOR", "0", 1);
  setenv("QT_ENABLE_HIGHDPI_SCALING", "0", 1);
  setenv("FONTCONFIG_FILE", config.fileName().toLocal8Bit().constData(), 1);
  QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
  tesk::testing::installQmlWarningCatcher();
  int status = 1;
  {
    QGuiApplication app(argc, argv);
    status = RUN_ALL_TESTS();
  }
  kill(-xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return status;
}
