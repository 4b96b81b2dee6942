// One connection to the daemon as privhelperctl uses it: every way it can go wrong is
// told to the person once, on standard error, and mapped to an exit status.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/client.h"

namespace privhelper::ctl {

class Session {
 public:
  Session(std::string socket_path, std::chrono::seconds timeout, std::FILE* err);

  // False (told, status set) when the socket cannot be reached.
  bool Connect();
  // One request and its reply; nothing (told, status set) when none came.
  std::optional<Dictionary> Call(const Dictionary& request);
  // Requests 0..count-1 made by `make`, their replies handed to `take` in order, at
  // most `window` unanswered at a time so that neither side's buffers fill up.
  bool Pipeline(std::size_t count, const std::function<Dictionary(std::size_t)>& make,
                const std::function<void(std::size_t, Dictionary&)>& take, std::size_t window = 256);

  // Tells the person `message` and keeps `status` as the exit status.
  void Fail(int status, const std::string& message);
  int status() const { return status_; }
  client::Client& client() { return *client_; }
  std::chrono::seconds timeout() const { return timeout_; }
  bool answered() const { return answered_; }

  // Reports a send or await that came to nothing.
  void Lost(client::AwaitStatus status);

 private:
  std::string socket_path_;
  std::chrono::seconds timeout_;
  std::FILE* err_;
  std::unique_ptr<client::Client> client_;
  bool answered_ = false;  // a reply came on this connection, so admission let us in
  int status_ = 0;
};

}  // namespace privhelper::ctl
