// TeskDemoAPI: the demo membership API for scripts/run. Serves one demo account over HTTPS on
// 127.0.0.1 and admits it to the OpenVPN server of scripts/ovpn-fixture with real tickets.
//
//   TeskDemoAPI --state-dir DIR --fixture-env FILE --fixture-script PATH --fixture-name NAME
//               [--port N]
//
// Writes to DIR (made 0700 when missing): "ca.pem" (the API's certificate authority), then, once
// it listens, "account.env" (DEMO_USERNAME, DEMO_PASSWORD) and "api.env" (DEMO_API_URL,
// DEMO_API_CA): a reader that sees api.env finds the rest in place. Prints the URL and user name
// on standard output and one line per request on standard error (never a body or a secret). Runs
// until SIGINT or SIGTERM, then removes its files and exits 0.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "TeskDemo/DemoCertificates.hpp"
#include "TeskDemo/DemoFixture.hpp"
#include "TeskDemo/DemoMembershipAPI.hpp"
#include "TeskDemo/DemoMembershipService.hpp"
#include "TeskDemo/DemoStateFolder.hpp"
#include "TeskSupport/Crypto.hpp"

namespace {

using namespace tesk::demo;

constexpr const char* kAddress = "127.0.0.1";
constexpr const char* kUsername = "demo";

int usage() {
  std::cerr << "usage: TeskDemoAPI --state-dir DIR --fixture-env FILE --fixture-script PATH "
               "--fixture-name NAME [--port N]\n";
  return 2;
}

// 12 characters in three groups from letters and digits that cannot be mistaken for each other.
std::string newPassword() {
  static constexpr std::string_view alphabet = "abcdefghjkmnpqrstuvwxyz23456789";
  constexpr unsigned limit = 256 - 256 % alphabet.size();
  std::string password;
  while (password.size() < 14) {
    if (password.size() == 4 || password.size() == 9) {
      password.push_back('-');
      continue;
    }
    std::uint8_t byte = 0;
    tesk::crypto::fillRandom(std::span<std::uint8_t>(&byte, 1));
    if (byte < limit) password.push_back(alphabet[byte % alphabet.size()]);
  }
  return password;
}

void logLine(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &parts);
  std::fprintf(stderr, "%s demo-api: %s\n", stamp, line.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) args[argv[i]] = argv[i + 1];
  if (argc % 2 != 1) return usage();
  for (const char* key : {"--state-dir", "--fixture-env", "--fixture-script", "--fixture-name"}) {
    if (!args.contains(key)) return usage();
  }
  int port = 0;
  if (args.contains("--port")) {
    const std::string text = args["--port"];
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos || std::stoi(text) > 65535) {
      return usage();
    }
    port = std::stoi(text);
  }

  // Signals are taken by sigwait below; every thread started after this inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::optional<DemoStateFolder> folder;
  try {
    folder.emplace(args["--state-dir"]);
    DemoOVServer server = DemoFixture::readServer(args["--fixture-env"]);
    auto tickets =
        std::make_shared<FixtureTicketSource>(args["--fixture-script"], args["--fixture-name"]);
    const DemoMembershipService::Account account{kUsername, newPassword()};
    auto service = std::make_shared<DemoMembershipService>(account, std::move(server), tickets);
    const DemoCertificates certificates = DemoCertificates::make(kAddress);
    folder->write("ca.pem", certificates.caPEM);

    DemoMembershipAPI api(service, certificates, {kAddress, port, logLine});
    folder->write("account.env", "DEMO_USERNAME=" + account.username +
                                     "\nDEMO_PASSWORD=" + account.password + "\n");
    folder->write("api.env", "DEMO_API_URL=" + api.baseURL() +
                                 "\nDEMO_API_CA=" + (folder->path() / "ca.pem").string() + "\n");
    // The password is only in account.env: whoever shows it (the launcher, to a person at the
    // screen) decides that; this process prints no secret.
    std::cout << "Demo membership API at " << api.baseURL() << " for user " << account.username
              << " (password in " << (folder->path() / "account.env").string() << ")\n"
              << std::flush;
    logLine("listening");

    int received = 0;
    sigwait(&stopSignals, &received);
    logLine("stopping");
  } catch (const std::exception& error) {
    logLine(std::string("failed: ") + error.what());
    if (folder) {
      for (const char* name : {"api.env", "account.env", "ca.pem"}) folder->remove(name);
    }
    return 1;
  }
  for (const char* name : {"api.env", "account.env", "ca.pem"}) folder->remove(name);
  return 0;
}
