/*
 * Builds the demo service's fixed JSON payloads: the server-directory document and the login's
 * server list, and pages of a built-in notice list. Both server lists take every registration node
 * id in catalog order, give each a generated name, and point all of them at the one OpenVPN
 * endpoint passed in. The only stored data is the function-local notice table, built on first use
 * and never changed.
 */
#include "TeskDemo/DemoCatalog.hpp"

#include <algorithm>
#include <cstdio>

#include "TeskCore/membership/AppleOVCapabilities.hpp"
#include "TeskSupport/Crypto.hpp"

namespace tesk::demo {

namespace {

// Both members point at string literals, so entries need no ownership.
struct NoticeText {
  const char* title;
  const char* content;
};

// Newest first. One title carries angle brackets: the client shows it as typed, never as markup.
const std::vector<NoticeText>& noticeTexts() {
  // Index order is page order, so index 0 is the newest notice. With 23 entries, offset 0 yields
  // 20 items with hasMore true and offset 20 yields the last 3 with hasMore false.
  static const std::vector<NoticeText> texts = {
      {"데모 서비스에 오신 것을 환영합니다",
       "이 공지는 데모 회원 서버가 보낸 것입니다.\n로그인, 서버 선택, 연결과 해제를 모두 실제로 "
       "해 볼 수 있습니다."},
      {"<점검> 데모 서버 정기 점검 안내",
       "데모 서버는 실행할 때마다 새로 만들어지므로 점검이 필요하지 않습니다.\n<b>굵게</b> "
       "보이면 안 됩니다."},
      {"연결 방식 안내", "모든 연결은 OpenVPN TCP 방식으로 이루어집니다."},
      {"자동 서버 선택", "자동 선택을 켜 두면 회원 서버가 연결할 서버를 정해 줍니다."},
      {"기기 등록 안내", "데모 계정은 기기 3대까지 등록할 수 있습니다."},
      {"요금제 안내", "요금제는 계정 화면에서 확인할 수 있습니다."},
      {"고객 지원 안내", "문의는 계정 화면의 안내를 따라 주세요."},
      {"보안 안내", "비밀번호는 기기의 키링에만 저장됩니다."},
      {"서버 추가 안내", "서울 지역 서버가 추가되었습니다."},
      {"앱 업데이트 안내", "새 버전에서 연결 안정성이 좋아졌습니다."},
      {"네트워크 변경 시 동작", "네트워크가 바뀌면 연결을 다시 시도합니다."},
      {"DNS 안내", "연결 중에는 터널의 DNS 서버를 사용합니다."},
      {"트래픽 표시 안내", "홈 화면에서 보낸 양과 받은 양을 볼 수 있습니다."},
      {"로그아웃 안내", "로그아웃하면 이 기기의 등록이 해제됩니다."},
      {"세션 확인 안내", "앱은 주기적으로 세션이 유효한지 확인합니다."},
      {"연결 시간 표시", "연결된 시간은 홈 화면에 초 단위로 표시됩니다."},
      {"서버 목록 안내", "서버 목록은 로그인할 때마다 새로 받습니다."},
      {"공지 페이지 안내", "공지는 한 번에 20개씩 불러옵니다."},
      {"이용 기간 안내", "데모 계정의 이용 기간은 30일입니다."},
      {"개인정보 처리 안내", "데모 서버는 실행이 끝나면 모든 기록을 지웁니다."},
      {"두 번째 페이지의 첫 공지", "이 공지는 두 번째 페이지에서 불러온 것입니다."},
      {"오래된 공지 1", "오래된 공지입니다."},
      {"오래된 공지 2", "가장 오래된 공지입니다."},
  };
  return texts;
}

// The port is stored as Int64 so the JSON number keeps the full value of the server's port field.
Json::Value endpoint(const DemoOVServer& server) {
  Json::Value value(Json::objectValue);
  value["host"] = server.host;
  value["port"] = Json::Int64{server.port};
  value["tlsName"] = server.tlsServerName;
  return value;
}

// Names come from the position, not the id: index 0 gets the suffix 1, index 1 the suffix 2.
std::string serverName(std::size_t index) {
  return "서울 " + std::to_string(index + 1);
}

}  // namespace

// The ids are the client's own registration node ids, so every id the client may pick exists here.
// The first one is the one the login reply selects.
const std::vector<std::string>& DemoCatalog::serverIDs() {
  return AppleOVCapabilities::registrationNodeIDs();
}

Json::Value DemoCatalog::directory(const DemoOVServer& server, std::int64_t generatedAt) {
  Json::Value document(Json::objectValue);
  document["schemaVersion"] = 1;
  document["revision"] = 1;
  document["generatedAt"] = Json::Int64{generatedAt};
  // Both are in seconds: the client is told to refresh after 30 and to keep a cached copy for at
  // most 300.
  document["refreshAfterSeconds"] = 30;
  document["maxCacheAgeSeconds"] = 300;
  Json::Value servers(Json::arrayValue);
  const auto& ids = serverIDs();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Json::Value entry(Json::objectValue);
    entry["id"] = ids[i];
    entry["name"] = serverName(i);
    entry["country"] = "대한민국";
    entry["online"] = true;
    entry["transports"]["openvpn"] = endpoint(server);
    servers.append(entry);
  }
  document["servers"] = servers;
  return document;
}

Json::Value DemoCatalog::loginServers(const DemoOVServer& server) {
  Json::Value servers(Json::arrayValue);
  const auto& ids = serverIDs();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    Json::Value entry(Json::objectValue);
    entry["id"] = ids[i];
    entry["name"] = serverName(i);
    entry["country"] = "대한민국";
    entry["endpoint"] = server.host;
    entry["ports"].append(Json::Int64{server.port});
    entry["protocols"].append("openvpn");
    servers.append(entry);
  }
  return servers;
}

std::int64_t DemoCatalog::noticeCount() {
  return static_cast<std::int64_t>(noticeTexts().size());
}

Json::Value DemoCatalog::noticePage(std::int64_t offset) {
  const auto& texts = noticeTexts();
  Json::Value page(Json::objectValue);
  page["items"] = Json::Value(Json::arrayValue);
  const std::int64_t count = noticeCount();
  // An offset at or past the end gives an empty page rather than an error. For example, offset 40
  // with 23 notices sets end to 40, so the loop runs zero times.
  const std::int64_t end = offset < count ? std::min(count, offset + noticesPerPage) : offset;
  for (std::int64_t i = offset; i < end; ++i) {
    const auto& text = texts[static_cast<std::size_t>(i)];
    Json::Value item(Json::objectValue);
    // The id is a hash of the index, so a notice keeps the same 32-hex-digit id on every run and
    // on every page that shows it.
    item["id"] = crypto::sha256Hex("demo-notice-" + std::to_string(i)).substr(0, 32);
    item["title"] = text.title;
    item["content"] = text.content;
    // One a day, backwards from the last of November.
    char stamp[32];
    // The day is 30 minus the index: index 0 gets day 30 and index 22 gets day 08, so the 23
    // notices never reach day 0.
    std::snprintf(stamp, sizeof stamp, "2026-11-%02dT09:00:00Z", static_cast<int>(30 - i));
    item["publishedAt"] = stamp;
    page["items"].append(item);
  }
  // True only when items remain past this page's end.
  page["hasMore"] = end < count;
  return page;
}

}  // namespace tesk::demo
