#pragma once
// A move-only, type-erased nullary callable (completion handlers are move-only).

#include <memory>
#include <utility>

namespace tesk {

class UniqueFunction {
 public:
  UniqueFunction() = default;
  template <class F>
  explicit UniqueFunction(F&& f)
      : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  explicit operator bool() const { return impl_ != nullptr; }
  // Calls the function once and empties this object.
  void operator()() {
    auto impl = std::move(impl_);
    impl->call();
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F&& f) : fn(std::move(f)) {}
    explicit Impl(const F& f) : fn(f) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace tesk
