// One connection to the daemon as privhelperctl uses it: every way it can go wrong is
// told to the person once, on standard error, and mapped to an exit status.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include <privhelper/client.h>

namespace privhelper::ctl {

class Session {
 public:
  Session(std::string socket_path, std::chrono::seconds timeout, std::FILE* err);

  // False (told, status set) when the socket cannot be reached.
  bool Connect();
  Client& client() { return *client_; }
  // What Connect() connects with: for more connections to the same daemon.
  ClientOptions options() const;

  // The value of a call; nothing when it failed (told, status set).
  template <typename T>
  std::optional<T> Take(Result<T> result) {
    if (!result) {
      Report(result.error());
      return std::nullopt;
    }
    return std::move(*result);
  }
  bool Take(const Result<void>& result) {
    if (!result) Report(result.error());
    return result.ok();
  }

  // Tells the person `message` and keeps `status` as the exit status.
  void Fail(int status, const std::string& message);
  // The exit status of the error's kind, and its message.
  void Report(const Error& error);
  int status() const { return status_; }
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  std::string socket_path_;
  std::chrono::seconds timeout_;
  std::FILE* err_;
  std::optional<Client> client_;
  int status_ = 0;
};

}  // namespace privhelper::ctl
