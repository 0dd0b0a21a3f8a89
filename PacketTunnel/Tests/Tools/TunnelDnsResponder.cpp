// The test server's DNS responder: serves on the server's tunnel address until killed, in the
// mode written in a file (read again for every query; "answer" when the file is missing), and
// prints one line per query with the mode it met.
//   TunnelDnsResponder ADDRESS MODE-FILE
#include <csignal>
#include <fstream>
#include <iostream>
#include <string>

#include "Testing/DnsTestResponder.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: TunnelDnsResponder ADDRESS MODE-FILE\n";
    return 2;
  }
  const std::string modeFile = argv[2];
  tesk::testing::DnsTestResponder responder(argv[1], 53, [modeFile] {
    std::ifstream in(modeFile);
    std::string mode;
    if (!(in >> mode)) mode = "answer";
    std::cout << "query " << mode << std::endl;
    return mode;
  });
  if (!responder.listening()) {
    std::cerr << "TunnelDnsResponder: cannot listen\n";
    return 1;
  }
  responder.run();
  return 0;
}
