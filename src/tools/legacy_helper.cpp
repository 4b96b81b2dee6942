#include "tools/legacy_helper.h"

#include "service/reply_envelope.h"

namespace privhelper {

std::string FormatLegacy(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  const std::string_view* next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    // A percent sign that ends the format or precedes another character is copied unchanged. For
    // example, "a%%b%s" with the value "x" gives "a%bx".
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (format[i + 1] == 's' && next != values.end()) {
        out.append(*next++);
        ++i;
        continue;
      }
    }
    out.push_back(format[i]);
  }
  // One byte is kept for a closing null, so at most 4095 bytes remain; the cut comes after
  // expansion and counts the inserted values too.
  if (out.size() > kLegacyBuffer - 1) out.resize(kLegacyBuffer - 1);
  return out;
}

LegacyHelperPlan MakeLegacyHelperPlan(const LegacyHelperSettings& settings) {
  LegacyHelperPlan plan;
  plan.plist_path = FormatLegacy(settings.plist_format, {settings.label});
  plan.program_path = FormatLegacy(settings.program_format, {settings.label});
  // Uses the finished plist path, so plist_path has to be filled in first.
  plan.bootout_line =
      FormatLegacy("%s bootout system %s", {settings.launchctl, plan.plist_path});
  plan.remove_line = FormatLegacy("%s remove %s", {settings.launchctl, settings.label});
  return plan;
}

const char* LegacyHelperReply(bool plist_exists, bool program_exists) {
  return plist_exists || program_exists ? "Legacy helper deleted" : "No legacy helper";
}

void HandleDeleteHelper(FilesAndShell& files, ToolRuns& runs, const LegacyHelperSettings& settings,
                        const Request& request, Connection& reply_connection) {
  const LegacyHelperPlan plan = MakeLegacyHelperPlan(settings);
  const bool plist_exists = files.access(plan.plist_path, F_OK_MODE) == 0;
  const bool program_exists = !plist_exists && files.access(plan.program_path, F_OK_MODE) == 0;
  if (plist_exists || program_exists) {
    const std::optional<ToolRuns::Slot> slot = runs.Take(reply_connection.xpc_connection_get_euid());
    if (!slot) {
      ReplyEnvelope(request, reply_connection).SetString("reply", kLegacyHelperRefused).Send();
      return;
    }
    (void)files.system(plan.bootout_line);
    (void)files.system(plan.remove_line);
    (void)files.unlink(plan.plist_path);
    (void)files.unlink(plan.program_path);
  }
  ReplyEnvelope(request, reply_connection)
      .SetString("reply", LegacyHelperReply(plist_exists, program_exists))
      .Send();
}

}  // namespace privhelper
