/*
 * Zeroizes both key-material buffers on destruction and derives the 256 bytes of key method 2
 * material in two TLS 1.0 PRF passes. The first pass turns the pre-master secret and the first
 * pair of randoms into a 48-byte master. The second turns the master, the second pair of randoms
 * and both session ids into the key block. After the second pass the master is wiped, whatever
 * that pass returned.
 */
#include "ovpn/DataKeyMaterial.hpp"

#include <mbedtls/platform_util.h>
#include <mbedtls/ssl.h>

namespace ovpn {

DataKeyMaterial::~DataKeyMaterial() {
  mbedtls_platform_zeroize(exported.data(), exported.size());
  mbedtls_platform_zeroize(prf.data(), prf.size());
}

std::optional<Bytes> keyMethod2Prf(ByteView preMaster, ByteView clientRandom1,
                                   ByteView serverRandom1, ByteView clientRandom2,
                                   ByteView serverRandom2, std::uint64_t clientSessionId,
                                   std::uint64_t serverSessionId) {
  // Sizes are checked first so the PRF seeds have a fixed length: 32+32 = 64 bytes for the first
  // pass, 32+32+8+8 = 80 for the second.
  if (preMaster.size() != 48 || clientRandom1.size() != 32 || serverRandom1.size() != 32 ||
      clientRandom2.size() != 32 || serverRandom2.size() != 32) {
    return std::nullopt;
  }
  Bytes seed1;
  ByteWriter w1(seed1);
  w1.bytes(clientRandom1);
  w1.bytes(serverRandom1);
  Bytes master(48);
  if (mbedtls_ssl_tls_prf(MBEDTLS_SSL_TLS_PRF_TLS1, preMaster.data(), preMaster.size(),
                          "OpenVPN master secret", seed1.data(), seed1.size(), master.data(),
                          master.size()) != 0) {
    return std::nullopt;
  }
  Bytes seed2;
  ByteWriter w2(seed2);
  w2.bytes(clientRandom2);
  w2.bytes(serverRandom2);
  w2.u64(clientSessionId);
  w2.u64(serverSessionId);
  Bytes keys(DataKeyMaterial::kSize);
  int rc = mbedtls_ssl_tls_prf(MBEDTLS_SSL_TLS_PRF_TLS1, master.data(), master.size(),
                               "OpenVPN key expansion", seed2.data(), seed2.size(), keys.data(),
                               keys.size());
  mbedtls_platform_zeroize(master.data(), master.size());
  if (rc != 0) return std::nullopt;
  return keys;
}

}  // namespace ovpn
