#include "platform/linux/client_policy_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/linux/sys.h"

namespace privhelper::linux_platform {
namespace {

std::string Errno(int error) { return std::strerror(error); }

// Root's, and writable by nobody else.
std::string UntrustedReason(const struct stat& st) {
  if (st.st_uid != 0) return "owned by uid " + std::to_string(st.st_uid) + ", not root";
  if ((st.st_mode & S_IWGRP) != 0) return "writable by its group";
  if ((st.st_mode & S_IWOTH) != 0) return "writable by others";
  return {};
}

// Opens the absolute directory `path` component by component, each a real directory
// (no link) that root alone may change. Sets `why` (and returns an invalid descriptor)
// when one is not; `missing` when a component does not exist.
UniqueFd OpenTrustedDirectory(const std::string& path, std::string& why, bool& missing, bool& unreadable) {
  missing = unreadable = false;
  if (path.empty() || path.front() != '/') {
    why = "not an absolute path";
    return {};
  }
  // A directory that is not there holds no files, whoever owns the ones above it.
  struct stat there {};
  if (::stat(path.c_str(), &there) != 0 && errno == ENOENT) {
    missing = true;
    return {};
  }
  UniqueFd dir = OpenAt(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
  std::string walked;
  std::size_t start = 1;
  for (;;) {
    if (!dir) {
      why = walked + ": " + Errno(errno);
      unreadable = true;
      return {};
    }
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) {
      why = (walked.empty() ? "/" : walked) + ": " + Errno(errno);
      unreadable = true;
      return {};
    }
    if (const std::string reason = UntrustedReason(st); !reason.empty()) {
      why = "directory " + (walked.empty() ? std::string("/") : walked) + " is " + reason;
      return {};
    }
    while (start < path.size() && path[start] == '/') ++start;
    if (start >= path.size()) break;
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    walked += "/" + name;
    start = end;
    UniqueFd next = OpenAt(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
    if (!next) {
      if (errno == ENOENT) {
        missing = true;
        return {};
      }
      if (errno == ENOTDIR || errno == ELOOP) {
        why = walked + " is not a directory (a link is not followed)";
        return {};
      }
    }
    dir = std::move(next);
  }
  // O_PATH cannot be listed: the directory itself, once more, for reading.
  UniqueFd readable = OpenAt(dir.get(), ".", O_RDONLY | O_DIRECTORY);
  if (!readable) {
    why = path + ": " + Errno(errno);
    unreadable = true;
  }
  return readable;
}

bool ValidName(std::string_view name) {
  constexpr std::string_view kSuffix = ".conf";
  if (name.size() <= kSuffix.size() || name.substr(name.size() - kSuffix.size()) != kSuffix) return false;
  if (name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '@';
  });
}

// The text of `name` in the trusted directory `dir`, read as root's alone: a regular
// file (a link is not followed: its target is handed back for the caller's masks),
// owned by root and writable by nobody else, at most `max_size` bytes.
struct TrustedRead {
  std::optional<std::string> text;
  std::optional<std::string> link;  // the target of a link found instead
  bool missing = false;
  std::string problem;
};

TrustedRead ReadTrustedAt(int dir, const std::string& name, std::size_t max_size) {
  TrustedRead out;
  UniqueFd fd = OpenAt(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (errno == ELOOP) {
      char target[64] = {};
      const ssize_t n = ::readlinkat(dir, name.c_str(), target, sizeof(target) - 1);
      out.link = std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      out.problem = "a symbolic link";
      return out;
    }
    out.missing = errno == ENOENT;
    out.problem = "cannot be opened: " + Errno(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    out.problem = "cannot be read: " + Errno(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.problem = "not a regular file";
    return out;
  }
  if (const std::string reason = UntrustedReason(st); !reason.empty()) {
    out.problem = reason;
    return out;
  }
  const std::string too_large = "larger than " + std::to_string(max_size) + " bytes";
  if (static_cast<std::uint64_t>(st.st_size) > max_size) {
    out.problem = too_large;
    return out;
  }
  // One byte more than it said: a file that grew since is seen to.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  const ssize_t n = ReadAll(fd.get(), text.data(), text.size());
  if (n < 0) {
    out.problem = "cannot be read: " + Errno(errno);
    return out;
  }
  if (static_cast<std::size_t>(n) > max_size) {
    out.problem = too_large;
    return out;
  }
  text.resize(static_cast<std::size_t>(n));
  out.text = std::move(text);
  return out;
}

// The file `name` in the trusted directory `dir`.
CheckedFile CheckFileAt(int dir, const std::string& name, const policy::NameResolver& resolve) {
  CheckedFile out;
  TrustedRead read = ReadTrustedAt(dir, name, policy::kMaxFileSize);
  if (read.link) {
    if (*read.link == "/dev/null") {
      out.masked = true;
      return out;
    }
    out.problem = "a symbolic link: only a link to /dev/null (which masks) is allowed";
    return out;
  }
  if (!read.text) {
    out.problem = std::move(read.problem);
    return out;
  }
  const std::string& text = *read.text;
  if (text.empty()) {
    out.masked = true;
    return out;
  }
  auto parsed = policy::ParseClientFile(text, resolve);
  if (auto* error = std::get_if<policy::ParseError>(&parsed)) {
    out.problem = (error->line > 0 ? "line " + std::to_string(error->line) + ": " : std::string()) + error->reason;
    return out;
  }
  out.entry = std::move(std::get<policy::ClientEntry>(parsed));
  return out;
}

struct Found {
  std::string path;
  int dir;  // the descriptor of its directory
};

}  // namespace

LoadedPolicy LoadClientPolicy(const PolicyDirectories& dirs, const policy::NameResolver& resolve) {
  LoadedPolicy loaded;
  std::map<std::string, Found> by_name;
  std::vector<UniqueFd> open_dirs;
  for (const std::string* path : {&dirs.vendor, &dirs.admin}) {
    if (path->empty()) continue;
    std::string why;
    bool missing = false, unreadable = false;
    UniqueFd dir = OpenTrustedDirectory(*path, why, missing, unreadable);
    if (!dir) {
      if (missing) continue;
      loaded.problems.push_back(*path + ": ignored: " + why);
      if (unreadable) loaded.ok = false;
      continue;
    }
    UniqueFd listing = OpenAt(dir.get(), ".", O_RDONLY | O_DIRECTORY);
    DIR* stream = listing ? ::fdopendir(listing.get()) : nullptr;
    if (stream == nullptr) {
      loaded.problems.push_back(*path + ": cannot be listed: " + Errno(errno));
      loaded.ok = false;
      continue;
    }
    (void)listing.release();
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
      const std::string name = entry->d_name;
      if (ValidName(name)) by_name[name] = Found{*path + "/" + name, dir.get()};
      errno = 0;
    }
    if (errno != 0) loaded.ok = false;
    ::closedir(stream);
    open_dirs.push_back(std::move(dir));
  }
  for (const auto& [name, found] : by_name) {
    CheckedFile checked = CheckFileAt(found.dir, name, resolve);
    if (checked.masked) {
      loaded.masked.push_back(found.path);
    } else if (!checked.entry) {
      loaded.problems.push_back(found.path + ": admits nobody: " + checked.problem);
    } else {
      loaded.clients.push_back({found.path, std::move(*checked.entry)});
    }
  }
  return loaded;
}

namespace {

// The trusted directory of `path`, and the file's name in it; nothing (and `why`) when
// the directory is not trusted or not there (`missing`).
UniqueFd OpenTrustedParent(const std::string& path, std::string& name, std::string& why, bool& missing) {
  const std::size_t slash = path.rfind('/');
  std::string dir_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (!dir_path.empty() && dir_path.front() != '/') {
    char cwd[4096];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
      why = "cannot resolve the path";
      return {};
    }
    dir_path = std::string(cwd) + (dir_path == "." ? "" : "/" + dir_path);
  }
  name = path.substr(slash + 1);
  bool unreadable = false;
  UniqueFd dir = OpenTrustedDirectory(dir_path, why, missing, unreadable);
  if (!dir && missing) why = "no such directory";
  return dir;
}

}  // namespace

CheckedFile LoadClientFile(const std::string& path, const policy::NameResolver& resolve) {
  std::string name, why;
  bool missing = false;
  UniqueFd dir = OpenTrustedParent(path, name, why, missing);
  if (!dir) return CheckedFile{std::nullopt, false, why};
  return CheckFileAt(dir.get(), name, resolve);
}

TrustedText ReadTrustedFile(const std::string& path, std::size_t max_size) {
  TrustedText out;
  std::string name;
  UniqueFd dir = OpenTrustedParent(path, name, out.problem, out.missing);
  if (!dir) return out;
  TrustedRead read = ReadTrustedAt(dir.get(), name, max_size);
  out.missing = read.missing;
  out.text = std::move(read.text);
  out.problem = std::move(read.problem);
  return out;
}

policy::NameResolver SystemNameResolver() {
  return [](bool is_user, std::string_view name) -> std::optional<std::uint32_t> {
    const std::string text(name);
    std::vector<char> buffer(16384);
    if (is_user) {
      passwd entry {};
      passwd* found = nullptr;
      if (::getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
      }
      return found->pw_uid;
    }
    group entry {};
    group* found = nullptr;
    if (::getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
      return std::nullopt;
    }
    return found->gr_gid;
  };
}

}  // namespace privhelper::linux_platform
