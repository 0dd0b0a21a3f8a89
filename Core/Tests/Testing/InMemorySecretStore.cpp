/*
 * Keeps secrets in a map keyed by service and account under one mutex. Each SecretStore call logs
 * its entry before checking the scripted failures. The per-account switches match the account
 * alone, so one switch covers that account under every service.
 */
#include "Testing/InMemorySecretStore.hpp"

namespace tesk::testing {

std::optional<platform::SecretBytes> InMemorySecretStore::read(const std::string& service,
                                                               const std::string& account) {
  std::lock_guard lock(mutex_);
  calls_.push_back("read " + account);
  // Reads follow only the store-wide switch; failWrites and failRemoves never affect them.
  if (unavailable_) throw platform::SecretStoreUnavailable("test store unavailable");
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return platform::SecretBytes(std::string_view(it->second));
}

void InMemorySecretStore::write(const std::string& service, const std::string& account,
                                std::span<const std::uint8_t> data) {
  std::lock_guard lock(mutex_);
  calls_.push_back("write " + account);
  if (unavailable_ || failingWrites_.count(account)) {
    throw platform::SecretStoreUnavailable("test store refused the write");
  }
  // A write replaces any earlier value and stores the bytes unchanged in a std::string.
  items_[{service, account}] = std::string(data.begin(), data.end());
}

bool InMemorySecretStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mutex_);
  calls_.push_back("remove " + account);
  if (unavailable_ || failingRemoves_.count(account)) {
    throw platform::SecretStoreUnavailable("test store refused the removal");
  }
  // Removing an absent item returns false instead of throwing.
  return items_.erase({service, account}) > 0;
}

void InMemorySecretStore::setUnavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void InMemorySecretStore::failWrites(const std::string& account, bool fail) {
  std::lock_guard lock(mutex_);
  // The switches are a set, not a count: marking an account twice and clearing it once stops its
  // failures.
  if (fail) {
    failingWrites_.insert(account);
  } else {
    failingWrites_.erase(account);
  }
}

void InMemorySecretStore::failRemoves(const std::string& account, bool fail) {
  std::lock_guard lock(mutex_);
  if (fail) {
    failingRemoves_.insert(account);
  } else {
    failingRemoves_.erase(account);
  }
}

void InMemorySecretStore::put(const std::string& service, const std::string& account,
                              std::string bytes) {
  std::lock_guard lock(mutex_);
  // Overwrites as write() does, but also while the store is unavailable.
  items_[{service, account}] = std::move(bytes);
}

std::optional<std::string> InMemorySecretStore::get(const std::string& service,
                                                    const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find({service, account});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::size_t InMemorySecretStore::itemCount() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::vector<std::string> InMemorySecretStore::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace tesk::testing
