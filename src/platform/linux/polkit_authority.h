// Asks polkitd whether a process may do an action: CheckAuthorization over the system
// bus (DBUS_SYSTEM_BUS_ADDRESS when set) with sd-bus, on the calling thread, with its
// own bus connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "policy/admission_rules.h"

namespace privhelper::linux_platform {

using policy::PolkitAnswer;
using policy::PolkitAnswerName;
using policy::PolkitSubject;

// Allows user interaction: an authentication agent of the subject's session may ask
// its user. `timeout` bounds the whole call.
PolkitAnswer CheckPolkitAuthorization(const PolkitSubject& subject, std::string_view action,
                                      std::chrono::milliseconds timeout, std::string* detail = nullptr);

}  // namespace privhelper::linux_platform
