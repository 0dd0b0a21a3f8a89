// OpenSSL 3 marks the low-level MD4 and DES calls deprecated; they still work without the legacy
// provider that the EVP route would need. This file is the only user.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "TeskSupport/CryptoLegacy.hpp"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md4.h>

namespace tesk::crypto {

Md4Digest md4(std::span<const std::uint8_t> data) {
  Md4Digest digest{};
  static const std::uint8_t kEmpty = 0;
  MD4(data.empty() ? &kEmpty : data.data(), data.size(), digest.data());
  return digest;
}

bool desEncryptBlock(std::span<const std::uint8_t, 8> key, std::span<const std::uint8_t, 8> in,
                     std::span<std::uint8_t, 8> out) {
  DES_cblock keyBlock;
  DES_cblock input;
  DES_cblock output;
  for (int i = 0; i < 8; ++i) {
    keyBlock[i] = key[i];
    input[i] = in[i];
  }
  DES_key_schedule schedule;
  DES_set_key_unchecked(&keyBlock, &schedule);
  DES_ecb_encrypt(&input, &output, &schedule, DES_ENCRYPT);
  for (int i = 0; i < 8; ++i) out[i] = output[i];
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(keyBlock, sizeof keyBlock);
  OPENSSL_cleanse(output, sizeof output);
  return true;
}

}  // namespace tesk::crypto
