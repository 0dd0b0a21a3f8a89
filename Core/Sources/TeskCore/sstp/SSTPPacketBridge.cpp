/*
 * Outbound, each read from the flow brings a batch. onBatch keeps its valid IPv4 packets and
 * spawns one task that sends them in order through send_. Only sent(), reached after the whole
 * batch is sent, asks the flow again, so at most one batch is in flight. Inbound, deliver() checks
 * a packet and writes it at once. running_, closed_ and task_ are shared with the stop paths under
 * mutex_. fail() flips the flags once and posts the report, so later batches, sends and failures
 * do nothing. Callbacks and the task hold weak pointers, so the bridge can go away while a read or
 * send is pending.
 */
#include "TeskCore/sstp/SSTPPacketBridge.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "TeskCore/sstp/SSTPFailureCode.hpp"
#include "TeskCore/sstp/SSTPIPv4.hpp"
#include "TeskCore/sstp/SSTPPPPError.hpp"
#include "TeskCore/sstp/SSTPSessionError.hpp"
#include "TeskCore/sstp/SSTPTLSError.hpp"
#include "TeskSupport/Cancellation.hpp"

namespace tesk {

namespace {

constexpr std::int32_t kIPv4 = 2;

// The TLS codes 240-245 for a send that failed in the transport, else 234.
int sendFailureCode(std::exception_ptr error) {
  // Rethrowing is how the exception's type is tested: an SSTPTLSError goes to classify, and
  // anything else gives the general send code.
  try {
    std::rethrow_exception(error);
  } catch (const SSTPTLSError&) {
    return SSTPFailureCode::classify(error);
  } catch (...) {
    return SSTPFailureCode::send;
  }
}

}  // namespace

std::shared_ptr<SSTPPacketBridge> SSTPPacketBridge::make(Executor executor,
                                                         std::shared_ptr<OVPacketFlow> flow,
                                                         std::string address, int mtu, Send send,
                                                         std::function<void()> failure,
                                                         std::function<void(int)> failureDetail) {
  (void)SSTPIPv4::address(address);
  if (mtu < 576 || mtu > 1500) throw SSTPPPPError(SSTPPPPError::malformed);
  return std::shared_ptr<SSTPPacketBridge>(
      new SSTPPacketBridge(std::move(executor), std::move(flow), std::move(address), mtu,
                           std::move(send), std::move(failure), std::move(failureDetail)));
}

SSTPPacketBridge::SSTPPacketBridge(Executor executor, std::shared_ptr<OVPacketFlow> flow,
                                   std::string address, int mtu, Send send,
                                   std::function<void()> failure,
                                   std::function<void(int)> failureDetail)
    : executor_(std::move(executor)),
      flow_(std::move(flow)),
      address_(std::move(address)),
      mtu_(mtu),
      send_(std::move(send)),
      failure_(std::move(failure)),
      failureDetail_(std::move(failureDetail)) {}

SSTPPacketBridge::~SSTPPacketBridge() {
  // Cancels any send task still running, so it does not go on after the bridge is gone.
  task_.cancel();
}

void SSTPPacketBridge::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_ || closed_) throw SSTPSessionError(SSTPSessionError::closed);
    started_ = true;
    running_ = true;
  }
  requestRead();
}

void SSTPPacketBridge::requestRead() {
  // The flow may hold the handler for a long time; with a weak pointer, a batch that arrives after
  // the bridge is gone is simply ignored.
  std::weak_ptr<SSTPPacketBridge> weak = shared_from_this();
  flow_->readPackets([weak](OVPacketFlow::Packets packets, OVPacketFlow::Protocols protocols) {
    if (auto self = weak.lock()) self->onBatch(std::move(packets), std::move(protocols));
  });
}

