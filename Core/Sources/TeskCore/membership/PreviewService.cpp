/*
 * Answers login and notices without any network. Each call first waits on the injected clock, then
 * returns canned data or a chosen failure. Notice pages are built as JSON and read back through
 * NoticePage::decode, so they meet the same rules as a real page.
 */
#include "TeskCore/membership/PreviewService.hpp"

#include <json/value.h>

#include "TeskCore/membership/NoticePage.hpp"
#include "TeskCore/membership/PreviewServerCatalog.hpp"
#include "TeskCore/membership/ServiceFailure.hpp"
#include "TeskSupport/Json.hpp"

namespace tesk {

namespace {

// Canned pages go through the same strict reader as a real page.
NoticePage cannedPage(std::int64_t offset) {
  Json::Value page(Json::objectValue);
  page["items"] = Json::Value(Json::arrayValue);
  page["hasMore"] = false;
  // Only offset 0 has an item, and every page says hasMore is false, so paging stops after one
  // request.
  if (offset == 0) {
    Json::Value notice(Json::objectValue);
    notice["id"] = "00000000000000000000000000000001";
    notice["title"] = "[미리보기] 테스크 VPN iOS 안내";
    notice["content"] =
        "이 공지는 화면 개발용 예시입니다. 실제 관리자 공지가 아닙니다.\n"
        "OV 엔진부터 준비하고 있습니다.";
    notice["publishedAt"] = "2026-10-20T00:00:00Z";
    page["items"].append(notice);
  }
  return NoticePage::decode(JsonWriter::write(page));
}

}  // namespace

Async<AccountSession> PreviewService::login(std::string username, std::string password) {
  // The wait comes before any check, so even a failing login takes the full delay.
  co_await clock_.sleep(username == "slow" ? 3.0 : 0.5);
  using Kind = ServiceFailure::Kind;
  if (username.empty() || password.empty()) throw ServiceFailure(Kind::invalidCredentials);
  if (username == "expired") throw ServiceFailure(Kind::expired);
  if (username == "devices") throw ServiceFailure(Kind::deviceLimit);
  if (username == "offline") throw ServiceFailure(Kind::offline);
  AccountSession session(std::move(username), std::nullopt, std::nullopt, true,
                         PreviewServerCatalog::servers());
  co_return session;
}

Async<NoticePage> PreviewService::notices(std::int64_t offset) {
  co_await clock_.sleep(0.3);
  co_return cannedPage(offset);
}

}  // namespace tesk
