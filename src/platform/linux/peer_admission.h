// Admission of a peer by what the kernel says about the process behind the socket.
#pragma once

#include <string_view>

namespace privhelper::admission {

// True only when every clause of `requirement` holds for the peer of the connected
// socket `socket_fd`. A requirement that does not parse, or a fact that cannot be
// established, refuses the peer.
bool PeerSatisfiesRequirement(int socket_fd, std::string_view requirement);

}  // namespace privhelper::admission
