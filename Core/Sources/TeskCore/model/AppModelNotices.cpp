// Notice pages: the first load after a login, next pages, refreshes.

#include <set>

#include "TeskCore/model/AppModel.hpp"
#include "TeskCore/model/AppModelText.hpp"
#include "TeskSupport/Cancellation.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk {

void AppModel::loadNoticesIfNeeded() {
  if (!account.value() || noticesLoadAttempted_) return;
  loadNotices(true);
}

// A refresh replaces the generation and cancels the running fetch so its result is dropped, then
// restarts at offset 0. A next-page load is ignored while a fetch runs, and otherwise continues at
// nextNoticeOffset_.
void AppModel::loadNotices(bool refresh) {
  noticesLoadAttempted_ = true;
  if (refresh) {
    noticeID_ = crypto::uuidString();
    noticeTask_.cancel();
    isLoadingNotices = false;
  }
  if (isLoadingNotices.value()) return;
  const std::int64_t offset = refresh ? 0 : nextNoticeOffset_;
  noticeID_ = crypto::uuidString();
  isLoadingNotices = true;
  noticeError = std::nullopt;
  noticeTask_ = startTask(runNoticeFetch(weak_from_this(), service_, offset, noticeID_, refresh));
}

// A result is applied only if its generation is still noticeID_. A refresh builds on an empty
// list, and a next page appends to the current one.
Async<void> AppModel::runNoticeFetch(std::weak_ptr<AppModel> weak,
                                     std::shared_ptr<AppService> service, std::int64_t offset,
                                     std::string generation, bool refresh) {
  std::optional<NoticePage> page;
  bool failed = false;
  try {
    page = co_await service->notices(offset);
  } catch (...) {
    failed = true;
  }
  const bool cancelled = co_await isCancelled();
  auto self = weak.lock();
  if (!self || cancelled || self->noticeID_ != generation) co_return;

  if (failed) {
    self->noticeError = std::string(model_text::noticeFailed);
    self->isLoadingNotices = false;
    self->noticeTask_ = {};
    co_return;
  }
  std::vector<Notice> list = refresh ? std::vector<Notice>{} : self->notices.value();
  std::set<std::string> known;
  for (const auto& notice : list) known.insert(notice.id);
  // Ids repeated inside one page are all kept: only ids loaded before count as repeats.
  for (const auto& notice : page->items) {
    if (!known.count(notice.id)) list.push_back(notice);
  }
  self->notices = std::move(list);
  // The offset advances by the page size; for example, offset 20 with 10 items gives 30. An empty
  // page ends paging even if the server reports more.
  self->nextNoticeOffset_ = offset + static_cast<std::int64_t>(page->items.size());
  self->hasMore = !page->items.empty() && page->hasMore;
  self->isLoadingNotices = false;
  self->noticeTask_ = {};
}

// Awaits a copy of the task handle, because a finished fetch clears noticeTask_.
Async<void> AppModel::refreshNotices() {
  loadNotices(true);
  auto task = noticeTask_;
  co_await task.join();
}

}  // namespace tesk
