// The engine's statistics counters, by index and by name.
#pragma once

#include <array>
#include <atomic>
#include <string>

namespace ovpn {

// Order is the public index order; names are fixed strings hosts match on.
// BYTES_*/PACKETS_* count the transport (in = from the server); TUN_*_IN what
// was read from the tunnel descriptor, TUN_*_OUT what was written to it.
// REPLAY_ERROR counts replayed data packets, which DECRYPT_ERROR counts too.
// Every packet the engine drops for any other reason is counted by why:
// ENCRYPT_REFUSED (no data key, or its packet ids used up), OVERSIZE_DROP (a
// tunnel packet the link cannot carry), TUN_CONGESTION_DROP (more waited for
// room in the tunnel descriptor than its bound), LINK_CONGESTION_DROP (data toward the server over
// its bound), TUN_NOT_READY_DROP (data from the server before the tunnel exists),
// CONTROL_BACKLOG_DROP (a control packet from the server beyond what waits for a busy key; the
// server sends it again), CONTROL_CONGESTION_DROP (a control packet toward the server over its
// bound; it is sent again, or an ack repeated, as the reliability layer provides).
enum class Stat : int {
  NetworkRecvError,
  NetworkEofError,
  NetworkSendError,
  TcpConnectError,
  HandshakeTimeout,
  KeepaliveTimeout,
  ConnectionTimeout,
  SslError,
  CertVerifyFail,
  TlsAuthFail,
  TlsCryptMetaFail,
  HmacError,
  TunReadError,
  TunWriteError,
  TunFramingError,
  TunSetupFailed,
  TcpSizeError,
  KeyStateError,
  DecryptError,
  ReplayError,
  BytesIn,
  BytesOut,
  PacketsIn,
  PacketsOut,
  TunBytesIn,
  TunBytesOut,
  TunPacketsIn,
  TunPacketsOut,
  EncryptRefused,
  OversizeDrop,
  TunCongestionDrop,
  LinkCongestionDrop,
  TunNotReadyDrop,
  ControlBacklogDrop,
  ControlCongestionDrop,
  Count,
};

// Counters written on the connect thread and readable from any thread.
class Stats {
 public:
  static constexpr int kCount = static_cast<int>(Stat::Count);
  static const char* name(int index);  // nullptr when out of range

  void add(Stat s, long long n = 1) {
    values_[static_cast<std::size_t>(s)].fetch_add(n, std::memory_order_relaxed);
  }
  long long value(int index) const;
  long long value(Stat s) const { return value(static_cast<int>(s)); }

 private:
  std::array<std::atomic<long long>, kCount> values_{};
};

}  // namespace ovpn