void SSTPPacketBridge::onBatch(OVPacketFlow::Packets packets, OVPacketFlow::Protocols protocols) {
  {
    std::lock_guard lock(mutex_);
    // Returning without calling requestRead means the flow is never read again.
    if (!running_) return;  // dropped; no further read
  }
  // More than maxBatch packets, or packet and family lists of different lengths, end the bridge
  // with code 231.
  if (packets.size() > maxBatch || packets.size() != protocols.size()) return fail(231);
  std::vector<sstp::Bytes> outbound;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    if (protocols[i] != kIPv4) continue;  // IPv6 and anything else: dropped
    try {
      // Outbound packets must come from address_ and fit mtu_. A packet that fails the check is
      // dropped on its own and does not end the bridge.
      SSTPIPv4::validate(packets[i], mtu_, address_, std::nullopt, false);
    } catch (const SSTPPPPError&) {
      continue;
    }
    outbound.push_back(std::move(packets[i]));
  }
  // Even a batch with nothing to send spawns a task, which then calls sent() and so requests the
  // next read.
  std::weak_ptr<SSTPPacketBridge> weak = shared_from_this();
  auto body = [weak, outbound = std::move(outbound)]() -> Async<void> {
    // spawn may start the body inline, and it is spawned under the lock that sent() and fail()
    // take: the body goes on only in a later job.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    for (const auto& packet : outbound) {
      std::exception_ptr failure;
      try {
        co_await checkCancellation();
        auto self = weak.lock();
        if (!self) co_return;
        // The send function is copied and the strong pointer dropped before the await, so a slow
        // send does not keep the bridge alive.
        auto send = self->send_;
        self.reset();
        co_await send(packet);
      } catch (...) {
        failure = std::current_exception();
      }
      // The first failed send ends the batch: the remaining packets are not sent, and the bridge
      // fails with that send's code.
      if (failure) {
        if (auto self = weak.lock()) self->fail(sendFailureCode(failure));
        co_return;
      }
    }
    if (auto self = weak.lock()) self->sent();
  };
  std::lock_guard lock(mutex_);
  // Checked again under the lock because stop() or fail() may have run since the first check.
  // Spawning under the lock means a stop either finds this task_ to cancel or has already cleared
  // running_.
  if (!running_) return;
  task_ = spawn(executor_, std::move(body));
}

void SSTPPacketBridge::sent() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    // Releases the finished task's handle before the next read, which may spawn a new one.
    task_ = {};
  }
  requestRead();
}

void SSTPPacketBridge::deliver(const sstp::Bytes& packet) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) throw SSTPSessionError(SSTPSessionError::closed);
  }
  try {
    // Inbound packets must be addressed to address_, fit 1500 bytes and carry a valid header
    // checksum.
    SSTPIPv4::validate(packet, 1500, std::nullopt, address_, true);
  } catch (const SSTPPPPError&) {
    // The failure is posted for later, and the validation error still reaches the caller through
    // the rethrow.
    fail(SSTPFailureCode::deliver);
    throw;
  }
  if (!flow_->writePackets({packet}, {kIPv4})) {
    fail(SSTPFailureCode::deliver);
    throw SSTPSessionError(SSTPSessionError::closed);
  }
}

void SSTPPacketBridge::fail(int code) {
  {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    // Clearing running_ makes a second fail() return early, so the failure is reported once;
    // closed_ makes a later start() throw.
    running_ = false;
    closed_ = true;
    task_.cancel();
  }
  // Reported once, outside the lock and off the caller's stack.
  asio::post(executor_, [detail = failureDetail_, failure = failure_, code] {
    if (detail) detail(code);
    if (failure) failure();
  });
}

void SSTPPacketBridge::stop() {
  std::lock_guard lock(mutex_);
  running_ = false;
  closed_ = true;
  // Unlike fail(), stop() posts no report and does not wait for the cancelled task.
  task_.cancel();
}

Async<void> SSTPPacketBridge::stopAndWait() {
  // Holds the bridge alive across the join below.
  auto self = shared_from_this();
  TaskHandle<void> task;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    closed_ = true;
    task_.cancel();
    // The handle is taken and cleared under the lock but joined outside it, because the task may
    // itself take mutex_ in sent() or fail() as it ends.
    task = task_;
    task_ = {};
  }
  co_await task.join();
}

}  // namespace tesk
