// Asks polkitd whether a process may do an action: CheckAuthorization over the system
// bus (DBUS_SYSTEM_BUS_ADDRESS when set) with sd-bus, on the calling thread, with its
// own bus connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace privhelper::linux_platform {

// The "unix-process" subject, from the pinned process: never from what it sent.
struct PolkitSubject {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;  // clock ticks since boot, /proc/PID/stat field 22
  std::uint32_t uid = 0;
};

enum class PolkitAnswer {
  kAuthorized,
  kNotAuthorized,  // polkitd said no (or asked a question nobody answered)
  kUnavailable,    // no system bus, or nobody owns org.freedesktop.PolicyKit1
  kNoAnswer,       // no answer within the bound
  kError,          // any other error reply
};

std::string_view PolkitAnswerName(PolkitAnswer answer);

// Allows user interaction: an authentication agent of the subject's session may ask
// its user. `timeout` bounds the whole call.
PolkitAnswer CheckPolkitAuthorization(const PolkitSubject& subject, std::string_view action,
                                      std::chrono::milliseconds timeout, std::string* detail = nullptr);

}  // namespace privhelper::linux_platform
