// Runs one parsed privhelperctl invocation against the daemon.
#pragma once

#include <cstdio>

#include "ctl/cli.h"

namespace privhelper::ctl {

// The exit status; what is printed goes to `out`, what went wrong to `err`.
int Run(const Invocation& invocation, std::FILE* out, std::FILE* err);

}  // namespace privhelper::ctl
