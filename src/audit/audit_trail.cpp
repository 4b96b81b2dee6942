/*
 * Writes audit entries for commands, denials and ended connections, each as a readable text line
 * plus named fields. Take comes first in every path: a token bucket for the uid decides whether
 * the entry may be written, and Write then adds the client's details and passes it to the sink.
 * ConnectionAudit sits on top for one connection, counting served and denied commands by set and
 * reporting the totals at its end. Its Pacing lets a throttled connection be refused without the
 * lock; entries not written are counted there, then in the bucket, and reported by the next entry
 * that gets a token.
 */
#include "audit/audit_trail.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "base/text_escape.h"

namespace privhelper::audit {
namespace {

// Bounds on what one entry may carry: a script's arguments are the client's to choose.
constexpr std::size_t kValueLimit = 1024;
constexpr std::size_t kMaxArguments = 16;
constexpr std::size_t kMaxKeyLength = 32;

std::string Escaped(std::string_view text, std::size_t limit = kValueLimit) {
  std::string out;
  if (!AppendEscaped(out, text, limit)) out += "[cut]";
  return out;
}

// Journal field names are uppercase; a client's key becomes one only when it is a
// plain lowercase name.
bool IsPlainKey(std::string_view key) {
  // Taking lowercase only also keeps field names apart: if `Path` were accepted, Upper would give
  // it the same name as `path`. The first character must be a letter, so `_x` and `9x` are turned
  // down.
  if (key.empty() || key.size() > kMaxKeyLength || key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin(), key.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// A value as text, and whether it is a string (quoted in the text line).
std::pair<std::string, bool> ValueText(const Value& value) {
  if (const auto* text = value.get_if<std::string>()) return {Escaped(*text), true};
  // Only the low 32 bits are shown, read as signed: 4294967297 is logged as 1 and 4294967295 as
  // -1.
  if (const auto* number = value.get_if<std::int64_t>()) {
    // As request_reading.h reads every integer argument.
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*number)));
    return {std::to_string(low), false};
  }
  // From here on a value is named by its type, Data with its size as well, so large or nested
  // contents stay out of the entry.
  if (value.get_if<std::uint64_t>() != nullptr) return {"<uint64>", false};
  if (value.get_if<bool>() != nullptr) return {"<bool>", false};
  if (value.get_if<double>() != nullptr) return {"<double>", false};
  if (const auto* data = value.get_if<Data>()) return {"<data " + std::to_string(data->size()) + " bytes>", false};
  if (value.get_if<Array>() != nullptr) return {"<array>", false};
  if (value.get_if<Dictionary>() != nullptr) return {"<dictionary>", false};
  if (value.get_if<DescriptorRef>() != nullptr) return {"<descriptor>", false};
  return {"<null>", false};
}

void AppendPair(std::string& out, std::string_view key, const std::pair<std::string, bool>& value) {
  if (!out.empty()) out += ' ';
  out += key;
  out += '=';
  if (!value.second) {
    out += value.first;
    return;
  }
  // The escape keeps quotes; inside a quoted value one must not end it.
  out += '"';
  // The value a"b is written as "a\x22b", so a client cannot close the quotes and add a pair of
  // its own. The field built from the same value keeps the plain quote, since it has no quotes
  // around it.
  for (const char c : value.first) {
    if (c == '"') {
      out += "\\x22";
    } else {
      out += c;
    }
  }
  out += '"';
}

void AppendClient(Entry& entry, const Client& client, std::uint64_t suppressed) {
  // An unknown executable or start time shows as "?" in the text. The start field is left out in
  // that case, so it holds a number wherever it appears.
  const std::string executable = client.executable.empty() ? "?" : Escaped(client.executable);
  const std::string admitted_by = Escaped(client.admitted_by);
  entry.text += "; client pid " + std::to_string(client.pid) + ", uid " + std::to_string(client.uid) +
                ", executable " + executable + ", start " +
                (client.start_time ? std::to_string(*client.start_time) : std::string("?")) + ", admitted by " +
                admitted_by;
  entry.fields.push_back({"PRIVHELPER_CLIENT_PID", std::to_string(client.pid)});
  entry.fields.push_back({"PRIVHELPER_CLIENT_UID", std::to_string(client.uid)});
  entry.fields.push_back({"PRIVHELPER_CLIENT_EXE", executable});
  if (client.start_time) entry.fields.push_back({"PRIVHELPER_CLIENT_START", std::to_string(*client.start_time)});
  entry.fields.push_back({"PRIVHELPER_ADMITTED_BY", admitted_by});
  if (suppressed > 0) {
    entry.text += " (" + std::to_string(suppressed) + " earlier entries of this uid not written)";
    entry.fields.push_back({"PRIVHELPER_SUPPRESSED", std::to_string(suppressed)});
  }
}

// "12 (read 11, control 1)", with a field for the total and one per set.
std::string CountsText(std::uint64_t total, const std::map<std::string, std::uint64_t, std::less<>>& by_set,
                       std::string_view field, std::vector<Field>& fields) {
  fields.push_back({std::string(field), std::to_string(total)});
  std::string out = std::to_string(total);
  std::string parts;
  // The parts can add up to less than the total, because CountIn skips a command whose set is
  // empty: 12 served with one such command may read "12 (read 11)".
  for (const auto& [set, count] : by_set) {
    if (!parts.empty()) parts += ", ";
    parts += set + " " + std::to_string(count);
    fields.push_back({std::string(field) + "_" + Upper(set), std::to_string(count)});
  }
  if (!parts.empty()) out += " (" + parts + ")";
  return out;
}

}  // namespace

