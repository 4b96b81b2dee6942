// The client side of the transport: connecting and waiting without OS types leaking out.
#pragma once

#include <string>

namespace privhelper {

// A connected, close-on-exec stream socket, or -1 with `error` set.
int ConnectUnixSocket(const std::string& path, std::string& error);
// A close-on-exec duplicate of `fd`, or -1.
int DuplicateDescriptor(int fd);
// Tells the daemon nothing more will be sent; the socket can still be read.
void ShutdownWrite(int fd);

}  // namespace privhelper
