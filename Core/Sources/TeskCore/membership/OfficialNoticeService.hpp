// Fetches one page of the service's notices with a plain GET under the membership API.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "TeskCore/membership/AppService.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskCore/membership/NoticePage.hpp"
#include "TeskSupport/Clock.hpp"

namespace tesk::platform {
class HttpClient;
}

namespace tesk {

// Holds no state between calls; several calls may run at once. Needs no login and is never
// refused while other member operations run.
class OfficialNoticeService final : public AppService {
 public:
  // `baseURL` is the membership API base URL (https, ending with "/"). Without a client the
  // process's shared HTTPS client is used. `clock` paces the canned login only.
  explicit OfficialNoticeService(std::string baseURL = MemberHTTPTransport::productBaseURL(),
                                 std::shared_ptr<platform::HttpClient> client = nullptr,
                                 Clock& clock = SystemClock::shared());

  // GET baseURL + "notices?offset=" + offset, header "Accept: application/json" only, idle
  // time-out 8 s and total 15 s, no cookies or credentials, no redirect followed. Failures:
  // a negative offset (nothing sent), a status other than 200 (a redirect included), an
  // announced or received body over 1 MiB, or a page that breaks the page rules ->
  // ServiceFailure(invalidResponse); a body that is not a page -> JsonError; transport failures
  // -> the HTTPS client's error unchanged; a cancelled caller -> CancellationError.
  Async<NoticePage> notices(std::int64_t offset) override;

  // The canned preview login (PreviewService::login); nothing in the application calls it.
  Async<AccountSession> login(std::string username, std::string password) override;

 private:
  std::string baseURL_;
  std::shared_ptr<platform::HttpClient> client_;
  Clock& clock_;
};

}  // namespace tesk
