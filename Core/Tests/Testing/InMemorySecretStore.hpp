#pragma once
// A SecretStore held in memory, for unit tests: scriptable failures and a record of calls.

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TeskPlatform/secrets/SecretStore.hpp"

namespace tesk::testing {

// Thread-safe. `setUnavailable(true)` makes every call throw SecretStoreUnavailable, as a locked
// or missing keyring does; `failWrites`/`failRemoves` make only those calls for one account throw.
class InMemorySecretStore final : public platform::SecretStore {
 public:
  using Key = std::pair<std::string, std::string>;  // service, account

  std::optional<platform::SecretBytes> read(const std::string& service,
                                            const std::string& account) override;
  void write(const std::string& service, const std::string& account,
             std::span<const std::uint8_t> data) override;
  bool remove(const std::string& service, const std::string& account) override;

  void setUnavailable(bool unavailable);
  void failWrites(const std::string& account, bool fail = true);
  void failRemoves(const std::string& account, bool fail = true);

  // Direct access that bypasses failures and the call record.
  void put(const std::string& service, const std::string& account, std::string bytes);
  std::optional<std::string> get(const std::string& service, const std::string& account) const;
  std::size_t itemCount() const;

  // "read account", "write account", "remove account", in call order (failed calls included).
  std::vector<std::string> calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<Key, std::string> items_;
  bool unavailable_ = false;
  std::set<std::string> failingWrites_;
  std::set<std::string> failingRemoves_;
  std::vector<std::string> calls_;
};

}  // namespace tesk::testing
