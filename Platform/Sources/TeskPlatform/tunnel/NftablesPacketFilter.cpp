#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"

#include <errno.h>
#include <nftables/libnftables.h>

#include <cstring>
#include <string>
#include <system_error>

namespace tesk::platform {

namespace {

// libnftables reports failures as text only; the kernel's reason appears in it as strerror's
// words. Returns 0 on success, else the errno found in the text (EPROTO when none matches).
int run(const std::string& script) {
  nft_ctx* context = nft_ctx_new(NFT_CTX_DEFAULT);
  if (!context) return ENOMEM;
  nft_ctx_buffer_output(context);
  nft_ctx_buffer_error(context);
  const int result = nft_run_cmd_from_buffer(context, script.c_str());
  int error = 0;
  if (result != 0) {
    const std::string text = nft_ctx_get_error_buffer(context);
    error = EPROTO;
    for (int candidate : {ENOENT, EPERM, EACCES, EOPNOTSUPP, ENOMEM, EBUSY, EEXIST, EINVAL}) {
      if (text.find(std::strerror(candidate)) != std::string::npos) {
        error = candidate;
        break;
      }
    }
  }
  nft_ctx_free(context);
  return error;
}

}  // namespace

void NftablesPacketFilter::install(const LeakBlockingPolicy& policy) {
  if (const int error = run(policy.script())) {
    throw std::system_error(error, std::generic_category(), "nftables table");
  }
}

bool NftablesPacketFilter::remove() {
  const int error = run(LeakBlockingPolicy::deleteScript());
  if (error == ENOENT) return false;
  if (error) throw std::system_error(error, std::generic_category(), "nftables delete");
  return true;
}

}  // namespace tesk::platform
