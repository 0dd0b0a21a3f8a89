#pragma once
// The SecretStore of the desktop session: the Secret Service (the session's keyring) via libsecret.

#include <mutex>
#include <string>

#include "TeskPlatform/secrets/SecretStore.hpp"

namespace tesk::platform {

// Items are generic secrets of one schema (`schemaName`) with two attributes, "service" and
// "account", kept in the keyring behind the "default" alias. Every call first checks that this
// keyring exists and is unlocked and otherwise throws SecretStoreUnavailable: it never prompts,
// never unlocks, and never falls back to a file. A missing session bus or Secret Service throws
// SecretStoreUnavailable too. Calls are serialised inside the object and block on D-Bus (each
// call at most the bus's default reply time-out).
class LibsecretStore final : public SecretStore {
 public:
  explicit LibsecretStore(std::string schemaName = "brenn.teskvpn.GenericSecret");
  ~LibsecretStore() override;
  LibsecretStore(const LibsecretStore&) = delete;
  LibsecretStore& operator=(const LibsecretStore&) = delete;

  std::optional<SecretBytes> read(const std::string& service, const std::string& account) override;
  void write(const std::string& service, const std::string& account,
             std::span<const std::uint8_t> data) override;
  bool remove(const std::string& service, const std::string& account) override;

 private:
  struct Impl;

  std::mutex mutex_;
  std::string schemaName_;
};

}  // namespace tesk::platform
