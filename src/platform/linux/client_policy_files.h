// Reads the client policy files from their directories (privhelper-clients(5)): the
// vendor's (/usr/share/privhelper/clients.d) and the administrator's
// (/etc/privhelper/clients.d), whose file of the same name overrides and whose empty
// file or link to /dev/null masks. Only files that root alone can have written are
// read. The text of each is parsed by policy::ParseClientFile.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "policy/client_policy.h"
#include "policy/client_policy_report.h"

namespace privhelper::linux_platform {

struct PolicyDirectories {
  std::string vendor;
  std::string admin;
};

using policy::LoadedPolicy;
using policy::PolicyClient;

// The files of both directories, each name once: the administrator's file takes the
// name whatever it holds (a file of it that is refused admits nobody under that name).
// A directory that does not exist holds no files.
LoadedPolicy LoadClientPolicy(const PolicyDirectories& dirs, const policy::NameResolver& resolve);

// One file, checked as the loader checks a file of its directories (owner and mode of
// it and every directory above it, size, link to /dev/null). `masked` is set for an
// empty file or a link to /dev/null.
using policy::CheckedFile;
CheckedFile LoadClientFile(const std::string& path, const policy::NameResolver& resolve);

// The text of the file at `path`, trusted as a policy file is: it and every directory
// above it root's and writable by nobody else, a regular file and no link, at most
// `max_size` bytes. Nothing, and `problem`, otherwise; `missing` when the file or a
// directory above it does not exist.
struct TrustedText {
  std::optional<std::string> text;
  bool missing = false;
  std::string problem;
};
TrustedText ReadTrustedFile(const std::string& path, std::size_t max_size);

// User and group names from the system's databases (getpwnam_r, getgrnam_r).
policy::NameResolver SystemNameResolver();

}  // namespace privhelper::linux_platform
