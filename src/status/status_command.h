// "status": the daemon's connections, the shares in use and the policy files, as the
// messaging layer reports them; and the one-line summary the service manager shows.
#pragma once

#include <string>

#include "platform/daemon_status.h"
#include "platform/messaging.h"

namespace privhelper {

void HandleStatus(DaemonStatus& status, const Request& request, Connection& reply_connection);

// "3 clients connected, 1 denial in the last minute, 0 tool runs in flight"
std::string StatusLine(const StatusSummary& summary);

}  // namespace privhelper
