// The tunnel service's firewall helper: runs one transaction on the service's nftables table and
// exits (see TeskPlatform/tunnel/NftablesTransaction). The service starts it from its own folder
// with an empty environment; it links nothing but the C library and loads libnftables, so it
// costs a transaction no more memory than the transaction needs.
//
//   TeskVPNNftablesTransaction [nftables-transaction]
//       the request on standard input, the answer on standard output.
#include "TeskPlatform/tunnel/NftablesTransaction.hpp"

int main() {
  tesk::platform::NftablesTransaction::runHelper();
}
