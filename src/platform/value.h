// The message model lives with the client library's public headers: the daemon and
// every client share it.
#pragma once

#include <privhelper/value.h>
