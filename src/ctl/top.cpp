/*
 * Samples the processes at a fixed delay and shows them as frames, printed by Batch or drawn with
 * curses by Interactive, Loop and Draw. Both ways run the same chain: TakeScan fills a scan
 * through the session, top::Compare turns two scans into rows, top::Sort orders them by key_ and
 * top::Render makes the text. The later scan of each pair becomes the earlier one of the next. A
 * failed scan ends the run, with its message and status left in the session.
 */
#include "ctl/top.h"

#include <curses.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include <privhelper/records.h>

#include "ctl/top_model.h"

namespace privhelper::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// Steady time, so a change of the wall clock cannot distort an interval. Deadline turns the number
// back into a Clock time, so both must use the same clock.
std::uint64_t NowNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::string ClockText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof(text), "%H:%M:%S", &local);
  return text;
}

class Top {
 public:
  // The invocation, session and lookup are held by reference and must outlive this object.
  Top(const Invocation& inv, Session& session, std::FILE* out, const UserLookup& user_name)
      : inv_(inv), session_(session), out_(out), user_name_(user_name) {
    // Only the first character counts: "mem" sorts by memory. An empty or unknown key means CPU.
    key_ = top::SortKeyFor(inv.sort_key.empty() ? 'c' : inv.sort_key[0]).value_or(top::SortKey::kCpu);
  }

