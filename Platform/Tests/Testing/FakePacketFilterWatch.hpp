// A packet filter watch whose reports the test sends, for the provider's tests.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "TeskPlatform/tunnel/PacketFilterWatch.hpp"

namespace tesk::testing {

// Hands out watches that share one record: the test reports a change (or a broken watch) to the
// live one, in the calling thread, as the real watch's thread would.
class FakePacketFilterWatch {
 public:
  // The next watch's start() throws this errno (once).
  void failNextStart(int error) {
    std::lock_guard lock(shared_->mutex);
    shared_->startFailure = error;
  }
  // Reports to the watch started last, unless it was cancelled; false when none listens.
  bool report(int error = 0) {
    platform::PacketFilterWatch::Handler handler;
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->cancelled || !shared_->handler) return false;
      handler = shared_->handler;
    }
    handler(error);
    return true;
  }
  int starts() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->starts;
  }
  bool watching() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->handler && !shared_->cancelled;
  }

  platform::PacketFilterWatchFactory factory() {
    return [shared = shared_]() -> std::unique_ptr<platform::PacketFilterWatch> {
      return std::make_unique<Watch>(shared);
    };
  }

 private:
  struct Shared {
    mutable std::mutex mutex;
    platform::PacketFilterWatch::Handler handler;
    bool cancelled = false;
    int starts = 0;
    std::optional<int> startFailure;
  };
  struct Watch final : platform::PacketFilterWatch {
    explicit Watch(std::shared_ptr<Shared> shared) : shared(std::move(shared)) {}
    ~Watch() override { cancel(); }
    void start(std::string, Handler changed) override {
      std::lock_guard lock(shared->mutex);
      if (auto error = std::exchange(shared->startFailure, std::nullopt)) {
        throw std::system_error(*error, std::generic_category(), "watch");
      }
      ++shared->starts;
      shared->handler = std::move(changed);
      shared->cancelled = false;
      mine = true;
    }
    void cancel() override {
      std::lock_guard lock(shared->mutex);
      if (!mine) return;
      mine = false;
      shared->cancelled = true;
      shared->handler = nullptr;
    }
    std::shared_ptr<Shared> shared;
    bool mine = false;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace tesk::testing
