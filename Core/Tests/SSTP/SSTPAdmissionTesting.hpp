// Helpers of the SSTP admission and start-options tests: outcome names, fixtures and a log
// capture that must never see a secret.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "TeskCore/membership/MemberLogin.hpp"
#include "TeskCore/membership/MemberServer.hpp"
#include "TeskCore/sstp/SSTPAdmissionError.hpp"
#include "TeskCore/sstp/SSTPNode.hpp"
#include "TeskCore/sstp/SSTPStartExpiry.hpp"
#include "TeskCore/sstp/SSTPStartOptionsError.hpp"
#include "TeskSupport/Executor.hpp"
#include "TeskSupport/Json.hpp"
#include "TeskSupport/Log.hpp"
#include "Testing/AsyncTesting.hpp"
#include "Testing/ErrorDescription.hpp"

namespace tesk::testing {

// "none", "SSTPAdmissionError.expired", "SSTPStartOptionsError.wrongNode",
// "SSTPStartExpiry(overdueSeconds: 0)", or describeError's name for anything else.
inline std::string describeSSTPError(std::exception_ptr error) {
  if (!error) return "none";
  try {
    std::rethrow_exception(error);
  } catch (const SSTPAdmissionError& e) {
    return std::string("SSTPAdmissionError.") + SSTPAdmissionError::name(e.kind());
  } catch (const SSTPStartOptionsError& e) {
    return e.what();
  } catch (const SSTPStartExpiry& e) {
    return e.what();
  } catch (...) {
    return describeError(std::current_exception());
  }
}

// The outcome of calling `f`: "none" when it returns.
template <class F>
std::string outcomeOf(F&& f) {
  try {
    f();
    return "none";
  } catch (...) {
    return describeSSTPError(std::current_exception());
  }
}

// runAsync for results without a default constructor (credentials, materials' hand-outs).
template <class T>
T runValue(asio::io_context& io, Async<T> operation) {
  auto wrapped = [](Async<T> inner) -> Async<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  return std::move(*runAsync(io, wrapped(std::move(operation))));
}

// Checks that `body` is the "sstp-connect" request of "member01" for "seoul-1": exactly the four
// members, the password as typed and the device's ID.
inline void expectConnectRequestBody(const std::string& body, const std::string& password,
                                     const std::string& deviceID) {
  const auto object = JsonReader().parseObject(body);
  object.requireExactKeys({"username", "password", "deviceId", "serverId"});
  EXPECT_EQ(object.requireString("username"), "member01");
  EXPECT_EQ(object.requireString("password"), password);
  EXPECT_EQ(object.requireString("deviceId"), deviceID);
  EXPECT_EQ(object.requireString("serverId"), "seoul-1");
}

inline SSTPNode seoulNode() {
  return SSTPNode("seoul-1", "sstp1.example.test", 443);
}

inline MemberServer sstpServer(std::string id, std::string endpoint,
                               std::optional<std::vector<std::int64_t>> ports = std::nullopt,
                               std::optional<std::vector<std::string>> protocols =
                                   std::vector<std::string>{"openvpn", "sstp"}) {
  return MemberServer{std::move(id),       "서울 1",         "KR",
                      std::move(endpoint), std::move(ports), std::move(protocols)};
}

// A login that validates, offering `servers`.
inline MemberLogin loginWith(std::vector<MemberServer> servers) {
  MemberLogin login;
  login.registrationId = 7;
  login.transportPolicy = "tcp-sstp-v1";
  login.servers = std::move(servers);
  return login;
}

// Collects every log line while alive; check() fails the test for a line holding a secret.
class SecretLogWatch {
 public:
  explicit SecretLogWatch(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {}

  void check() {
    std::lock_guard lock(mutex_);
    for (const auto& line : lines_) {
      for (const auto& secret : secrets_) {
        EXPECT_EQ(line.message.find(secret), std::string::npos)
            << "a log line holds a secret: " << line.category;
      }
    }
  }
  std::size_t lineCount() {
    std::lock_guard lock(mutex_);
    return lines_.size();
  }

 private:
  std::vector<std::string> secrets_;
  std::mutex mutex_;
  std::vector<LogLine> lines_;
  LogCaptureSink capture_{[this](const LogLine& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }};
};

}  // namespace tesk::testing
