// The pids a client may ask about: what /proc lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace privhelper::client {

// Every process listed in /proc, in directory order; nothing (and `error` set) when
// /proc cannot be read.
std::optional<std::vector<std::int32_t>> ListProcessIds(std::string& error);

}  // namespace privhelper::client
