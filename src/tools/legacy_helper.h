// "deletehelper": takes an older helper installation out of service and deletes its
// job file and program. Its label, paths and programs come from build settings only.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "platform/messaging.h"
#include "platform/files_shell.h"
#include "tools/tool_runs.h"

namespace privhelper {

inline constexpr std::size_t kLegacyBuffer = 4096;

struct LegacyHelperSettings {
  std::string label;
  std::string plist_format;    // "%s" stands for the label
  std::string program_format;  // "%s" stands for the label
  std::string launchctl;       // the job control program
};

// `format` with its "%s" replaced by `values` in order and "%%" by "%", cut to what a
// buffer of kLegacyBuffer bytes holds. Values are never read as formats; a "%s" with no
// value left stays as it is.
std::string FormatLegacy(std::string_view format, std::initializer_list<std::string_view> values);

struct LegacyHelperPlan {
  std::string plist_path;
  std::string program_path;
  std::string bootout_line;  // "%s bootout system %s": launchctl, plist path
  std::string remove_line;   // "%s remove %s": launchctl, label
};
LegacyHelperPlan MakeLegacyHelperPlan(const LegacyHelperSettings& settings);

// The reply text for what the existence tests found.
const char* LegacyHelperReply(bool plist_exists, bool program_exists);

// The reply when a removal was due but the sender or everyone had as many tool runs in
// flight as the bound allows: nothing was run or deleted.
inline constexpr std::string_view kLegacyHelperRefused = "Legacy helper not removed: too many tool runs";

void HandleDeleteHelper(FilesAndShell& files, ToolRuns& runs, const LegacyHelperSettings& settings,
                        const Request& request, Connection& reply_connection);

}  // namespace privhelper
