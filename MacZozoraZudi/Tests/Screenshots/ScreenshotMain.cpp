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
#include <QStyleHints>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "App/QmlHarness.hpp"

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6Gui.so\nleak:libQt6Quick.so\nleak:libQt6Qml.so\nleak:libfontconfig.so\n"
         "leak:libxcb\nleak:libX11\n";
}

namespace {

// Starts Xvfb on a display number it finds free itself (another run's Xvfb may hold any given
// one), and returns its process and that display (":N"), once it takes connections; an empty
// display when it did not start.
std::pair<pid_t, std::string> startXvfb() {
  int ready[2];
  if (pipe(ready) != 0) return {-1, {}};
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    close(ready[0]);
    std::freopen("/dev/null", "w", stderr);
    const std::string fd = std::to_string(ready[1]);
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x1024x24", "-nolisten",
           "tcp", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ready[1]);
  // Xvfb writes the display's number and a newline once it listens; end of file if it failed.
  std::string number;
  char c = 0;
  while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
  close(ready[0]);
  return {child, number.empty() ? std::string() : ":" + number};
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (access("/usr/bin/Xvfb", X_OK) != 0) {
    std::fprintf(stderr, "screenshot tests need Xvfb (package xvfb)\n");
    return 1;
  }
  const auto [xvfb, display] = startXvfb();
  if (display.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    if (xvfb > 0) waitpid(xvfb, nullptr, 0);
    return 1;
  }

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
    // A text cursor that blinks would be caught lit or dark by chance: it stays lit.
    QGuiApplication::styleHints()->setCursorFlashTime(0);
    status = RUN_ALL_TESTS();
  }
  kill(-xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return status;
}
