#pragma once
// Steps the allocation tests take against a member service, on virtual time.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "TeskCore/membership/OVMemberService.hpp"
#include "TeskCore/openvpn/OVAllocatedTarget.hpp"
#include "Testing/VirtualTimeHarness.hpp"

namespace tesk::testing {

// The fixture provides the service; these steps sign in and allocate through it.
class MemberAllocationHarness : protected VirtualTimeHarness {
 protected:
  using Target = std::optional<OVAllocatedTarget>;

  virtual ~MemberAllocationHarness() = default;
  virtual OVMemberService& memberService() = 0;

  void loginAs(const std::string& password) {
    ASSERT_EQ(outcome([this, password]() -> Async<void> {
                co_await memberService().login("member", password);
              }),
              "ok");
  }

  TaskHandle<Target> startAllocate(std::set<std::string> attempted = {}, double deadlineIn = 30,
                                   bool recovery = false) {
    const double deadline = clock.now() + deadlineIn;
    return spawn(io.get_executor(), [this, attempted, deadline, recovery]() -> Async<Target> {
      co_return co_await memberService().allocate(attempted, deadline, recovery);
    });
  }

  // "ok" plus the target, or the failure.
  std::string allocate(Target* target = nullptr, std::set<std::string> attempted = {},
                       double deadlineIn = 30, bool recovery = false) {
    auto task = startAllocate(std::move(attempted), deadlineIn, recovery);
    finish(task);
    const std::string result = outcomeOf(task);
    if (result == "ok" && target) *target = valueOf(task);
    return result;
  }
};

}  // namespace tesk::testing
