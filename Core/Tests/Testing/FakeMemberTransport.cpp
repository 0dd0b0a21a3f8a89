/*
 * Answers each posted path from its queue of replies, then its standing script, then a fixed 404,
 * after recording the request. A TransportGate's copies share one State through a shared_ptr, so
 * the copy queued in gates_ and the one handed to the test see the same `reached` flag and
 * OneShot. post() pops the path's next gate and suspends on it until open(). One mutex guards the
 * maps and the record, and each lock scope ends before a co_await.
 */
#include "Testing/FakeMemberTransport.hpp"

#include "TeskSupport/Cancellation.hpp"

namespace tesk::testing {

TransportGate::TransportGate() : state_(std::make_shared<State>()) {}

void TransportGate::open() const {
  state_->opened.resume(true);
}

bool TransportGate::reached() const {
  return state_->reached;
}

Async<MemberHTTPReply> FakeMemberTransport::post(std::string path, std::string body) {
  // Path and body are taken by value, so they live in the coroutine frame across the gate's
  // suspension.
  std::optional<TransportGate> gate;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back({path, body});
    auto it = gates_.find(path);
    if (it != gates_.end() && !it->second.empty()) {
      gate = it->second.front();
      it->second.pop_front();
    }
  }
  if (gate) {
    // Set before the wait, so the test can see that the request arrived while it is still held.
    gate->state_->reached = true;
    co_await gate->state_->opened.wait();
    co_await checkCancellation();
  }
  // The outcome is picked only after the gate opens, so replies enqueued while a request is held
  // still reach it.
  Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    auto queue = queued_.find(path);
    if (queue != queued_.end() && !queue->second.empty()) {
      outcome = std::move(queue->second.front());
      queue->second.pop_front();
    } else if (auto script = scripts_.find(path); script != scripts_.end()) {
      outcome.reply = script->second;
    } else {
      outcome.reply = json(404, R"({"code":"NOT_SCRIPTED"})");
    }
  }
  if (outcome.error) std::rethrow_exception(outcome.error);
  co_return outcome.reply;
}

void FakeMemberTransport::enqueue(const std::string& path, MemberHTTPReply reply) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back({std::move(reply), nullptr});
}

void FakeMemberTransport::enqueueFailure(const std::string& path, std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  queued_[path].push_back({MemberHTTPReply{}, std::move(error)});
}

void FakeMemberTransport::script(const std::string& path, MemberHTTPReply reply) {
  std::lock_guard lock(mutex_);
  scripts_[path] = std::move(reply);
}

TransportGate FakeMemberTransport::holdNext(const std::string& path) {
  std::lock_guard lock(mutex_);
  TransportGate gate;
  gates_[path].push_back(gate);
  return gate;
}

std::vector<FakeMemberTransport::Request> FakeMemberTransport::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeMemberTransport::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& request : requests_) paths.push_back(request.path);
  return paths;
}

std::vector<FakeMemberTransport::Request> FakeMemberTransport::requestsTo(
    const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> matching;
  for (const auto& request : requests_) {
    if (request.path == path) matching.push_back(request);
  }
  return matching;
}

// Only the record is cleared; queued replies, scripts and pending gates stay.
void FakeMemberTransport::clearRecords() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

MemberHTTPReply FakeMemberTransport::json(std::int64_t status, std::string body) {
  MemberHTTPReply reply;
  reply.status = status;
  reply.data = std::move(body);
  return reply;
}

}  // namespace tesk::testing
