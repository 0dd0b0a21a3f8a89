// A fake membership API over real TLS, a client that trusts it, and a log capture that must
// never see a password.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TeskCore/membership/MemberFailure.hpp"
#include "TeskCore/membership/MemberHTTPTransport.hpp"
#include "TeskPlatform/http/CurlHttpClient.hpp"
#include "TeskSupport/Log.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/FakeMembershipServer.hpp"

namespace tesk {

class MembershipHTTPSTest : public ::testing::Test {
 protected:
  // Every password the tests send; none may reach a log line.
  static constexpr const char* kPassword = "pw-Qx7!secret";

  void TearDown() override {
    std::lock_guard lock(linesMutex_);
    for (const auto& line : lines_) {
      for (const auto& secret : secrets_) {
        EXPECT_EQ(line.message.find(secret), std::string::npos) << "a log line holds a password";
      }
    }
  }

  // Remembers another password the log must not show.
  void treatAsSecret(std::string secret) { secrets_.push_back(std::move(secret)); }

  template <class T>
  T run(Async<T> operation) {
    return testing::runAsync(io, std::move(operation), std::chrono::seconds(30));
  }

  // Runs `io` until `done()` holds or `limit` passes; returns whether it holds. Restarts `io`
  // whenever it ran out of work: a request in flight keeps no work on it.
  template <class Predicate>
  bool runUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  // The failure `operation` ends with (null when it succeeds).
  template <class T>
  std::exception_ptr failureOf(Async<T> operation) {
    try {
      run(std::move(operation));
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  static std::optional<MemberFailure> memberFailure(std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const MemberFailure& failure) {
      return failure;
    } catch (...) {
    }
    return std::nullopt;
  }

  template <class E>
  static bool is(std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const E&) {
      return true;
    } catch (...) {
    }
    return false;
  }

  std::mutex linesMutex_;
  std::vector<LogLine> lines_;
  std::vector<std::string> secrets_{kPassword};
  LogCaptureSink capture_{[this](const LogLine& line) {
    std::lock_guard lock(linesMutex_);
    lines_.push_back(line);
  }};

  asio::io_context io;
  testing::FakeMembershipServer server;
  std::shared_ptr<platform::CurlHttpClient> client =
      std::make_shared<platform::CurlHttpClient>(platform::CurlHttpClient::Options{server.caPEM()});
  std::shared_ptr<MemberHTTPTransport> transport =
      std::make_shared<MemberHTTPTransport>(server.baseURL(), client);
};

}  // namespace tesk
