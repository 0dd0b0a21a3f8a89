#include "TeskPlatform/tunnel/NftablesPacketFilter.hpp"

#include <errno.h>
#include <nftables/libnftables.h>

#include <cstring>
#include <string>
#include <system_error>

#include "TeskPlatform/tunnel/SharedLibrary.hpp"

namespace tesk::platform {

namespace {

// libnftables and the libraries it pulls in (libnftnl, libxtables, libjansson, libgmp) cost the
// long-running service about 1.4 MB resident, yet are needed only for the moment of a
// transaction at a connect or a disconnect. So each transaction loads the library and unloads it
// after. The name is the ABI the header describes; the package depends on it.
constexpr const char* kLibrary = "libnftables.so.1";

// The library's calls this filter makes, resolved in one load; unloaded when it goes.
struct Nftables {
  Nftables() {
    complete = library.resolve(newContext, "nft_ctx_new") &&
               library.resolve(freeContext, "nft_ctx_free") &&
               library.resolve(bufferOutput, "nft_ctx_buffer_output") &&
               library.resolve(bufferError, "nft_ctx_buffer_error") &&
               library.resolve(runCommand, "nft_run_cmd_from_buffer") &&
               library.resolve(errorBuffer, "nft_ctx_get_error_buffer");
  }

  SharedLibrary library{kLibrary};
  bool complete = false;
  decltype(&nft_ctx_new) newContext = nullptr;
  decltype(&nft_ctx_free) freeContext = nullptr;
  decltype(&nft_ctx_buffer_output) bufferOutput = nullptr;
  decltype(&nft_ctx_buffer_error) bufferError = nullptr;
  decltype(&nft_run_cmd_from_buffer) runCommand = nullptr;
  decltype(&nft_ctx_get_error_buffer) errorBuffer = nullptr;
};

// libnftables reports failures as text only; the kernel's reason appears in it as strerror's
// words. Returns 0 on success, else the errno found in the text (EPROTO when none matches), or
// ELIBACC when the library cannot be loaded.
int run(const std::string& script) {
  Nftables nft;
  if (!nft.complete) return ELIBACC;
  nft_ctx* context = nft.newContext(NFT_CTX_DEFAULT);
  if (!context) return ENOMEM;
  nft.bufferOutput(context);
  nft.bufferError(context);
  const int result = nft.runCommand(context, script.c_str());
  int error = 0;
  if (result != 0) {
    const std::string text = nft.errorBuffer(context);
    error = EPROTO;
    for (int candidate : {ENOENT, EPERM, EACCES, EOPNOTSUPP, ENOMEM, EBUSY, EEXIST, EINVAL}) {
      if (text.find(std::strerror(candidate)) != std::string::npos) {
        error = candidate;
        break;
      }
    }
  }
  nft.freeContext(context);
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
