// Moves IPv4 packets between the system's packet flow and a configured SSTP session.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TeskCore/openvpn/OVPacketFlow.hpp"
#include "TeskCore/sstp/SSTPBytes.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Task.hpp"

namespace tesk {

// What the runtime needs of a bridge.
class SSTPRuntimeBridge {
 public:
  virtual ~SSTPRuntimeBridge() = default;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual Async<void> stopAndWait() = 0;
  virtual void deliver(const sstp::Bytes& packet) = 0;
};

// The system side is the same packet flow the OpenVPN path uses (families 2 and 30). Outbound,
// one batch at a time: IPv4 packets from `address` within the MTU are sent one by one through
// `send` (a task on `executor`); the next batch is read only after the whole batch went out.
// IPv6 and other packets are dropped. Inbound, deliver() checks each packet (to `address`,
// within 1500 bytes, header checksum) and writes it to the flow. A hard failure ends the bridge
// once and is reported once, `failureDetail(code)` before `failure()`, posted to `executor` and
// never under the bridge's lock: 231 a bad batch, 232 an inbound packet refused, 234 a failed
// send (240-245 when it failed with an SSTPTLSError). stop() reports nothing.
class SSTPPacketBridge final : public SSTPRuntimeBridge,
                               public std::enable_shared_from_this<SSTPPacketBridge> {
 public:
  using Send = std::function<Async<void>(sstp::Bytes)>;

  // Throws SSTPPPPError(malformed) for an address that is not an acceptable dotted quad or an
  // MTU outside 576...1500.
  static std::shared_ptr<SSTPPacketBridge> make(Executor executor,
                                                std::shared_ptr<OVPacketFlow> flow,
                                                std::string address, int mtu, Send send,
                                                std::function<void()> failure,
                                                std::function<void(int)> failureDetail);
  ~SSTPPacketBridge() override;

  // Begins reading; once, and never after a stop (SSTPSessionError(closed)).
  void start() override;
  void stop() override;
  // Stops, then waits until the current send task has finished.
  Async<void> stopAndWait() override;
  // Throws SSTPSessionError(closed) when not running; the check's SSTPPPPError (and ends the
  // bridge with 232) for a refused packet; closed (and 232) when the flow refuses it.
  void deliver(const sstp::Bytes& packet) override;

  static constexpr std::size_t maxBatch = 256;

 private:
  SSTPPacketBridge(Executor executor, std::shared_ptr<OVPacketFlow> flow, std::string address,
                   int mtu, Send send, std::function<void()> failure,
                   std::function<void(int)> failureDetail);
  void requestRead();
  void onBatch(OVPacketFlow::Packets packets, OVPacketFlow::Protocols protocols);
  void fail(int code);
  void sent();

  Executor executor_;
  std::shared_ptr<OVPacketFlow> flow_;
  std::string address_;
  int mtu_;
  Send send_;
  std::function<void()> failure_;
  std::function<void(int)> failureDetail_;

  std::mutex mutex_;  // guards the flags and the task
  bool started_ = false;
  bool running_ = false;
  bool closed_ = false;
  TaskHandle<void> task_;
};

}  // namespace tesk
