/*
 * Formats loaded client policies as plain text, appending to a string the caller owns and
 * returning whether the outcome counts as good. The two directory reports share one listing helper
 * and differ in the lines around it and in the tag put before usable entries. Paths, requirements
 * and problem texts go through EscapeText on their way out.
 */
#include "policy/client_policy_report.h"

#include <privhelper/text.h>

namespace privhelper::policy {
namespace {

std::string Describe(const ClientEntry& entry) {
  return "Require = " + EscapeText(entry.requirement) + "; Commands: " + entry.grant.Describe() +
         (entry.polkit ? " (each set as polkit allows)" : "");
}

// Escapes only the first part. `rest` goes out as it is, so a caller must already have escaped
// whatever it puts there.
void Line(std::string& out, std::string_view path, std::string_view rest) {
  out += EscapeText(path);
  out += rest;
  out += '\n';
}

void ClientsMaskedProblems(const LoadedPolicy& loaded, std::string_view ok, std::string& out) {
  for (const PolicyClient& client : loaded.clients) {
    Line(out, client.path, std::string(": ") + std::string(ok) + Describe(client.entry));
  }
  for (const std::string& path : loaded.masked) Line(out, path, ": masked");
  // The whole problem takes the path's place, because the loader hands it over unescaped.
  for (const std::string& problem : loaded.problems) Line(out, problem, "");
}

}  // namespace

bool CheckReport(std::string_view vendor_dir, std::string_view admin_dir, const LoadedPolicy& loaded,
                 std::string& out) {
  ClientsMaskedProblems(loaded, "ok: ", out);
  // Said even when there is nothing to judge: an empty answer reads as "all is well".
  out += "checked " + EscapeText(vendor_dir) + ", then " + EscapeText(admin_dir) + ": " +
         std::to_string(loaded.clients.size()) + " usable, " + std::to_string(loaded.masked.size()) + " masked, " +
         std::to_string(loaded.problems.size()) + " admitting nobody" +
         (loaded.ok ? "" : "; a directory could not be read") + "\n";
  // Masked files do not fail the check, but an unreadable directory does, even when no problem is
  // listed.
  return loaded.problems.empty() && loaded.ok;
}

bool CheckReport(const std::string& path, const CheckedFile& checked, std::string& out) {
  // The mask is tested first; a file with neither a mask nor an entry counts as refused.
  if (checked.masked) {
    Line(out, path, ": masked");
  } else if (checked.entry) {
    Line(out, path, ": ok: " + Describe(*checked.entry));
  } else {
    Line(out, path, ": " + EscapeText(checked.problem));
    return false;
  }
  return true;
}

bool ShowReport(std::string_view builtin, std::string_view vendor_dir, std::string_view admin_dir,
                const LoadedPolicy& loaded, std::string& out) {
  out += "built-in: Require = " + EscapeText(builtin) + "; Commands: all\n";
  out += "directories: " + EscapeText(vendor_dir) + ", then " + EscapeText(admin_dir) +
         " (overrides and masks by name)\n";
  ClientsMaskedProblems(loaded, "", out);
  return loaded.problems.empty();
}

}  // namespace privhelper::policy
