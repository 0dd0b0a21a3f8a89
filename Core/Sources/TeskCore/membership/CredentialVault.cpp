/*
 * Keeps the device id, saved login and consent byte in a SecretStore under one service name. Each
 * public coroutine wraps an Items call in a std::function and hands it to Worker. Worker posts the
 * job to a single io_context thread and returns its value or exception through a OneShot that the
 * caller awaits. Items holds the synchronous logic: store errors become VaultFailure(unavailable),
 * and malformed contents become invalidData.
 */
#include "TeskCore/membership/CredentialVault.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

#include "TeskCore/membership/VaultFailure.hpp"
#include "TeskPlatform/secrets/SecretStore.hpp"
#include "TeskSupport/Crypto.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"
#include "TeskSupport/OneShot.hpp"
#include "TeskSupport/UUIDText.hpp"
#include "TeskSupport/Utf.hpp"

namespace tesk {

namespace {

const Log& vaultLog() {
  static const Log log("TeskVPN", "tunnel-lifecycle");
  return log;
}

struct Unit {};

}  // namespace

// The synchronous body of every operation; runs only on the worker thread.
struct CredentialVault::Items {
  std::shared_ptr<platform::SecretStore> store;
  std::string service;
  AppleClientPlatform platform;

  // Store calls with every store failure turned into VaultFailure(unavailable).
  template <class F>
  auto guarded(const char* what, F&& call) {
    // Only SecretStoreUnavailable is translated. Its text goes to the log while the caller sees
    // only the kind; any other exception passes through unchanged.
    try {
      return call();
    } catch (const platform::SecretStoreUnavailable& error) {
      vaultLog().error("keyring ", what, " failed: ", error.what());
      throw VaultFailure(VaultFailure::Kind::unavailable);
    }
  }

  std::optional<platform::SecretBytes> read(const char* account) {
    return guarded("read", [&] { return store->read(service, account); });
  }
  void write(const char* account, std::span<const std::uint8_t> data) {
    guarded("write", [&] {
      store->write(service, account, data);
      return Unit{};
    });
  }

  bool consent() {
    auto data = read(consentAccount);
    // Consent counts only as exactly one byte 0x01; no item, {0x02} or {0x01, 0x01} all read as
    // off.
    return data && data->size() == 1 && data->bytes()[0] == 0x01;
  }

  void setConsent(bool enabled) {
    const std::uint8_t byte = enabled ? 0x01 : 0x00;
    write(consentAccount, std::span<const std::uint8_t>(&byte, 1));
  }

  std::optional<MemberCredentials> savedLogin() {
    auto data = read(savedLoginAccount);
    if (!data) return std::nullopt;
    MemberCredentials credentials;
    // A JsonError from parsing or reading the object becomes invalidData.
    try {
      credentials = MemberCredentials::fromJson(JsonReader().parseObject(data->view()));
    } catch (const JsonError&) {
      throw VaultFailure(VaultFailure::Kind::invalidData);
    }
    // An entry with an empty field is refused, and the password is wiped first because the object
    // is discarded.
    if (credentials.username.empty() || credentials.password.empty()) {
      platform::wipeString(credentials.password);
      throw VaultFailure(VaultFailure::Kind::invalidData);
    }
    return credentials;
  }

  void saveLogin(const MemberCredentials& credentials, bool userRequested) {
    // Consent is checked before anything is validated or written, so a refused call leaves the
    // store untouched.
    if (!userRequested) throw VaultFailure(VaultFailure::Kind::consentRequired);
    if (credentials.username.empty() || credentials.password.empty()) {
      throw VaultFailure(VaultFailure::Kind::invalidData);
    }
    platform::SecretBytes encoded(JsonWriter::write(credentials.toJson()));
    write(savedLoginAccount, encoded.bytes());
  }

  void clearLogin() {
    // If the delete then fails, consent is already off, so the kept login is not used
    // automatically.
    setConsent(false);  // a failure here keeps the saved login
    guarded("delete", [&] { return store->remove(service, savedLoginAccount); });
  }

