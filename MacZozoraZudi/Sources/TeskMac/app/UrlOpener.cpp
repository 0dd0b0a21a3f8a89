/*
 * Maps a page to its OfficialLinks address and passes it on only when it parses strictly as an
 * https URL.
 */
#include "TeskMac/app/UrlOpener.hpp"

#include <QDesktopServices>

#include "TeskCore/membership/OfficialLinks.hpp"

namespace tesk {

UrlOpener::UrlOpener(std::function<void(const QUrl&)> open) : open_(std::move(open)) {
  // An empty function falls back to the system browser through QDesktopServices.
  if (!open_) open_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
}

QUrl UrlOpener::address(Page page) {
  const auto& text = page == Page::support ? OfficialLinks::support() : OfficialLinks::signup();
  return QUrl(QString::fromStdString(text), QUrl::StrictMode);
}

void UrlOpener::open(Page page) const {
  const QUrl url = address(page);
  if (url.isValid() && url.scheme() == QLatin1String("https")) open_(url);
}

}  // namespace tesk
