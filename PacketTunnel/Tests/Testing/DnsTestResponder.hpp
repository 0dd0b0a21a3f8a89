// A scriptable DNS responder for the probe tests: answers, stays silent or answers wrongly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace tesk::testing {

// Listens on UDP and TCP at one address and port. Each query is handled by the mode that
// `mode()` returns at that moment:
//   answer    a reply header with the query's id and the response bit (TCP: with its length)
//   silent    nothing (TCP: the connection stays open, unanswered)
//   wrong-id  a reply with another id
//   split     (TCP) the answer one byte at a time
//   short     (TCP) 10 bytes of the answer, then the connection closes
class DnsTestResponder {
 public:
  DnsTestResponder(std::string address, std::uint16_t port, std::function<std::string()> mode);
  ~DnsTestResponder();
  DnsTestResponder(const DnsTestResponder&) = delete;

  bool listening() const { return udp_ >= 0 && tcp_ >= 0; }
  // Queries seen over UDP and TCP.
  int queries() const { return queries_.load(); }
  // Serves until stop(); call it on a thread of the caller's.
  void run();
  void stop();

 private:
  void answerTcp(int fd);

  std::function<std::string()> mode_;
  int udp_ = -1;
  int tcp_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> queries_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace tesk::testing