  std::string deviceID() {
    const std::string prefix = devicePrefix(platform);
    if (auto data = read(deviceIDAccount)) {
      std::string text(data->view());
      // If the text is shorter than the prefix, compare differs and it is refused. For ios,
      // "ios:<uuid>" passes, while "macos:<uuid>" or "ios:abc" throw and leave the item as it is.
      if (!utf::isValidUtf8(text) || text.compare(0, prefix.size(), prefix) != 0 ||
          text.size() < prefix.size() ||
          !parsesAsUUID(std::string_view(text).substr(prefix.size()))) {
        // Kept as it is: a device id is never replaced once written.
        throw VaultFailure(VaultFailure::Kind::invalidData);
      }
      return text;
    }
    // On first use the id is created and written inside the same job that found no item.
    std::string created = prefix + utf::asciiLowercase(crypto::uuidString());
    write(deviceIDAccount, crypto::bytesOf(created));
    return created;
  }
};

// One thread that runs the operations one after another, in the order they were asked for.
class CredentialVault::Worker {
 public:
  // guard_ is constructed before thread_, so io_.run() has outstanding work and does not return
  // before the first job is posted.
  Worker() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Worker() {
    // Dropping the guard lets run() return once the queued jobs are done; join waits for them.
    guard_.reset();
    thread_.join();
  }

  template <class T>
  Async<T> run(std::function<T()> body) {
    OneShot<T> outcome;
    // The job's value or exception is placed in the OneShot that this coroutine awaits; the job
    // itself runs on the worker thread.
    asio::post(io_, [outcome, body = std::move(body)] {
      try {
        outcome.resume(body());
      } catch (...) {
        outcome.fail(std::current_exception());
      }
    });
    co_return co_await outcome.wait();
  }

 private:
  // Declaration order matters: io_ must exist before guard_ takes its executor and before thread_
  // runs it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Example: with no service and ios, the name is "brenn.teskvpn.ios.development.credentials".
CredentialVault::CredentialVault(std::shared_ptr<platform::SecretStore> store,
                                 std::optional<std::string> service, AppleClientPlatform platform)
    : items_(std::make_shared<Items>(Items{
          std::move(store),
          service ? std::move(*service)
                  : "brenn.teskvpn." + std::string(rawValue(platform)) + ".development.credentials",
          platform})),
      worker_(std::make_unique<Worker>()) {}

// Defined here, where Items and Worker are complete types. worker_ is destroyed before items_, so
// pending jobs finish while Items is still alive.
CredentialVault::~CredentialVault() = default;

const std::string& CredentialVault::service() const {
  return items_->service;
}

AppleClientPlatform CredentialVault::platform() const {
  return items_->platform;
}

// Each job is named before the await: g++ 12 mishandles a temporary with captures inside co_await.
Async<std::string> CredentialVault::deviceID() {
  // Each job holds its own reference to Items through the captured shared pointer.
  std::function<std::string()> job = [items = items_] { return items->deviceID(); };
  co_return co_await worker_->run<std::string>(std::move(job));
}

Async<std::optional<MemberCredentials>> CredentialVault::savedLogin() {
  std::function<std::optional<MemberCredentials>()> job = [items = items_] {
    return items->savedLogin();
  };
  co_return co_await worker_->run<std::optional<MemberCredentials>>(std::move(job));
}

Async<void> CredentialVault::saveLogin(MemberCredentials credentials, bool userRequested) {
  // Copies of the std::function share this one MemberCredentials, and its password is wiped after
  // the store call whether it succeeds or fails.
  auto shared = std::make_shared<MemberCredentials>(std::move(credentials));
  std::function<Unit()> job = [items = items_, shared, userRequested] {
    try {
      items->saveLogin(*shared, userRequested);
    } catch (...) {
      platform::wipeString(shared->password);
      throw;
    }
    platform::wipeString(shared->password);
    return Unit{};
  };
  // The result is discarded, but a failure rethrown by the OneShot reaches the caller.
  co_await worker_->run<Unit>(std::move(job));
}

Async<void> CredentialVault::clearLogin() {
  std::function<Unit()> job = [items = items_] {
    items->clearLogin();
    return Unit{};
  };
  co_await worker_->run<Unit>(std::move(job));
}

Async<bool> CredentialVault::automaticLoginEnabled() {
  // The consent byte is read on the worker thread like every other operation.
  std::function<bool()> job = [items = items_] { return items->consent(); };
  co_return co_await worker_->run<bool>(std::move(job));
}

Async<void> CredentialVault::setAutomaticLoginEnabled(bool enabled) {
  std::function<Unit()> job = [items = items_, enabled] {
    items->setConsent(enabled);
    return Unit{};
  };
  co_await worker_->run<Unit>(std::move(job));
}

}  // namespace tesk
