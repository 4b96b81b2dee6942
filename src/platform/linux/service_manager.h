// The service manager's and the journal's protocols, spoken by the daemon itself: the
// notification datagram, the sockets passed at activation, the journal's native
// datagram and its stream socket. They are stable interfaces of a few bytes each, and
// speaking them keeps the manager's client library (and the compression and crypto
// libraries it maps) out of a daemon that is mostly idle.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.h"

namespace privhelper::linux_platform {

inline constexpr char kJournalSocket[] = "/run/systemd/journal/socket";
inline constexpr char kJournalStreamSocket[] = "/run/systemd/journal/stdout";

// Sends `state` ("STATUS=...", newline-separated assignments) to $NOTIFY_SOCKET, a
// path or an abstract name ('@'). False when there is none or it could not be sent.
bool NotifyServiceManager(std::string_view state);

// The descriptors the service manager passed this process (LISTEN_PID, LISTEN_FDS),
// from kFirstPassedDescriptor on, each made close-on-exec; the variables are removed,
// so no child takes them for its own. 0 when none were passed to this process.
inline constexpr int kFirstPassedDescriptor = 3;
int TakePassedDescriptors();

// Whether `fd` is a listening Unix stream socket.
bool IsListeningUnixStream(int fd);

using JournalField = std::pair<std::string_view, std::string_view>;

// One journal entry, its fields as the journal stores them: a datagram on `socket`
// (an unbound Unix datagram socket) to `path`. A value with a newline goes with its
// length; an entry too large for a datagram goes in a sealed memory file passed with
// an empty one. False when the journal did not take it.
bool SendJournalEntry(int socket, const std::string& path, const std::vector<JournalField>& fields);

// A stream whose lines the journal stores under `identifier` at `priority`, without
// level prefixes; invalid when the journal's stream socket at `path` does not answer.
// Close-on-exec.
UniqueFd OpenJournalStream(std::string_view identifier, int priority,
                           const std::string& path = kJournalStreamSocket);

}  // namespace privhelper::linux_platform
