/*
 * Gives each Stat counter its fixed public name and reads counter values by index. Out-of-range
 * indexes return nullptr or 0 rather than failing.
 */
#include "ovpn/Stats.hpp"

namespace ovpn {
namespace {

// The names must stay in Stat's order, because name(i) indexes by the enum value: index 0,
// NetworkRecvError, gives "NETWORK_RECV_ERROR".
constexpr std::array<const char*, Stats::kCount> kNames = {
    "NETWORK_RECV_ERROR",
    "NETWORK_EOF_ERROR",
    "NETWORK_SEND_ERROR",
    "TCP_CONNECT_ERROR",
    "HANDSHAKE_TIMEOUT",
    "KEEPALIVE_TIMEOUT",
    "CONNECTION_TIMEOUT",
    "SSL_ERROR",
    "CERT_VERIFY_FAIL",
    "TLS_AUTH_FAIL",
    "TLS_CRYPT_META_FAIL",
    "HMAC_ERROR",
    "TUN_READ_ERROR",
    "TUN_WRITE_ERROR",
    "TUN_FRAMING_ERROR",
    "TUN_SETUP_FAILED",
    "TCP_SIZE_ERROR",
    "KEY_STATE_ERROR",
    "DECRYPT_ERROR",
    "REPLAY_ERROR",
    "BYTES_IN",
    "BYTES_OUT",
    "PACKETS_IN",
    "PACKETS_OUT",
    "TUN_BYTES_IN",
    "TUN_BYTES_OUT",
    "TUN_PACKETS_IN",
    "TUN_PACKETS_OUT",
    "ENCRYPT_REFUSED",
    "OVERSIZE_DROP",
    "TUN_CONGESTION_DROP",
    "LINK_CONGESTION_DROP",
    "TUN_NOT_READY_DROP",
    "CONTROL_BACKLOG_DROP",
    "CONTROL_CONGESTION_DROP",
};

}  // namespace

const char* Stats::name(int index) {
  if (index < 0 || index >= kCount) return nullptr;
  return kNames[static_cast<std::size_t>(index)];
}

// The read is relaxed: each counter is atomic, but reads of several counters are not a snapshot
// taken together. An index out of range gives 0, the same as a counter that is still zero.
long long Stats::value(int index) const {
  if (index < 0 || index >= kCount) return 0;
  return values_[static_cast<std::size_t>(index)].load(std::memory_order_relaxed);
}

}  // namespace ovpn
