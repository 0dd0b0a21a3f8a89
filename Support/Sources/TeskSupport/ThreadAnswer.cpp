#include "TeskSupport/ThreadAnswer.hpp"

#include <vector>

namespace tesk::detail {

namespace {

// Holds a context's gate and closes it when the context shuts down.
class LoopEndService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit LoopEndService(asio::execution_context& context)
      : asio::execution_context::service(context), gate(std::make_shared<LoopEndGate>()) {}

  const std::shared_ptr<LoopEndGate> gate;

 private:
  void shutdown() override { gate->close(); }
};

asio::execution_context::id LoopEndService::id;

}  // namespace

std::shared_ptr<LoopEndGate> LoopEndGate::of(asio::execution_context& context) {
  return asio::use_service<LoopEndService>(context).gate;
}

std::uint64_t LoopEndGate::park(UniqueFunction waiter) {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = ++next_;
  if (!open_) {
    // The context is shutting down already: the waiter goes with it.
    lock.unlock();
    UniqueFunction dropped = std::move(waiter);
    return ticket;
  }
  parked_.emplace(ticket, std::move(waiter));
  return ticket;
}

bool LoopEndGate::release(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  auto parked = parked_.find(ticket);
  if (parked == parked_.end()) return true;
  UniqueFunction waiter = std::move(parked->second);
  parked_.erase(parked);
  waiter();
  return true;
}

void LoopEndGate::close() {
  std::map<std::uint64_t, UniqueFunction> parked;
  {
    std::lock_guard lock(mutex_);
    open_ = false;
    parked.swap(parked_);
  }
  // Destroyed outside the lock: a coroutine's end posts its unwinding to its executor, which
  // still takes it (the context's scheduler shuts down after this service) and then destroys it.
}

}  // namespace tesk::detail

namespace tesk {

void endThreadAnswerWaits(asio::execution_context& context) {
  detail::LoopEndGate::of(context)->close();
}

}  // namespace tesk
