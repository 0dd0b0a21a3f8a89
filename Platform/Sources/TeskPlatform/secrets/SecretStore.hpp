#pragma once
// Where the application keeps its few secrets: small items named by a service and an account.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "TeskPlatform/secrets/SecretBytes.hpp"

namespace tesk::platform {

// The store cannot serve the call: no keyring is reachable, it is locked, or it refused. The
// text is technical (for logs) and never carries secret content.
class SecretStoreUnavailable : public std::runtime_error {
 public:
  explicit SecretStoreUnavailable(const std::string& why) : std::runtime_error(why) {}
};

// A store of generic secret items, each keyed by (service, account) and holding opaque bytes.
// Items are kept only in this machine's keyring and are readable only while it is unlocked;
// nothing is ever written to a file in the clear. Every call blocks until the store answered
// (it may talk to another process), is safe from any thread, and never shows a prompt: a
// store that would need the user to unlock it throws SecretStoreUnavailable instead.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's bytes, or none when there is no such item.
  virtual std::optional<SecretBytes> read(const std::string& service,
                                          const std::string& account) = 0;
  // Creates the item or replaces the bytes of the existing one.
  virtual void write(const std::string& service, const std::string& account,
                     std::span<const std::uint8_t> data) = 0;
  // Deletes the item; returns false when there was none.
  virtual bool remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace tesk::platform
