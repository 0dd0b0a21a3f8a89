// A scripted engine for tests: runs a script on its own thread that establishes and reports.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TeskCore/openvpn/OVEngineDriver.hpp"

namespace tesk::testing {

class PollLoop;

// Behaves like the native engine driver: run() runs the script on a thread of its own
// ("brenn.teskvpn.n", the native queue's label cut to Linux's 15 characters); establish and
// events reach the host synchronously from that thread. A bridge that establish hands over is
// served on the engine's poll loop (a thread of its own, living as long as the run), as the
// native client serves it on its loop; one that cannot be served is a refusal (-1). The run ends,
// first match wins: with the exception the script threw (e.g. OVFailure::nativeEngine(5)); with
// CancellationError when stop() was called; normally otherwise. A stop() before run() ends the run
// at once with CancellationError and never starts the script. Like the real engine it only borrows
// the descriptors it is given: it never closes them.
class ScriptedOVEngine final : public OVEngineDriver {
 public:
  class Session {
   public:
    ~Session();
    // Calls the host's establish, serves its bridge and records the answer.
    std::int32_t establish(const std::string& plan);
    void event(OVEngineEvent event);
    // Waits until stop() is called; false when `limit` passed first.
    bool waitForStop(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool stopRequested() const;
    const OVMaterial& material() const { return material_; }

   private:
    friend class ScriptedOVEngine;
    Session(ScriptedOVEngine& engine, OVMaterial material, std::shared_ptr<OVEngineHost> host);
    ScriptedOVEngine& engine_;
    OVMaterial material_;
    std::shared_ptr<OVEngineHost> host_;
    std::unique_ptr<PollLoop> loop_;  // after the host: stops before the host is let go
  };
  using Script = std::function<void(Session&)>;

  explicit ScriptedOVEngine(Script script);
  ~ScriptedOVEngine() override;

  Async<void> run(OVMaterial material, std::shared_ptr<OVEngineHost> host) override;
  void stop() override;

  int stopCalls() const { return stopCalls_.load(); }
  int runs() const { return runs_.load(); }
  bool finished() const { return finished_.load(); }
  // What establish returned, in order.
  std::vector<std::int32_t> descriptors() const;
  // The name of the thread the script ran on.
  std::string threadName() const;

 private:
  Script script_;
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  bool stopRequested_ = false;
  std::vector<std::int32_t> descriptors_;
  std::string threadName_;
  std::atomic<int> stopCalls_{0};
  std::atomic<int> runs_{0};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tesk::testing
