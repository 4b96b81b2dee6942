// How every command reads its request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/value.h"

namespace privhelper {

// A command is selected by its key holding a string; the text itself is never read.
inline bool IsCommandValue(const Value& value) { return value.get_if<std::string>() != nullptr; }
inline bool HasCommandKey(const Dictionary& request, std::string_view key) {
  const Value* value = request.Find(key);
  return value != nullptr && IsCommandValue(*value);
}

// int64 (0 when absent or not an integer), cut to its low 32 bits in two's complement.
inline std::int32_t ReadInt32(const Dictionary& request, std::string_view key) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(
      static_cast<std::uint64_t>(request.GetInt64(key))));
}

inline std::int32_t ReadPid(const Dictionary& request) { return ReadInt32(request, "pid"); }

// The record, name and file commands act on no negative pid; zero is passed on.
inline bool IsRefusedPid(std::int32_t pid) { return pid < 0; }

}  // namespace privhelper
