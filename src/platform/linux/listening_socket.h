// The daemon's listening socket: handed over by systemd, or bound in a directory only
// root can change.
#pragma once

#include <string>

namespace privhelper::linux_platform {

// The socket is made with its final mode (0666: admission is the gate), in a directory
// where nobody but root can swap what the path names; a stale socket file of an
// earlier run is replaced. -1 and `why` when it cannot be.
int BindListeningSocket(const std::string& dir_path, const std::string& name, std::string& why);

// The Unix stream socket systemd passed, close-on-exec; -1 when none.
int SocketFromSystemd();

}  // namespace privhelper::linux_platform
