#include "ctl/terminal_library.h"

#include <dlfcn.h>

namespace privhelper::ctl {
namespace {

template <typename T>
bool Find(void* handle, const char* name, T& to, std::string& error) {
  void* found = ::dlsym(handle, name);
  if (found == nullptr) {
    error = std::string(PRIVHELPER_TERMINAL_LIBRARY) + " has no " + name;
    return false;
  }
  to = reinterpret_cast<T>(found);
  return true;
}

bool Load(TerminalLibrary& t, std::string& error) {
  // Kept for the life of the process: the screen's memory belongs to it.
  void* handle = ::dlopen(PRIVHELPER_TERMINAL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : "cannot load " PRIVHELPER_TERMINAL_LIBRARY;
    return false;
  }
  return Find(handle, "newterm", t.newterm, error) && Find(handle, "delscreen", t.delscreen, error) &&
         Find(handle, "endwin", t.endwin, error) && Find(handle, "cbreak", t.cbreak, error) &&
         Find(handle, "noecho", t.noecho, error) && Find(handle, "keypad", t.keypad, error) &&
         Find(handle, "curs_set", t.curs_set, error) && Find(handle, "wtimeout", t.wtimeout, error) &&
         Find(handle, "wgetch", t.wgetch, error) && Find(handle, "werase", t.werase, error) &&
         Find(handle, "wmove", t.wmove, error) && Find(handle, "wclrtoeol", t.wclrtoeol, error) &&
         Find(handle, "waddnstr", t.waddnstr, error) && Find(handle, "wattr_on", t.wattr_on, error) &&
         Find(handle, "wattr_off", t.wattr_off, error) && Find(handle, "wrefresh", t.wrefresh, error) &&
         Find(handle, "stdscr", t.window, error) && Find(handle, "LINES", t.lines, error) &&
         Find(handle, "COLS", t.columns, error);
}

}  // namespace

const TerminalLibrary* LoadTerminalLibrary(std::string& error) {
  static TerminalLibrary library{};
  static std::string failure;
  static const bool loaded = Load(library, failure);
  if (!loaded) {
    error = failure;
    return nullptr;
  }
  return &library;
}

}  // namespace privhelper::ctl
