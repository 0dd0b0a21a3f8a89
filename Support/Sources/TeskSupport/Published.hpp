#pragma once
// Observable state: a value and synchronous subscribers that unsubscribe by dropping a token.

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tesk {

// Unsubscribes when destroyed or reset(). May outlive the Published it came from.
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      reset();
      cancel_ = std::exchange(other.cancel_, nullptr);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { reset(); }

  void reset() {
    if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
  }
  bool active() const { return cancel_ != nullptr; }

 private:
  std::function<void()> cancel_;
};

// A value owned by one object and set only on that object's executor. Every set() stores the
// value, then calls each subscriber with it, in subscription order, on the setter's thread. A
// subscriber may unsubscribe itself or others while being called (an unsubscribed one is not
// called again, not even later in the same set()); one subscribed meanwhile hears the next set().
template <class T>
class Published {
 public:
  explicit Published(T initial = T{}) : value_(std::move(initial)) {}
  Published(const Published&) = delete;
  Published& operator=(const Published&) = delete;

  const T& value() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  void set(T value) {
    value_ = std::move(value);
    auto entries = registry_->entries;  // a snapshot: changes made by subscribers apply later
    for (const auto& entry : entries) {
      if (entry->active) entry->fn(value_);
    }
  }
  Published& operator=(T value) {
    set(std::move(value));
    return *this;
  }

  // Subscribes `fn`; with `emitCurrent` it is called at once with the current value, as a
  // newly attached observer sees the present state first.
  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> fn, bool emitCurrent = true) {
    auto entry = std::make_shared<Entry>(Entry{std::move(fn), true});
    registry_->entries.push_back(entry);
    std::weak_ptr<Registry> weak = registry_;
    if (emitCurrent) entry->fn(value_);
    return Subscription([weak, entry] {
      entry->active = false;
      if (auto registry = weak.lock()) std::erase(registry->entries, entry);
    });
  }

  std::size_t subscriberCount() const { return registry_->entries.size(); }

 private:
  struct Entry {
    std::function<void(const T&)> fn;
    bool active;
  };
  struct Registry {
    std::vector<std::shared_ptr<Entry>> entries;
  };

  T value_;
  std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
};

}  // namespace tesk