  // A frame needs two scans, so the first one appears after a full delay. With `iterations` 0 it
  // runs until a scan or a write fails.
  void Batch() {
    top::Scan before, after;
    if (!TakeScan(before)) return;
    for (long frame = 0; inv_.iterations == 0 || frame < inv_.iterations; ++frame) {
      // Counted from the start of the earlier scan, so the work in between does not stretch the
      // period: after 0.3 s of scanning and printing, a 2 s delay sleeps 1.7 s.
      std::this_thread::sleep_until(Deadline(before));
      if (!TakeScan(after)) return;
      std::vector<top::Row> rows = top::Compare(before, after);
      top::Sort(rows, key_);
      const top::Frame shown = top::Render(after, rows, key_, inv_.delay_seconds, user_name_, ClockText());
      std::string text;
      if (frame > 0) text += "\n";
      for (const std::string& line : shown.header) text += line + "\n";
      text += "\n" + shown.columns + "\n";
      for (const std::string& line : shown.rows) text += line + "\n";
      // Flushed per frame, so a reader at the other end of a pipe gets it at once and a full disk
      // shows up here.
      if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
        session_.Fail(kExitFailed, std::string("writing the frame: ") + std::strerror(errno));
        return;
      }
      before = std::move(after);
      after = {};
    }
  }

  void Interactive() {
    // Both ends matter: keys come from standard input and the screen goes to out_.
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(::fileno(out_)) == 0) {
      session_.Fail(kExitUsage, "top: the live view needs a terminal; use -b for batch mode");
      return;
    }
    // Has to precede newterm, as curses takes the character encoding from the locale.
    std::setlocale(LC_ALL, "");
    // Unlike initscr, newterm returns null on failure where the other would end the process, and
    // it can draw to out_.
    SCREEN* screen = newterm(nullptr, out_, stdin);
    if (screen == nullptr) {
      session_.Fail(kExitUsage, "top: cannot drive this terminal (TERM?); use -b for batch mode");
      return;
    }
    cbreak();
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    // True after q or the last requested frame, false when a scan failed.
    const bool ok = Loop();
    // The terminal is restored before the screen is freed and before the message below is written.
    endwin();
    delscreen(screen);
    if (!ok && session_.status() != 0) {
      // Whatever was said went to the screen that endwin just took away.
      std::fprintf(stderr, "privhelperctl: top: the daemon stopped answering (exit status %d)\n",
                   session_.status());
    }
  }

 private:
  Clock::time_point Deadline(const top::Scan& previous) const {
    return Clock::time_point(std::chrono::nanoseconds(previous.taken_ns)) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(inv_.delay_seconds));
  }

  // False when the person quit or the daemon failed.
  bool Loop() {
    top::Scan before, after;
    if (!TakeScan(before)) return false;
    // Shown at once, every share 0 until the second scan.
    shown_scan_ = before;
    // A scan compared with itself has an interval of 0, which Compare turns into shares of 0.
    rows_ = top::Compare(before, before);
    top::Sort(rows_, key_);
    Draw(shown_scan_, rows_);
    long frames = 0;
    for (;;) {
      // Keys are read until the next scan is due.
      const Clock::time_point due = Deadline(before);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        // Must come before timeout(), where a negative value would block until a key is pressed. A
        // remainder under 1 ms truncates to 0 and ends the wait.
        if (left <= 0) break;
        timeout(static_cast<int>(left));
        // When the time runs out getch returns ERR, which matches no key below. A new sort key or
        // a resize redraws the last scan without asking the daemon.
        const int key = getch();
        if (key == 'q' || key == 'Q') return true;
        if (key == KEY_RESIZE) Draw(shown_scan_, rows_);
        if (const std::optional<top::SortKey> chosen = top::SortKeyFor(key)) {
          key_ = *chosen;
          top::Sort(rows_, key_);
          Draw(shown_scan_, rows_);
        }
      }
      if (!TakeScan(after)) return false;
      rows_ = top::Compare(before, after);
      top::Sort(rows_, key_);
      Draw(after, rows_);
      // Copied before the move below empties `after`; redraws between scans need it.
      shown_scan_ = after;
      before = std::move(after);
      after = {};
      // The opening frame is not counted: with `iterations` 1 it is followed by one refresh.
      if (inv_.iterations != 0 && ++frames >= inv_.iterations) return true;
    }
  }

  void Draw(const top::Scan& scan, const std::vector<top::Row>& rows) {
    const top::Frame frame = top::Render(scan, rows, key_, inv_.delay_seconds, user_name_, ClockText());
    erase();
    int y = 0;
    for (const std::string& line : frame.header) mvaddnstr(y++, 0, line.c_str(), COLS);
    mvaddnstr(y++, 0, "keys: c CPU, m memory, p pid, t threads, n name; q quit", COLS);
    ++y;
    std::string columns = frame.columns;
    // Padded so that the reversed bar spans the whole screen width.
    if (columns.size() < static_cast<std::size_t>(COLS)) columns.resize(static_cast<std::size_t>(COLS), ' ');
    attron(A_REVERSE);
    mvaddnstr(y++, 0, columns.c_str(), COLS);
    attroff(A_REVERSE);
    for (std::size_t i = 0; i < frame.rows.size() && y < LINES; ++i) {
      mvaddnstr(y++, 0, frame.rows[i].c_str(), COLS);
    }
    refresh();
  }

  // Every process's records and the processors' states, on the one connection.
  bool TakeScan(top::Scan& scan) {
    scan = {};
    // Stamped before the requests in every scan, so intervals run from start to start.
    scan.taken_ns = NowNs();
    // A process that ended since the listing is simply gone from the scan.
    std::optional<std::vector<TaskAllInfo>> records = session_.Take(session_.client().ScanAll());
    // On failure the scan is left partly filled; callers drop it.
    if (!records) return false;
    for (const TaskAllInfo& record : *records) scan.processes.push_back(top::ToSample(record));
    std::optional<Processors> processors = session_.Take(session_.client().ProcessorStates());
    if (!processors) return false;
    scan.counts = processors->counts;
    // A state's position is its processor index, and Render compares these numbers with 0, 1 and
    // 2, so order and values both matter.
    for (const ProcessorState state : processors->states) {
      scan.running.push_back(static_cast<std::int64_t>(state));
    }
    return true;
  }

  const Invocation& inv_;
  Session& session_;
  std::FILE* out_;
  const UserLookup& user_name_;
  top::SortKey key_;
  top::Scan shown_scan_;
  std::vector<top::Row> rows_;
};

}  // namespace

void RunTop(const Invocation& invocation, Session& session, std::FILE* out, const UserLookup& user_name) {
  Top top(invocation, session, out, user_name);
  if (invocation.batch) {
    top.Batch();
  } else {
    top.Interactive();
  }
}

}  // namespace privhelper::ctl
