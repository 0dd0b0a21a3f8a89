// Moves IP packets between the engine's tunnel descriptor and the system's packet flow.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TeskCore/openvpn/OVPacketFlow.hpp"
#include "TeskCore/openvpn/OVTrafficSnapshot.hpp"

namespace tesk {

// Owns both ends of an AF_UNIX datagram socket pair (non-blocking, close-on-exec, 256 KiB
// buffers, sends without SIGPIPE). The first end is the engine's tunnel descriptor: the engine
// only BORROWS it; the bridge alone closes it, in closeAfterEngineStopped() or when destroyed.
// Every datagram carries one packet framed by OVPacketCodec.
//
// Relaying contract: the bridge relays only on the loop that also runs the engine (serveOn), on
// that loop's thread, and starts no thread of its own for it. Before that nothing is read: the
// system's packets wait in the flow (the device's queue), the engine's datagrams in its socket.
// Toward the flow at most maxDatagramsPerEvent datagrams are read at a time and written as one
// batch; toward the engine at most maxBatchPackets packets go per loop turn, and a full engine
// socket holds the rest back (the flow is not read meanwhile, so the system's packets wait in its
// device instead of being dropped here). On a relay failure the bridge stops relaying
// (descriptors stay open) and calls `failure` once, on a thread of its own, never after a close.
//
// The public calls may come from any thread (the failure action's and the loop's included).
class OVPacketBridge {
 public:
  // A loop that serves descriptors on its own thread; every call on that thread.
  class Loop {
   public:
    virtual ~Loop() = default;
    // Runs `ready` on the loop's thread whenever `fd` is readable or in error (level-triggered,
    // as poll(2) sees it) until unwatch(fd); false when the loop cannot watch it.
    virtual bool watch(int fd, std::function<void()> ready) = 0;
    // Runs `ready` once, when the watched `fd` is writable or in error; false when it cannot.
    virtual bool whenWritable(int fd, std::function<void()> ready) = 0;
    // Ends the watch of `fd` (if any); its actions do not run again.
    virtual void unwatch(int fd) = 0;
    // From inside an action: it has just sent packets to the engine's socket, which the loop may
    // then serve before it polls again.
    virtual void fed() {}
    // The watched `fd` is the bridge's end of the engine's socket: the loop may run its action
    // right after the engine wrote to its end, before it polls again.
    virtual void enginePeer(int /*fd*/) {}
  };

  static constexpr int bufferBytes = 262144;
  // Each read slot is memory touched under load; a system call costs little beside the packets.
  static constexpr int maxDatagramsPerEvent = 32;
  static constexpr std::size_t maxBatchPackets = 1024;

  // Creates the socket pair. Throws OVFailure(unavailable) when the pair or one of its options
  // cannot be set up; no descriptor is left open then.
  OVPacketBridge(std::shared_ptr<OVPacketFlow> flow, std::function<void()> failure);
  // Closes the descriptors unless closed already; waits for a failure report in progress (unless
  // called from it). A loop serving the bridge stops first.
  ~OVPacketBridge();
  OVPacketBridge(const OVPacketBridge&) = delete;
  OVPacketBridge& operator=(const OVPacketBridge&) = delete;

  // The engine's descriptor, or -1 once closed.
  std::int32_t engineDescriptor() const;
  // Arms the bridge once the system's side is ready: traffic() reports from here and serveOn()
  // may take it. Relays nothing by itself. Allowed once, and not after a close
  // (OVFailure(unavailable)).
  void start();
  // The attempt's counters once armed: packet bytes (without the 4-byte header) handed on from
  // the system to the engine (uploaded) and back (downloaded). None before start, after a
  // failure and after a close.
  std::optional<OVTrafficSnapshot> traffic(const std::string& attemptID) const;
  // Packets from the engine shorter than their version's fixed header, or datagrams longer than
  // any packet's, dropped one by one.
  std::uint64_t droppedRunts() const;
  // On `loop`'s thread, after start(): the loop relays from here on, both ways, and must keep
  // serving until the close (relaying stops when the loop stops serving). Once per bridge. False,
  // and nothing relays, when the flow cannot be read on the loop or the bridge is not armed (not
  // started, served already, failed or closed); the caller then has no tunnel and says so.
  bool serveOn(Loop& loop);
  // Stops relaying for good and closes the engine's descriptor, then the bridge's own.
  // Idempotent; `failure` is not called.
  void closeAfterEngineStopped();

 private:
  class Relay;
  std::shared_ptr<Relay> relay_;
};

}  // namespace tesk
