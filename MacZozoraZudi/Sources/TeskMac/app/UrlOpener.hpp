#pragma once
// Opens the service's official pages in the default browser, and nothing else.

#include <QUrl>
#include <functional>

namespace tesk {

// The screens name a page, never an address: only OfficialLinks can be opened.
class UrlOpener {
 public:
  enum class Page { support, signup };
  // `open` hands an address to the browser; the default is QDesktopServices.
  explicit UrlOpener(std::function<void(const QUrl&)> open = {});

  void open(Page page) const;
  static QUrl address(Page page);

 private:
  std::function<void(const QUrl&)> open_;
};

}  // namespace tesk
