// A scripted membership API over real TLS on 127.0.0.1 that records every request it is sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tesk::testing {

// One scripted answer. Defaults: 200, no extra headers, empty body, sent at once with a
// Content-Length. A body without a "Content-Type" header goes out as "text/plain" (the server
// library's default); an empty body goes out without one.
struct FakeReply {
  enum class Framing {
    contentLength,  // "Content-Length: <announcedLength or body size>"
    chunked,        // chunked transfer encoding: no length is announced
  };

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the head is sent
  Framing framing = Framing::contentLength;
  // Send this many bytes of the body, then wait `stall` (or until the server stops) before the
  // rest.
  std::optional<std::size_t> stallAfterBytes;
  std::chrono::milliseconds stall{0};
  // Announce this length instead of the body's; when it is larger the connection is closed after
  // the body, mid-reply.
  std::optional<std::size_t> announcedLength;

  // A reply with "Content-Type: application/json".
  static FakeReply json(int status, std::string body);
};

struct RecordedRequest {
  std::string method;
  std::string path;    // relative to the base path, with the query ("notices?offset=0")
  std::string target;  // as sent ("/v1/notices?offset=0")
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names as sent
  std::string body;

  // The first header named `name` (ASCII case-insensitive).
  std::optional<std::string> header(const std::string& name) const;
  // The header names, lower-cased and sorted.
  std::vector<std::string> headerNames() const;
};

// Answers every method on every path under its base path. A path is looked up without its query:
// first the replies queued with enqueue() (each used once, in order), then the handler or script
// given for it; anything else gets 404 {"code":"NOT_SCRIPTED"}. Each connection serves one
// request. Thread-safe; replies are served on the server's own threads. Stops (ending any delay
// or stall at once) when destroyed.
class FakeMembershipServer {
 public:
  struct Options {
    // Subject alternative names of the server certificate.
    std::vector<std::string> certificateNames = {"127.0.0.1"};
    std::string basePath = "/v1/";  // starts and ends with "/"
  };

  FakeMembershipServer();
  explicit FakeMembershipServer(Options options);
  ~FakeMembershipServer();
  FakeMembershipServer(const FakeMembershipServer&) = delete;
  FakeMembershipServer& operator=(const FakeMembershipServer&) = delete;

  // Answers every later request on `path` ("device-login", "notices") with `reply`.
  void script(const std::string& path, FakeReply reply);
  // Answers the next request on `path` with `reply`, before any script.
  void enqueue(const std::string& path, FakeReply reply);
  // Answers every later request on `path` with what `handler` returns (on a server thread).
  void respond(const std::string& path, std::function<FakeReply(const RecordedRequest&)> handler);

  // "https://127.0.0.1:<port>/v1/": ends with "/", ready for a path to be appended.
  std::string baseURL() const;
  int port() const;
  // The certificate authority that signed the server's certificate, to trust in the client.
  const std::string& caPEM() const;

  // Every request received so far, in arrival order (complete requests only).
  std::vector<RecordedRequest> requests() const;
  // TLS connections the server saw start (ClientHellos): a refused request opens none.
  std::size_t handshakes() const;
  // Forgets the recorded requests and the handshake count.
  void clearRecords();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tesk::testing
