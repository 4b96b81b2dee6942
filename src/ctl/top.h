// privhelperctl top: a live view of every process through the daemon, refreshed in
// the terminal (ncurses), or printed frame after frame in batch mode for scripts.
#pragma once

#include <cstdio>

#include "ctl/cli.h"
#include "ctl/format.h"
#include "ctl/session.h"

namespace privhelper::ctl {

// Runs until the person quits or `invocation.iterations` frames have been shown; the
// session is connected. Returns nothing: failures are told through the session.
void RunTop(const Invocation& invocation, Session& session, std::FILE* out, const UserLookup& user_name);

}  // namespace privhelper::ctl
