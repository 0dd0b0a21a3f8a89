// The demo membership API: a DemoMembershipService served over HTTPS on a loopback address.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "TeskDemo/DemoCertificates.hpp"
#include "TeskDemo/DemoMembershipService.hpp"

namespace tesk::demo {

// Serves POST <base>/<path> and GET <base>/notices?offset=N with the service's replies as
// "application/json", over TLS with the given certificates, under the base path "/v1/". Every
// other method or a target outside the base path is answered 404. Request bodies over 16 KiB
// are refused by the server library before the service sees them. Stops when destroyed.
class DemoMembershipAPI {
 public:
  struct Options {
    std::string address = "127.0.0.1";  // must be the certificates' IP address
    int port = 0;                       // 0: any free port
    // Hears one line per request: method, path without query, status. Never a body.
    std::function<void(const std::string&)> log;
  };

  // Throws std::runtime_error when TLS cannot be set up or the address cannot be bound.
  DemoMembershipAPI(std::shared_ptr<DemoMembershipService> service,
                    const DemoCertificates& certificates, Options options);
  ~DemoMembershipAPI();
  DemoMembershipAPI(const DemoMembershipAPI&) = delete;
  DemoMembershipAPI& operator=(const DemoMembershipAPI&) = delete;

  // "https://<address>:<port>/v1/".
  std::string baseURL() const;
  int port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tesk::demo
