#include "service/request_dispatcher.h"

#include <string>
#include <bit>
#include <stdexcept>
#include <utility>

#include "audit/audit_trail.h"
#include "service/reply_envelope.h"
#include "service/request_reading.h"

namespace privhelper {
namespace {

// Passes the handler's reply on untouched, keeping what it said for the audit. A
// sender that wants no reply gets none, but the audit still learns the outcome.
class OutcomeRecorder final : public Connection {
 public:
  OutcomeRecorder(Connection& remote, bool forward, bool describe)
      : remote_(remote), forward_(forward), describe_(describe) {}

  void xpc_connection_send_message(Reply reply) override {
    if (describe_) outcome_ = audit::DescribeReply(reply.body);
    if (forward_) remote_.xpc_connection_send_message(std::move(reply));
  }
  std::uint32_t xpc_connection_get_euid() const override { return remote_.xpc_connection_get_euid(); }

  const std::string& outcome() const { return outcome_; }

 private:
  Connection& remote_;
  bool forward_;
  bool describe_;  // false while the trail would write nothing of it
  std::string outcome_ = "no reply";
};

void ServeAudited(const Command& command, const Request& request, Connection& remote,
                  audit::ConnectionAudit& audit) {
  const bool writes = audit.Writes();
  OutcomeRecorder recorder(remote, request.id != 0, writes);
  if (request.id != 0) {
    command.handler(request, recorder);
  } else {
    Request answered = request;
    answered.id = 1;  // any id: the recorder sends nothing on
    command.handler(answered, recorder);
  }
  if (writes) {
    audit.Carried(command.key, request.body, recorder.outcome());
  } else {
    audit.CarriedUnwritten(command.key);
  }
}

}  // namespace

RequestDispatcher::RequestDispatcher(PeerRegistry& registry, CommandTable commands)
    : registry_(registry), commands_(commands) {
  // A request's rows are a 64-bit set.
  if (commands_.size() > 64) throw std::length_error("more commands than a request's row set holds");
  for (std::size_t row = 0; row < commands_.size(); ++row) rows_.emplace(commands_[row].key, row);
}

void RequestDispatcher::HandleEvent(PeerConnection& peer, PeerSession& session, const Event& event,
                                    bool& registered) const {
  if (!registered) {
    registry_.AddPeer(PeerIdentity(peer));
    registered = true;
  }
  const Request* request = std::get_if<Request>(&event);
  if (request == nullptr) return;

  audit::ConnectionAudit* audit = session.Audit();
  Connection& remote = request->remote ? *request->remote : peer;
  // The rows whose keys the request carries (with a string), in the table's order.
  std::uint64_t carried = 0;
  for (const auto& [key, value] : request->body.items()) {
    if (!IsCommandValue(value)) continue;
    if (const auto row = rows_.find(key); row != rows_.end()) carried |= std::uint64_t{1} << row->second;
  }
  for (; carried != 0; carried &= carried - 1) {
    const Command& command = commands_[static_cast<std::size_t>(std::countr_zero(carried))];
    // "quit" alone lets the walk go on, when the registry does not end the daemon.
    if (command.key == kQuitKey) {
      session.BeginCommand(false);
      // Written first: the registry may end the process.
      if (audit != nullptr) audit->Carried(command.key, request->body, "no reply");
      registered = false;
      if (!registry_.HandleQuit(PeerIdentity(peer))) return;
      continue;
    }
    // A command outside the peer's grant runs nothing: its one reply says so.
    if (!session.CommandGranted(command.key)) {
      session.BeginCommand(false);
      ReplyEnvelope(*request, remote).SetString(kDeniedKey, command.key).Send();
      if (audit != nullptr) audit->Denied(command.key);
      return;
    }
    session.BeginCommand(command.duration == Duration::kQuick);
    if (!command.handler) return;
    if (audit != nullptr && command.changes) {
      ServeAudited(command, *request, remote, *audit);
    } else {
      command.handler(*request, remote);
      if (audit != nullptr) audit->Served(command.key);
    }
    return;
  }
}

}  // namespace privhelper