std::string DescribeReply(const Dictionary& reply) {
  std::string out;
  for (const auto& [key, value] : reply.items()) AppendPair(out, Escaped(key, 64), ValueText(value));
  return out.empty() ? "no reply" : out;
}

Arguments DescribeArguments(const Dictionary& request, std::string_view command_key) {
  Arguments out;
  std::size_t left_out = 0;
  for (const auto& [key, value] : request.items()) {
    if (key == command_key) continue;
    // Keys that cannot become a field name and arguments past the sixteenth are counted, not
    // shown: 20 plain keys give 16 pairs and "(4 more fields)". The command key itself is not
    // counted.
    if (!IsPlainKey(key) || out.fields.size() == kMaxArguments) {
      ++left_out;
      continue;
    }
    const auto text = ValueText(value);
    AppendPair(out.text, key, text);
    out.fields.push_back({"PRIVHELPER_ARG_" + Upper(key), text.first});
  }
  if (left_out > 0) {
    if (!out.text.empty()) out.text += ' ';
    out.text += "(" + std::to_string(left_out) + " more fields)";
  }
  return out;
}

Trail::Trail(Sink& sink, SetOf set_of, Limits limits, Now now)
    : sink_(sink), set_of_(std::move(set_of)), limits_(limits), now_(std::move(now)) {
  // The shared bucket starts full like a user's own. It serves the uids that find no room in the
  // table.
  shared_.tokens = limits_.burst;
  shared_.last = now_();
}

bool Trail::Take(std::uint32_t uid, std::uint64_t& suppressed, Pacing* pacing, bool last) {
  const auto now = now_();
  // This shortcut reads and writes the Pacing without the lock, so calls that share one must not
  // overlap. `last` skips it, so that a closing entry always reaches the bucket.
  if (pacing != nullptr && !last && now < pacing->until) {
    ++pacing->suppressed;
    return false;
  }
  std::lock_guard hold(lock_);
  auto refill = [&](Bucket& bucket) {
    // With a refill of 10 seconds, 5 seconds earn half a token. `now` is read before the lock is
    // taken, so another thread may have stored a later time in `last`; max keeps that from costing
    // tokens.
    const double earned = std::chrono::duration<double>(now - bucket.last) /
                          std::chrono::duration<double>(limits_.refill);
    bucket.tokens = std::min<double>(limits_.burst, bucket.tokens + std::max(0.0, earned));
    bucket.last = now;
  };
  auto it = buckets_.find(uid);
  // The scan runs only for a uid without a bucket while the table is full, so users already in it
  // do not pay for it.
  if (it == buckets_.end() && buckets_.size() >= limits_.users) {
    // A user whose bucket is full again and owes no count is as good as new.
    for (auto at = buckets_.begin(); at != buckets_.end();) {
      refill(at->second);
      const bool as_new = at->second.tokens >= limits_.burst && at->second.suppressed == 0;
      at = as_new ? buckets_.erase(at) : std::next(at);
    }
  }
  // If the scan freed nothing, the uid draws on the shared bucket together with every other uid
  // left out, which keeps the table within its bound.
  Bucket* bucket = &shared_;
  if (it != buckets_.end()) {
    bucket = &it->second;
  } else if (buckets_.size() < limits_.users) {
    bucket = &buckets_.emplace(uid, Bucket{static_cast<double>(limits_.burst), now, 0}).first->second;
  }
  refill(*bucket);
  // Moved before the token test so the count survives either way: it is reported with this entry
  // or waits in the bucket.
  if (pacing != nullptr) bucket->suppressed += std::exchange(pacing->suppressed, 0);
  if (bucket->tokens < 1) {
    ++bucket->suppressed;
    if (pacing != nullptr) {
      // The time until the bucket holds a whole token: with 0.25 tokens and a refill of 10
      // seconds, 7.5 seconds. Another connection of the uid may take that token first; Take then
      // refuses again and sets a new time.
      pacing->until = now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(limits_.refill) * (1 - bucket->tokens));
    }
    return false;
  }
  bucket->tokens -= 1;
  suppressed = std::exchange(bucket->suppressed, 0);
  return true;
}

void Trail::Write(const Client& client, std::uint64_t suppressed, Entry entry) {
  // Take has let go of the lock by now, so a slow sink does not hold up other callers waiting for
  // a bucket.
  AppendClient(entry, client, suppressed);
  sink_.Write(entry);
}

