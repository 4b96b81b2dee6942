// The audit trail: one entry for each command carried out that changes the machine, for
// each denial, and one at the end of each connection with its counts. What an entry
// says and when one is written is decided here; a Sink puts it somewhere (the journal).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/value.h"

namespace privhelper::audit {

// Who is behind a connection, as admission established it.
struct Client {
  std::int32_t pid = 0;
  std::uint32_t uid = 0;
  std::string executable;                   // empty when it could not be read
  std::optional<std::uint64_t> start_time;  // clock ticks after boot (/proc stat field 22)
  std::string admitted_by;                  // the rules that admitted it: "built-in", a file
};

struct Field {
  std::string name;  // PRIVHELPER_...
  std::string value;
  bool operator==(const Field&) const = default;
};

// One entry: its kind's MESSAGE_ID, its one-line text and its structured fields.
struct Entry {
  std::string_view message_id;
  std::string text;
  std::vector<Field> fields;
};

// Where entries go. Called from any connection's thread.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Entry& entry) = 0;
};

// The journal identifier the entries carry, apart from the daemon's own lines.
inline constexpr std::string_view kIdentifier = "privhelperd-audit";

// One id per kind of entry, fixed for good: journalctl MESSAGE_ID=... finds them.
inline constexpr std::string_view kCommandMessageId = "28f98e78ad0f4a8b9cd58c269703939a";
inline constexpr std::string_view kDeniedMessageId = "b4ab5ab447ad4e3392acc3807f1d2ff9";
inline constexpr std::string_view kConnectionMessageId = "e90310fd7d1e409d8988b1df8e24b5e7";
inline constexpr std::string_view kEndedMessageId = "4930c2f527d84e2a875dd2881250bd75";

// Why the daemon itself ended a connection.
enum class EndReason {
  kReplyNotRead,  // a reply was not taken within the send deadline and pace
  kReplyShare,    // a reply would pass its user's share of reply bytes, or the total
  kRequestShare,  // a request would pass its user's share of request bytes, or the total
};

// Each user's entries are paced by a bucket of `burst` tokens, one more every `refill`:
// a flood costs a count, not the journal. Past `users` buckets, the users beyond share
// one.
struct Limits {
  std::uint32_t burst = 64;
  std::chrono::milliseconds refill{200};
  std::size_t users = 1024;
};

// The reply as the audit records it: each field as key=value, strings escaped, a
// descriptor as <descriptor>; "no reply" when nothing was sent.
std::string DescribeReply(const Dictionary& reply);

// The request's arguments (every field but the command's key), as key=value pairs in
// the order sent: integers as the commands read them (their low 32 bits), strings
// escaped and quoted. Keys that are not lowercase names are counted, not written.
struct Arguments {
  std::string text;
  std::vector<Field> fields;  // PRIVHELPER_ARG_<KEY>
};
Arguments DescribeArguments(const Dictionary& request, std::string_view command_key);

class Trail {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;
  // The set a command key belongs to, for a connection's counts ("read", "control").
  using SetOf = std::function<std::string_view(std::string_view key)>;

  Trail(Sink& sink, SetOf set_of, Limits limits = {}, Now now = &std::chrono::steady_clock::now);

  // One connection's view of its user's pacing. While the user's bucket is known to be
  // empty, the connection counts what it may not write here, with no lock taken; the
  // count joins the bucket's at the connection's next try, and at its end.
  struct Pacing {
    std::chrono::steady_clock::time_point until{};
    std::uint64_t suppressed = 0;
  };
  // True while `pacing` knows that nothing of its user would be written.
  bool Paced(const Pacing& pacing) const { return now_() < pacing.until; }

  void Command(const Client& client, std::string_view key, const Dictionary& request,
               std::string_view outcome, Pacing* pacing = nullptr);
  void Denied(const Client& client, std::string_view key, Pacing* pacing = nullptr);

  struct Counts {
    std::uint64_t served = 0;
    std::uint64_t denied = 0;
    std::map<std::string, std::uint64_t, std::less<>> served_by_set;
    std::map<std::string, std::uint64_t, std::less<>> denied_by_set;
  };
  // Nothing is written for a connection that was neither served nor denied anything;
  // what `pacing` counted joins its user's bucket either way.
  void ConnectionEnded(const Client& client, const Counts& counts, Pacing* pacing = nullptr);
  // `bytes`: the reply's or request's size as charged.
  void EndedByDaemon(const Client& client, EndReason reason, std::uint64_t bytes);

  std::string_view SetOfKey(std::string_view key) const { return set_of_(key); }

 private:
  struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
    std::uint64_t suppressed = 0;
  };
  // True when the user may write now; `suppressed` is what it was not allowed since.
  // With `pacing`, a refusal is known to the connection until the next token, and,
  // unless `last`, a try before then costs no lock.
  bool Take(std::uint32_t uid, std::uint64_t& suppressed, Pacing* pacing = nullptr, bool last = false);
  void Write(const Client& client, std::uint64_t suppressed, Entry entry);

  Sink& sink_;
  SetOf set_of_;
  Limits limits_;
  Now now_;
  std::mutex lock_;
  std::map<std::uint32_t, Bucket> buckets_;  // guarded by lock_
  Bucket shared_;                            // guarded by lock_
};

// One connection's part of the trail: its client, and the counts its end entry gives.
// Used by the connection's own thread only.
class ConnectionAudit {
 public:
  ConnectionAudit(Trail& trail, Client client) : trail_(trail), client_(std::move(client)) {}

  // False while an entry of this connection would not be written: its outcome need not
  // be described.
  bool Writes() const { return !trail_.Paced(pacing_); }
  // A command that changes the machine, carried out, with what its reply said.
  void Carried(std::string_view key, const Dictionary& request, std::string_view outcome);
  // The same while it `Writes()` nothing: counted as not written.
  void CarriedUnwritten(std::string_view key) {
    Served(key);
    ++pacing_.suppressed;
  }
  // Any other command served.
  void Served(std::string_view key);
  void Denied(std::string_view key);
  void EndedByDaemon(EndReason reason, std::uint64_t bytes) { trail_.EndedByDaemon(client_, reason, bytes); }
  // Writes the end entry once; later calls do nothing.
  void End();

  const Client& client() const { return client_; }

 private:
  Trail& trail_;
  Client client_;
  Trail::Counts counts_;
  Trail::Pacing pacing_;
  bool ended_ = false;
};

}  // namespace privhelper::audit
