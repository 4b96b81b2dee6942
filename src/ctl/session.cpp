/*
 * Sends requests over one client connection and turns its failures into a single message and exit
 * status. Connect has to succeed before Call or Pipeline, which use client_ unchecked. Call is a
 * Pipeline of one request. Lost words a broken exchange and passes it to Fail; status_ and
 * answered_ last as long as the session, so earlier calls affect what later ones report.
 */
#include "ctl/session.h"

#include <deque>

#include "ctl/cli.h"
#include "privhelper_settings.h"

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

bool Session::Connect() {
  std::string error;
  client_ = client::Client::Connect(socket_path_, error);
  if (client_) return true;
  Fail(kExitNoDaemon, "cannot connect to " + socket_path_ + ": " + error + "; is privhelperd running?");
  return false;
}

void Session::Lost(client::AwaitStatus status) {
  if (status == client::AwaitStatus::kTimeout) {
    Fail(kExitTimeout, "no reply from privhelperd within " + std::to_string(timeout_.count()) + " s");
  } else if (answered_) {
    // One reply in any earlier call is enough to rule out a refusal at admission.
    Fail(kExitRefused, "privhelperd closed the connection before answering every request");
  } else {
    // A refused client is closed before anything it sent is read: that is all we see.
    Fail(kExitRefused, "privhelperd at " + socket_path_ +
                           " closed the connection without answering: its admission check "
                           "refused this client (the requirement built with this client is: " +
                           std::string(settings::ClientCodeRequirement) + ")");
  }
}

std::optional<Dictionary> Session::Call(const Dictionary& request) {
  std::optional<Dictionary> reply;
  // `reply` stays empty when Pipeline fails, so its result needs no check.
  Pipeline(
      1, [&](std::size_t) { return request; }, [&](std::size_t, Dictionary& r) { reply = std::move(r); });
  return reply;
}

// Replies are taken in request order. With count 5 and window 2, requests 0 and 1 go out, and
// reply 0 makes room for request 2. A count of 0 succeeds without sending. `window` must be at
// least 1, or nothing is queued and the connection is reported closed. `make` can be asked for the
// same index again after a failed Queue.
bool Session::Pipeline(std::size_t count, const std::function<Dictionary(std::size_t)>& make,
                       const std::function<void(std::size_t, Dictionary&)>& take, std::size_t window) {
  std::deque<std::uint64_t> in_flight;
  std::size_t sent = 0;
  std::size_t received = 0;
  while (received < count) {
    while (sent < count && in_flight.size() < window) {
      // Queued: the window leaves in one send when the first reply is awaited.
      const std::optional<std::uint64_t> id = client_->Queue(make(sent));
      if (!id) break;  // the daemon has gone: the await below says how
      in_flight.push_back(*id);
      ++sent;
    }
    // Queue failed and no request is left to await, so the cause is taken to be a closed
    // connection.
    if (in_flight.empty()) {
      Lost(client::AwaitStatus::kClosed);
      return false;
    }
    Dictionary reply;
    const client::AwaitStatus status = client_->AwaitReply(in_flight.front(), timeout_, reply);
    if (status != client::AwaitStatus::kReply) {
      Lost(status);
      return false;
    }
    answered_ = true;
    in_flight.pop_front();
    take(received++, reply);
  }
  return true;
}

}  // namespace privhelper::ctl
