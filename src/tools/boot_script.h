// "applyboot": the client's boot-settings script run as root with four arguments from
// the request, waited for, then answered "OK" whatever happened.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/messaging.h"
#include "platform/child_processes.h"
#include "platform/signal_mask.h"
#include "platform/system_log.h"

namespace privhelper {

inline constexpr std::size_t kCommandTextBuffer = 8192;

// "script", "install", "plist", "gyrotune", "settings": the program, then its
// arguments in the order passed.
inline constexpr std::array<const char*, 5> kBootScriptFields = {"script", "install", "plist",
                                                                  "gyrotune", "settings"};

// The five strings in that order, or nothing when any of them is absent or not a
// string: a script is run only with every argument the client named.
std::optional<std::array<std::string, 5>> ReadBootScript(const Dictionary& request);

// The argument vector without its closing null entry: the script string is argument 0.
std::vector<std::string> BootScriptArguments(const std::array<std::string, 5>& strings);

// Each of the five in double quotes, separated by single blanks, with control
// characters and bytes that are not UTF-8 escaped (EscapeText), cut to what a buffer
// of kCommandTextBuffer bytes holds, never inside an escape or a character.
std::string BootCommandText(const std::array<std::string, 5>& strings);

void BootScriptRunner(ChildProcesses& children, SignalMasks& masks, SystemLog& log,
                      const Request& request, Connection& reply_connection);

}  // namespace privhelper
