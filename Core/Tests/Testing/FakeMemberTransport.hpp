#pragma once
// A scripted MemberTransport for unit tests: replies by path, requests held at gates, a record.

#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TeskCore/membership/MemberTransport.hpp"
#include "TeskSupport/OneShot.hpp"

namespace tesk::testing {

// Holds one request until the test opens it. Copies share the gate.
class TransportGate {
 public:
  TransportGate();
  // Lets the held request go on to its reply. Idempotent.
  void open() const;
  // True once a request has arrived and waits here (or went through).
  bool reached() const;

 private:
  friend class FakeMemberTransport;
  struct State {
    OneShot<bool> opened;
    bool reached = false;
  };
  std::shared_ptr<State> state_;
};

// Each request takes, in this order: the next reply queued for its path, else the path's script,
// else 404 {"code":"NOT_SCRIPTED"}. A request is recorded when it arrives; one that meets a
// gate waits for it, then (like the real transport) fails with CancellationError when its caller
// was cancelled meanwhile. Use from the test's one executor; the record is thread-safe.
class FakeMemberTransport final : public MemberTransport {
 public:
  struct Request {
    std::string path;
    std::string body;
  };

  using MemberTransport::post;
  Async<MemberHTTPReply> post(std::string path, std::string body) override;

  void enqueue(const std::string& path, MemberHTTPReply reply);
  void enqueueFailure(const std::string& path, std::exception_ptr error);
  void script(const std::string& path, MemberHTTPReply reply);
  // The next request on `path` waits at the returned gate.
  TransportGate holdNext(const std::string& path);

  std::vector<Request> requests() const;
  std::vector<std::string> paths() const;
  // The requests sent to `path`, in order.
  std::vector<Request> requestsTo(const std::string& path) const;
  void clearRecords();

  static MemberHTTPReply json(std::int64_t status, std::string body);

 private:
  struct Outcome {
    MemberHTTPReply reply;
    std::exception_ptr error;
  };

  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Outcome>> queued_;
  std::map<std::string, MemberHTTPReply> scripts_;
  std::map<std::string, std::deque<TransportGate>> gates_;
  std::vector<Request> requests_;
};

}  // namespace tesk::testing