void Trail::Command(const Client& client, std::string_view key, const Dictionary& request,
                    std::string_view outcome, Pacing* pacing) {
  // A flood is refused before any text is built.
  std::uint64_t suppressed = 0;
  if (!Take(client.uid, suppressed, pacing)) return;
  Arguments arguments = DescribeArguments(request, key);
  Entry entry{kCommandMessageId, std::string(key), {}};
  if (!arguments.text.empty()) entry.text += " " + arguments.text;
  entry.text += ": ";
  entry.text += outcome;
  entry.fields.push_back({"PRIVHELPER_COMMAND", std::string(key)});
  for (Field& field : arguments.fields) entry.fields.push_back(std::move(field));
  entry.fields.push_back({"PRIVHELPER_OUTCOME", std::string(outcome)});
  Write(client, suppressed, std::move(entry));
}

void Trail::Denied(const Client& client, std::string_view key, Pacing* pacing) {
  std::uint64_t suppressed = 0;
  if (!Take(client.uid, suppressed, pacing)) return;
  Entry entry{kDeniedMessageId, "denied " + Escaped(key, 64), {}};
  entry.fields.push_back({"PRIVHELPER_COMMAND", Escaped(key, 64)});
  entry.fields.push_back({"PRIVHELPER_OUTCOME", "denied"});
  Write(client, suppressed, std::move(entry));
}

void Trail::ConnectionEnded(const Client& client, const Counts& counts, Pacing* pacing) {
  std::uint64_t suppressed = 0;
  // A connection that carried no command costs neither an entry nor a token.
  if (counts.served == 0 && counts.denied == 0) {
    if (pacing != nullptr && pacing->suppressed != 0) {
      // Nothing to write, but the count is not lost: it waits in the bucket.
      std::lock_guard hold(lock_);
      auto it = buckets_.find(client.uid);
      (it == buckets_.end() ? shared_ : it->second).suppressed += std::exchange(pacing->suppressed, 0);
    }
    return;
  }
  // This is the connection's last use of its Pacing, so its count has to reach the bucket now,
  // even if this entry is refused.
  if (!Take(client.uid, suppressed, pacing, true)) return;
  Entry entry{kConnectionMessageId, "connection ended: served ", {}};
  entry.text += CountsText(counts.served, counts.served_by_set, "PRIVHELPER_SERVED", entry.fields);
  entry.text += ", denied ";
  entry.text += CountsText(counts.denied, counts.denied_by_set, "PRIVHELPER_DENIED", entry.fields);
  Write(client, suppressed, std::move(entry));
}

void Trail::EndedByDaemon(const Client& client, EndReason reason, std::uint64_t bytes) {
  std::uint64_t suppressed = 0;
  // Draws on the same bucket as the uid's other entries. With no Pacing passed, a refusal is
  // counted in the bucket at once.
  if (!Take(client.uid, suppressed)) return;
  struct Named {
    std::string_view field, text;
  };
  // The last branch takes every remaining reason, so a new EndReason needs a branch of its own or
  // it is logged as request-share.
  const Named named = reason == EndReason::kReplyNotRead ? Named{"reply-not-read", "reply not read in time"}
                      : reason == EndReason::kReplyShare ? Named{"reply-share", "reply over its share"}
                                                         : Named{"request-share", "request over its share"};
  Entry entry{kEndedMessageId, "connection ended by the daemon: ", {}};
  entry.text += named.text;
  entry.text += " (" + std::to_string(bytes) + " bytes)";
  entry.fields.push_back({"PRIVHELPER_END_REASON", std::string(named.field)});
  entry.fields.push_back({"PRIVHELPER_BYTES", std::to_string(bytes)});
  Write(client, suppressed, std::move(entry));
}

void ConnectionAudit::Carried(std::string_view key, const Dictionary& request, std::string_view outcome) {
  // Counted whether or not the entry below gets a token, so the totals at the end include commands
  // that left no entry.
  Served(key);
  trail_.Command(client_, key, request, outcome, &pacing_);
}

namespace {

// Served for every read command: no string is made once the set has its entry.
void CountIn(std::map<std::string, std::uint64_t, std::less<>>& counts, std::string_view set) {
  if (set.empty()) return;
  auto it = counts.find(set);
  if (it == counts.end()) it = counts.emplace(std::string(set), 0).first;
  ++it->second;
}

}  // namespace

void ConnectionAudit::Served(std::string_view key) {
  ++counts_.served;
  CountIn(counts_.served_by_set, trail_.SetOfKey(key));
}

void ConnectionAudit::Denied(std::string_view key) {
  ++counts_.denied;
  CountIn(counts_.denied_by_set, trail_.SetOfKey(key));
  trail_.Denied(client_, key, &pacing_);
}

void ConnectionAudit::End() {
  if (ended_) return;
  // Set before the entry is tried: the totals are offered once, and if the bucket refuses them a
  // later End does not try again.
  ended_ = true;
  trail_.ConnectionEnded(client_, counts_, &pacing_);
}

}  // namespace privhelper::audit
