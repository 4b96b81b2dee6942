// The terminal library (ncursesw) of top's live view, loaded when that view starts.
// privhelperctl is not linked to it: every other subcommand, ps above all (scripts run
// it many times a second), starts without mapping it and its terminfo library.
#pragma once

#include <curses.h>

#include <string>

namespace privhelper::ctl {

// The calls the live view makes, each named after the library's function. The stdscr
// forms the header offers as macros (getch, refresh, mvaddnstr, ...) are these calls on
// `*window`.
struct TerminalLibrary {
  decltype(&::newterm) newterm;
  decltype(&::delscreen) delscreen;
  decltype(&::endwin) endwin;
  decltype(&::cbreak) cbreak;
  decltype(&::noecho) noecho;
  decltype(&::keypad) keypad;
  decltype(&::curs_set) curs_set;
  decltype(&::wtimeout) wtimeout;
  decltype(&::wgetch) wgetch;
  decltype(&::werase) werase;
  decltype(&::wmove) wmove;
  decltype(&::wclrtoeol) wclrtoeol;
  decltype(&::waddnstr) waddnstr;
  decltype(&::wattr_on) wattr_on;
  decltype(&::wattr_off) wattr_off;
  decltype(&::wrefresh) wrefresh;
  WINDOW** window;  // stdscr
  int* lines;       // LINES
  int* columns;     // COLS
};

// The library, loaded once; null when it cannot be, with the loader's reason in `error`.
const TerminalLibrary* LoadTerminalLibrary(std::string& error);

}  // namespace privhelper::ctl
