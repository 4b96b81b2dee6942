// What a call returns: its value, or an error a caller can tell apart by kind.
#pragma once

#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace privhelper {

enum class ErrorKind {
  kCannotConnect,    // nothing listens on the socket, or it cannot be reached
  kRefused,          // the connection ended before any reply: the admission check
                     // refused this client
  kTimeout,          // no reply within the client's timeout; the connection is unusable
  kDisconnected,     // the daemon ended the connection after it had answered before
  kFailed,           // the daemon answered that the command failed
  kUndecodable,      // the reply lacks what the command answers, or its record is malformed
  kInvalidArgument,  // the request cannot be sent as asked: a text with a NUL inside, a
                     // pid or nice value out of range; nothing was sent
  kNoSuchProcess,    // the command failed and the process does not exist (any more)
  kNotPermitted,     // the command failed on a process that exists: the kernel refused
                     // the daemon (a signal or nice value it may not give that process)
  kUntrustedServer,  // the process listening on the socket is not of the user the daemon
                     // runs as (ClientOptions::server_uid): nothing was sent
  kDenied,           // the daemon admitted this client but did not grant it this command
                     // (its policy file, privhelper-clients(5)); nothing was run, and the
                     // connection stays usable for the commands it was granted
};

// "cannot connect", "refused", ...: for messages and logs.
const char* ErrorKindName(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string message;  // for a person: what was asked and what went wrong
};

// Thrown by Result::value() on an error: reading a value that is not there is a
// fault of the caller, as with std::optional.
class BadResultAccess : public std::logic_error {
 public:
  explicit BadResultAccess(const Error& error)
      : std::logic_error("privhelper: value() of an error result: " + error.message) {}
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { Check(); return std::get<0>(state_); }
  const T& value() const& { Check(); return std::get<0>(state_); }
  T&& value() && { Check(); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only on an error.
  const Error& error() const { return std::get<1>(state_); }

 private:
  void Check() const {
    if (!ok()) throw BadResultAccess(std::get<1>(state_));
  }
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {
    if (!ok_) throw BadResultAccess(error_);
  }
  const Error& error() const { return error_; }

 private:
  Error error_{ErrorKind::kFailed, {}};
  bool ok_ = true;
};

}  // namespace privhelper
