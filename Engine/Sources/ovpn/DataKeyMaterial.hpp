// The 256 bytes of data-channel key material of one key state, in both ways
// a server may ask for: the TLS keying-material exporter and the old PRF.
#pragma once

#include <cstdint>
#include <optional>

#include "ovpn/Bytes.hpp"

namespace ovpn {

struct DataKeyMaterial {
  static constexpr std::size_t kSize = 256;

  Bytes exported;  // RFC 5705 exporter, label "EXPORTER-OpenVPN-datakeys"
  Bytes prf;       // key method 2's PRF over the exchanged randoms

  ~DataKeyMaterial();
};

// The key method 2 derivation with the TLS 1.0 PRF (MD5 ⊕ SHA-1):
// master = PRF(preMaster, "OpenVPN master secret", client random1 ‖ server random1, 48);
// keys = PRF(master, "OpenVPN key expansion", client random2 ‖ server random2 ‖
// client session id ‖ server session id, 256). nullopt on bad input sizes.
std::optional<Bytes> keyMethod2Prf(ByteView preMaster, ByteView clientRandom1,
                                   ByteView serverRandom1, ByteView clientRandom2,
                                   ByteView serverRandom2, std::uint64_t clientSessionId,
                                   std::uint64_t serverSessionId);

}  // namespace ovpn
