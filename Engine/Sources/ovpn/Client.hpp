// The engine's client API: configuration, credentials, a blocking connect()
// on the caller's thread, thread-safe stop(), events, statistics and the
// tunnel-builder virtuals a host overrides.
#pragma once

#include <mbedtls/ssl.h>
// A standard header before asio: asio's configuration reads libstdc++'s
// feature macros and must see the same ones in every file (else its aligned
// allocation and release disagree).
#include <cstddef>

#include <asio/basic_waitable_timer.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "ovpn/ClientTypes.hpp"
#include "ovpn/DataChannel.hpp"
#include "ovpn/JobThread.hpp"
#include "ovpn/Keepalive.hpp"
#include "ovpn/LoopClock.hpp"
#include "ovpn/Profile.hpp"
#include "ovpn/Session.hpp"
#include "ovpn/SessionHost.hpp"
#include "ovpn/Stats.hpp"
#include "ovpn/TcpTransport.hpp"
#include "ovpn/TunBuilderBase.hpp"
#include "ovpn/TunDescriptor.hpp"

namespace ovpn {

// Thread contract: connect() blocks its caller for the whole session; every
// virtual below, every tunnel-builder call and the TLS set-up hook run on that
// thread. stop() may be called from any thread at any time (before, during or
// after connect(), and from inside the callbacks); it ends the session at once
// (the stop is posted to the session's loop). The statistics can be read from
// any thread. connect() runs at most once per object; it never reconnects.
// A renegotiation's TLS handshake runs on a thread the client starts for it (so the
// data keeps moving meanwhile): callbacks the set-up hook installs on the TLS
// context may run there, one at a time. connect() waits for that thread's current
// step (milliseconds) before it returns.
//
// A host may serve the far end of its tunnel descriptor (and the device behind it) on the
// session's own loop with watch_descriptor: a packet between the device and the engine then
// changes no thread, which on an idle tunnel saves a thread's wake-up per hop.
class Client : public TunBuilderBase, private SessionHost, private TransportHost, private TunHost {
 public:
  Client();
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Accepts exactly the client profile template (see Profile).
  EvalConfig eval_config(const Config& config);
  Status provide_creds(const ProvideCreds& creds);
  Status connect();
  void stop();

  static int stats_n();
  static std::string stats_name(int index);
  long long stats_value(int index) const;

  // Host callbacks (defaults do nothing).
  virtual void event(const Event&) {}
  virtual void log(const LogInfo&) {}
  virtual void clock_tick() {}
  // Consulted when connTimeout expires before CONNECTED; true keeps waiting.
  virtual bool pause_on_connection_timeout() { return false; }
  // Sets up the control channel's TLS object in place of mbedtls_ssl_setup,
  // after configuration, CA chain, verification and RNG are set. The default
  // runs mbedtls_ssl_setup and then gives the profile's verify-x509-name to
  // mbedtls_ssl_set_hostname (SNI and Mbed TLS's own name check). Returns 0 or
  // a negative Mbed TLS error, which ends the session as a TLS failure.
  virtual int tls_ssl_setup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf);

  // Descriptor watches on the session's loop, for a host that relays packets on it. Only on
  // connect()'s thread while connect() runs (from a virtual or tunnel-builder call, or from a
  // watch's own action); false elsewhere, after the session's end, for a bad descriptor or one the
  // loop cannot poll. The descriptor stays the host's: the loop never reads, writes or closes it.
  // watch_descriptor: `ready` runs on connect()'s thread whenever `fd` is readable or in error,
  // level-triggered like poll(2) (an action that leaves data behind runs again after the loop's
  // other ready work), until unwatch_descriptor(fd) or the session's end, whichever is first.
  // Watching a watched descriptor again replaces its action.
  bool watch_descriptor(int fd, std::function<void()> ready);
  // Runs `ready` once on connect()'s thread as soon as the watched `fd` is writable or in error;
  // replaces an earlier one; dropped uncalled with the watch.
  bool when_descriptor_writable(int fd, std::function<void()> ready);
  // Ends the watch; its actions are not called again. Safe from inside them.
  void unwatch_descriptor(int fd);
  // From inside a watch's action: the action has just written to the engine's tunnel descriptor.
  // Once the action returns, the engine reads the descriptor in the same turn of the loop rather
  // than after the loop's next poll (a packet on its way up then costs the loop no poll of its
  // own). Ignored elsewhere.
  void tunnel_descriptor_fed();
  // The watched `fd` is the far end of the engine's tunnel descriptor: its action also runs right
  // after the engine wrote to the tunnel, in the same turn of the loop (a packet on its way down
  // then costs the loop no poll of its own). For the session; -1 forgets it.
  void tunnel_peer_descriptor(int fd);

 protected:
  // The TLS server name from the profile (empty before eval_config).
  const std::string& tls_server_name() const;
  // Test hook, before connect(): the first data key's send packet ids start
  // at `id` (to reach the renewal point without billions of packets).
  void startDataPacketIdsAt(std::uint32_t id) { data_.setFirstPacketId(id); }

 private:
  // Defined by job: Client.cpp (the session's life and clock), ClientNegotiation.cpp (set-up,
  // pushed options, keys), ClientDataPath.cpp (packets, keepalive, back-pressure),
  // ClientDescriptorWatches.cpp, ClientHandshakeJobs.cpp, ClientStatistics.cpp, ClientEvents.cpp.

