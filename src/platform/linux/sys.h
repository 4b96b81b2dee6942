// The daemon's Linux toolbox: the base floor's descriptors, files and parsing and the
// transport's sockets, with the OS headers its files use. No other program includes it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/fd.h"
#include "base/parse.h"
#include "transport/socket.h"
