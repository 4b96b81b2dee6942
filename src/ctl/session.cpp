#include "ctl/session.h"

#include "ctl/cli.h"

namespace privhelper::ctl {

Session::Session(std::string socket_path, std::chrono::seconds timeout, std::FILE* err)
    : socket_path_(std::move(socket_path)), timeout_(timeout), err_(err) {}

void Session::Fail(int status, const std::string& message) {
  // The first failure wins: later ones are neither printed nor kept, so a follow-on error cannot
  // hide the cause.
  if (status_ == 0) {
    std::fprintf(err_, "privhelperctl: %s\n", message.c_str());
    status_ = status;
  }
}

void Session::Report(const Error& error) {
  switch (error.kind) {
    case ErrorKind::kCannotConnect:
    case ErrorKind::kUntrustedServer:
      return Fail(kExitNoDaemon, error.message);
    case ErrorKind::kRefused:
    case ErrorKind::kDisconnected:
      return Fail(kExitRefused, error.message);
    case ErrorKind::kTimeout:
      return Fail(kExitTimeout, error.message);
    case ErrorKind::kFailed:
    case ErrorKind::kNoSuchProcess:
    case ErrorKind::kNotPermitted:
      return Fail(kExitFailed, error.message);
    case ErrorKind::kUndecodable:
      return Fail(kExitProtocol, "cannot decode the reply: " + error.message);
    case ErrorKind::kInvalidArgument:
      return Fail(kExitUsage, error.message);
    case ErrorKind::kDenied:
      return Fail(kExitDenied, error.message);
  }
}

ClientOptions Session::options() const {
  ClientOptions options;
  options.socket_path = socket_path_;
  options.timeout = timeout_;
  return options;
}

bool Session::Connect() {
  Result<Client> client = Client::Connect(options());
  if (!client) {
    Report(client.error());
    return false;
  }
  client_.emplace(std::move(*client));
  return true;
}

}  // namespace privhelper::ctl
