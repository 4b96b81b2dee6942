// "applyboot": the client's boot-settings script run as root with four arguments from
// the request, waited for, then answered "OK" whatever happened.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/messaging.h"
#include "platform/child_processes.h"
#include "platform/signal_mask.h"
#include "platform/system_log.h"
#include "tools/tool_runs.h"

namespace privhelper {

inline constexpr std::size_t kCommandTextBuffer = 8192;
// Ends a command text that was cut, within the same bound.
inline constexpr std::string_view kCommandTextCutMark = "[cut]";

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
// characters and bytes that are not UTF-8 escaped (EscapeText). When that does not fit
// a buffer of kCommandTextBuffer bytes, it is cut (never inside an escape or a
// character) to leave room for kCommandTextCutMark, which ends it.
std::string BootCommandText(const std::array<std::string, 5>& strings);

// The reply when the script was not run because the sender or everyone had as many
// tool runs in flight as the bound allows. Every other outcome answers "OK".
inline constexpr std::string_view kApplyBootRefused = "FAIL";

void HandleApplyBoot(ChildProcesses& children, ToolRuns& runs, SignalMasks& masks, SystemLog& log,
                     const Request& request, Connection& reply_connection);

}  // namespace privhelper
