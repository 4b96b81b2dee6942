// What the loader found in the client policy files, and the text of
// `privhelperd --check-clients` and `--show-clients` (privhelperctl policy check and
// show run them) over it. Reading and trusting the files is the platform layer's.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "policy/client_policy.h"

namespace privhelper::policy {

struct PolicyClient {
  std::string path;
  ClientEntry entry;
};

struct LoadedPolicy {
  // False when a directory that exists could not be read (not: was not trusted): a
  // reload that finds this keeps the policy it has.
  bool ok = true;
  std::vector<PolicyClient> clients;  // by file name
  std::vector<std::string> masked;    // paths of the files that mask a name
  // One line per file or directory that admits nobody, naming it and why (unescaped).
  std::vector<std::string> problems;
};

// One file, checked as the loader checks a file of its directories. `masked` is set
// for an empty file or a link to /dev/null.
struct CheckedFile {
  std::optional<ClientEntry> entry;  // nothing when masked or refused
  bool masked = false;
  std::string problem;  // why it was refused: "line 3: ..."
};

// Each file as the daemon would take it: one line per file, "PATH: ok: ..." or
// "PATH: masked" or "PATH: line N: why". True when every file is usable (or masked).
bool CheckReport(std::string_view vendor_dir, std::string_view admin_dir, const LoadedPolicy& loaded,
                 std::string& out);
bool CheckReport(const std::string& path, const CheckedFile& checked, std::string& out);

// The built-in requirement, then what the directories' files admit now, the masked
// names and the files that admit nobody. True unless a file admits nobody.
bool ShowReport(std::string_view builtin, std::string_view vendor_dir, std::string_view admin_dir,
                const LoadedPolicy& loaded, std::string& out);

}  // namespace privhelper::policy