  // SessionHost
  void sessionSend(Bytes packet) override;
  void sessionProgress(const std::string& event) override;
  bool sessionPushed(const PushOptions& options) override;
  void sessionFailed(const SessionFailure& failure) override;
  void sessionKeyReady(std::uint8_t keyId, const DataKeyMaterial& material) override;
  void sessionCount(Stat stat) override;
  void sessionLog(const std::string& text) override;
  int sessionTlsSetup(mbedtls_ssl_context* ssl, const mbedtls_ssl_config* conf) override;
  bool sessionHandshakeJob(HandshakeJob job) override;
  void sessionHandshakeJobLate() override;
  // TransportHost
  void transportWaiting() override;
  void transportConnected(const std::string& remoteAddress, bool ipv6) override;
  void transportPacket(ByteView packet) override;
  void transportReadDone() override;
  void transportFailed(TransportHost::Failure failure, const std::string& info) override;
  void transportCount(bool in, std::size_t bytes) override;
  void transportCongested(bool congested) override;
  // TunHost
  void tunPacket(ByteView ipPacket) override;
  void tunMalformed() override;
  void tunDropped() override;
  void tunCongested(bool congested) override;
  void tunReadDone() override;
  void tunOversize() override;
  void tunFailed(TunHost::Failure failure, const std::string& info) override;
  void tunWritten() override;

  void dataPacket(ByteView packet);
  // True while the key `keyId` is agreed or being agreed but has no data keys installed yet.
  bool keyBeingSetUp(std::uint8_t keyId) const;
  // `hold`: more of the same read follows, and tunReadDone() sends them together.
  void sendData(ByteView payload, bool hold = false);
  void keepalive(TimePoint now);

  void emit(const std::string& name, bool error = false, bool fatal = false,
            const std::string& info = {});
  void end(std::optional<SessionFailure> failure);
  // Calls clock_tick() every clockTickMS (a host's own clock; the engine needs none).
  void scheduleClockTick();
  // Arms the deadline timer for the earliest of the session's, the keepalive's and the data
  // channel's deadlines, unless it is armed for that or earlier already. Called after whatever
  // may bring a deadline closer; one that moves later leaves the timer early, which then finds
  // nothing due and arms again. With no deadline the loop sleeps until something arrives.
  void armDeadline();
  // Runs the session's paused handshake work in the loop's next turn while there is some.
  void continuePausedWork();
  void onDeadline();
  // After a move of a held LoopClock: makes the loop look at its timers again (their waits were
  // set for the time that stood before), then calls `settled` once the due ones have run.
  void wakeForClock(std::function<void()> settled);
  void onConnectionTimeout();
  std::string peerInfo() const;
  struct Watch;
  // After a watch's action: reads the tunnel descriptor now if the action fed it.
  void readFedTunnel();
  // Runs a watch's read action, then what it fed.
  void runWatchAction(const std::shared_ptr<Watch>& watch);
  void armWatch(const std::shared_ptr<Watch>& watch, bool write);
  // Ends every watch (the session is over); their actions are not called again.
  void endWatches();
  bool onLoopThread() const;

  Config config_;
  std::optional<Profile> profile_;
  std::optional<ProvideCreds> creds_;
  Stats stats_;
  std::atomic<bool> stopRequested_{false};
  std::atomic<bool> used_{false};

  asio::io_context io_;
  // Runs a renegotiation's handshake jobs, whose completions it posts to io_; from the first job
  // until connect() returns, with a thread only while a job runs.
  std::unique_ptr<JobThread> handshakeThread_;
  // Fires at the next deadline (armDeadline): an idle connected session wakes only for its
  // keepalive, not on a fixed period.
  using LoopTimer = asio::basic_waitable_timer<LoopClock>;
  std::unique_ptr<LoopTimer> deadlineTimer_;
  bool deadlineArmed_ = false;
  std::uint64_t deadlineArming_ = 0;  // tells a replaced wait's late completion from the current
  std::unique_ptr<asio::steady_timer> clockTimer_;
  std::unique_ptr<LoopTimer> connectTimer_;
  // A held LoopClock's moves wake the loop through this timer (see wakeForClock).
  std::unique_ptr<LoopTimer> clockWakeTimer_;
  std::uint64_t clockWaker_ = 0;
  std::unique_ptr<asio::steady_timer> lingerTimer_;
  std::unique_ptr<TcpTransport> transport_;
  std::unique_ptr<Session> session_;
  DataChannel data_;
  std::optional<DataChannel::Cipher> cipher_;
  struct PendingKey {
    std::uint8_t keyId;
    DataKeyMaterial material;
  };
  std::vector<PendingKey> pendingKeys_;  // until the pushed options say how to use them
  bool keysByExport_ = true;
  std::unique_ptr<TunDescriptor> tun_;
  Keepalive::Periods keepalivePeriods_;  // pushed; applied once connected
  std::optional<Keepalive> keepalive_;   // from CONNECTED on
  bool ccExit_ = false;
  bool exiting_ = false;  // EXIT is being queued as the session ends
  static constexpr std::chrono::milliseconds kExitLinger{40};
  std::string remoteAddress_;
  bool remoteIpv6_ = false;
  bool connected_ = false;
  bool ended_ = false;
  bool pausedWorkPosted_ = false;
  bool tunnelFed_ = false;  // a watch's running action wrote to the tunnel descriptor
  int tunnelPeer_ = -1;     // the watched far end of the tunnel descriptor
  bool inWatchAction_ = false;
  bool failedWithError_ = false;
  std::string failureMessage_;
  std::atomic<std::thread::id> loopThread_{};      // connect()'s thread while it runs
  std::map<int, std::shared_ptr<Watch>> watches_;  // ended (released) before connect() returns
};

}  // namespace ovpn
