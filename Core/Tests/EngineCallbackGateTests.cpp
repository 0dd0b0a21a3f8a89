// The engine callback gate: one bounded establish per run, cancellation, and event hand-over.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TeskCore/openvpn/EngineCallbackGate.hpp"
#include "TeskCore/openvpn/OVPacketBridge.hpp"
#include "Testing/SocketPairOVPacketFlow.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;

// An answer without a bridge behind its descriptor.
OVTunnelEndpoint bare(std::int32_t descriptor) {
  return {descriptor, nullptr};
}

std::shared_ptr<OVPacketBridge> someBridge() {
  return std::make_shared<OVPacketBridge>(std::make_shared<testing::SocketPairOVPacketFlow>(),
                                          [] {});
}

// Records what the gate hands to the runtime; the test answers through `reply`.
struct Runtime {
  std::mutex mutex;
  std::vector<std::string> plans;
  std::vector<OVEngineEvent> events;
  std::function<void(OVTunnelEndpoint)> reply;
  std::promise<void> applied;
  // Called inside the apply action, on the engine's thread, before the gate waits.
  std::function<void(std::function<void(OVTunnelEndpoint)>&)> onApply;

  EngineCallbackGate::Apply apply() {
    return [this](std::string plan, std::function<void(OVTunnelEndpoint)> answer) {
      {
        std::lock_guard lock(mutex);
        plans.push_back(std::move(plan));
        reply = answer;
      }
      if (onApply) onApply(answer);
      applied.set_value();
    };
  }
  EngineCallbackGate::Receive receive() {
    return [this](OVEngineEvent event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    };
  }
  std::vector<OVEngineEvent> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

TEST(EngineCallbackGate, WaitsTenSecondsInTheProduct) {
  EXPECT_EQ(EngineCallbackGate::establishWait, 10s);
}

TEST(EngineCallbackGate, AnswerReachesTheEngineAndOnlyOneEstablishPerGate) {
  Runtime runtime;
  EngineCallbackGate gate(runtime.apply(), runtime.receive());
  const auto bridge = someBridge();
  runtime.onApply = [bridge](auto& reply) {
    // Answered from another thread.
    std::thread([reply, bridge] { reply({7, bridge}); }).detach();
  };
  const auto answer = gate.establish("{}");
  EXPECT_EQ(answer.descriptor, 7);
  EXPECT_EQ(answer.bridge, bridge);  // the engine is handed the bridge itself
  const auto second = gate.establish("{}");
  EXPECT_EQ(second.descriptor, -1);
  EXPECT_EQ(second.bridge, nullptr);
  EXPECT_EQ(runtime.plans.size(), 1u);
  gate.event(OVEngineEvent::connected);
  gate.event(OVEngineEvent::disconnected);
  EXPECT_EQ(runtime.seen(),
            (std::vector<OVEngineEvent>{OVEngineEvent::connected, OVEngineEvent::disconnected}));
}

TEST(EngineCallbackGate, NoAnswerInTimeGivesMinusOneAndAnErrorAndTheLateAnswerIsIgnored) {
  Runtime runtime;
  EngineCallbackGate gate(runtime.apply(), runtime.receive(), 100ms);
  EXPECT_EQ(gate.establish("{}").descriptor, -1);
  EXPECT_EQ(runtime.seen(), std::vector<OVEngineEvent>{OVEngineEvent::error});
  runtime.reply(bare(7));  // too late: dropped
  runtime.reply(bare(8));
  EXPECT_EQ(runtime.seen().size(), 1u);
}

TEST(EngineCallbackGate, CancelReleasesTheWaitingEngineAtOnceWithoutAnError) {
  Runtime runtime;
  auto gate = std::make_shared<EngineCallbackGate>(runtime.apply(), runtime.receive());
  auto applied = runtime.applied.get_future();
  auto engine = std::async(std::launch::async, [gate] { return gate->establish("{}").descriptor; });
  applied.wait();
  gate->cancel();
  // Released long before the 10 s limit (the bound here only stops a hung test).
  ASSERT_EQ(engine.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(engine.get(), -1);
  EXPECT_TRUE(runtime.seen().empty());
  runtime.reply(bare(7));  // an answer after the cancel is ignored
  EXPECT_EQ(gate->establish("{}").descriptor, -1);
  EXPECT_EQ(runtime.plans.size(), 1u);
}

TEST(EngineCallbackGate, DescriptorInstalledAfterACancelIsWithheld) {
  Runtime runtime;
  EngineCallbackGate gate(runtime.apply(), runtime.receive());
  runtime.onApply = [&gate](auto& reply) {
    reply({7, someBridge()});  // the answer arrives first...
    gate.cancel();             // ...but the gate is stopped before the engine reads it
  };
  const auto answer = gate.establish("{}");
  EXPECT_EQ(answer.descriptor, -1);
  EXPECT_EQ(answer.bridge, nullptr);
  EXPECT_TRUE(runtime.seen().empty());
}

TEST(EngineCallbackGate, RefusedInstallationGivesAnError) {
  Runtime runtime;
  EngineCallbackGate gate(runtime.apply(), runtime.receive());
  runtime.onApply = [](auto& reply) { reply(bare(-1)); };
  EXPECT_EQ(gate.establish("{}").descriptor, -1);
  EXPECT_EQ(runtime.seen(), std::vector<OVEngineEvent>{OVEngineEvent::error});
}

TEST(EngineCallbackGate, PlanSizeLimitAndCallsAfterCancel) {
  {
    Runtime runtime;
    EngineCallbackGate gate(runtime.apply(), runtime.receive());
    runtime.onApply = [](auto& reply) { reply(bare(3)); };
    EXPECT_EQ(gate.establish(std::string(65536, 'x')).descriptor, 3);
  }
  {
    Runtime runtime;
    EngineCallbackGate gate(runtime.apply(), runtime.receive());
    EXPECT_EQ(gate.establish(std::string(65537, 'x')).descriptor, -1);
    EXPECT_TRUE(runtime.plans.empty());
    EXPECT_TRUE(runtime.seen().empty());
  }
  {
    Runtime runtime;
    EngineCallbackGate gate(runtime.apply(), runtime.receive());
    gate.cancel();
    EXPECT_EQ(gate.establish("{}").descriptor, -1);
    EXPECT_TRUE(runtime.plans.empty());
    gate.event(OVEngineEvent::error);  // events pass even after a cancel
    EXPECT_EQ(runtime.seen().size(), 1u);
  }
  EXPECT_EQ(ovEngineEvent(0), std::nullopt);
  EXPECT_EQ(ovEngineEvent(6), std::nullopt);
  EXPECT_EQ(ovEngineEvent(2), OVEngineEvent::connected);
}

}  // namespace
}  // namespace tesk
