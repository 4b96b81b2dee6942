#include "ctl/top.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <clocale>
#include <cstring>
#include <ctime>
#include <string_view>
#include <thread>

#include <privhelper/records.h>

#include "ctl/terminal_library.h"
#include "ctl/top_model.h"
#include "base/text_escape.h"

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

  void Batch() {
    top::Scan before, after;
    if (!TakeScan(before)) return;
    for (long frame = 0; inv_.iterations == 0 || frame < inv_.iterations; ++frame) {
      std::this_thread::sleep_until(Deadline(before));
      if (!TakeScan(after)) return;
      std::vector<top::Row> rows = top::Compare(before, after);
      top::Sort(rows, key_);
      const top::Frame shown = MachineFrame(after, rows, nullptr);
      std::string text;
      if (frame > 0) text += "\n";
      for (const std::string& line : shown.header) text += line + "\n";
      text += "\n" + shown.columns + "\n";
      for (const std::string& line : shown.rows) text += line + "\n";
      if (std::fwrite(text.data(), 1, text.size(), out_) != text.size() || std::fflush(out_) != 0) {
        session_.Fail(kExitFailed, std::string("writing the frame: ") + std::strerror(errno));
        return;
      }
      before = std::move(after);
      after = {};
    }
  }

  void Interactive() {
    // The first scan comes before the terminal is taken: a refusal, or no daemon, is
    // told on standard error with its exit status, as every other subcommand tells it.
    top::Scan first;
    if (!TakeScan(first)) return;
    if (::isatty(STDIN_FILENO) == 0 || ::isatty(::fileno(out_)) == 0) {
      session_.Fail(kExitUsage, "top: the live view needs a terminal; use -b for batch mode");
      return;
    }
    std::string why;
    t_ = LoadTerminalLibrary(why);
    if (t_ == nullptr) {
      session_.Fail(kExitUsage, "top: the live view needs the terminal library: " + why + "; use -b for batch mode");
      return;
    }
    std::setlocale(LC_ALL, "");
    SCREEN* screen = t_->newterm(nullptr, out_, stdin);
    if (screen == nullptr) {
      session_.Fail(kExitUsage, "top: cannot drive this terminal (TERM?); use -b for batch mode");
      return;
    }
    t_->cbreak();
    t_->noecho();
    t_->keypad(Window(), TRUE);
    t_->curs_set(0);
    const bool ok = Loop(std::move(first));
    t_->endwin();
    t_->delscreen(screen);
    if (!ok && session_.status() != 0) {
      // Whatever was said went to the screen that endwin just took away.
      std::fprintf(stderr, "privhelperctl: top: the daemon stopped answering (exit status %d)\n",
                   session_.status());
    }
  }

 private:
  WINDOW* Window() const { return *t_->window; }
  int Lines() const { return *t_->lines; }
  int Columns() const { return *t_->columns; }
  // Line `y` from its first column, cut at the screen's width.
  void Put(int y, const std::string& text) {
    if (t_->wmove(Window(), y, 0) != ERR) t_->waddnstr(Window(), text.c_str(), Columns());
  }

  Clock::time_point Deadline(const top::Scan& previous) const {
    return Clock::time_point(std::chrono::nanoseconds(previous.taken_ns)) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(inv_.delay_seconds));
  }

  // False when the person quit or the daemon failed.
  bool Loop(top::Scan before) {
    top::Scan after;
    // Shown at once, every share 0 until the second scan.
    shown_scan_ = before;
    all_rows_ = top::Compare(before, before);
    Arrange();
    Draw();
    long frames = 0;
    for (;;) {
      // Keys are read until the next scan is due.
      const Clock::time_point due = Deadline(before);
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now()).count();
        if (left <= 0) break;
        t_->wtimeout(Window(), static_cast<int>(left));
        const int key = t_->wgetch(Window());
        if (key == ERR) continue;
        if (key == 'q' || key == 'Q') return true;
        if (!HandleKey(key)) return false;
      }
      if (!TakeScan(after)) return false;
      all_rows_ = top::Compare(before, after);
      shown_scan_ = after;
      Arrange();
      if (command_lines_shown_ && !FetchCommandLines()) return false;
      Draw();
      before = std::move(after);
      after = {};
      if (inv_.iterations != 0 && ++frames >= inv_.iterations) return true;
    }
  }

  // One key of the live view; false when the daemon stopped answering.
  bool HandleKey(int key) {
    if (help_) {
      help_ = false;  // any key leaves the help
      Draw();
      return true;
    }
    const std::size_t page = PageRows();
    switch (key) {
      case KEY_RESIZE: break;
      case 'h': case '?': help_ = true; break;
      case KEY_UP: Scroll(-1); break;
      case KEY_DOWN: Scroll(1); break;
      case KEY_PPAGE: Scroll(-static_cast<long long>(page)); break;
      case KEY_NPAGE: Scroll(static_cast<long long>(page)); break;
      case KEY_HOME: scroll_ = 0; break;
      case KEY_END: Scroll(static_cast<long long>(rows_.size())); break;
      case 'R': reverse_ = !reverse_; Arrange(); break;
      case 'a':
        command_lines_shown_ = !command_lines_shown_;
        command_lines_.clear();
        if (command_lines_shown_ && !FetchCommandLines()) return false;
        break;
      case 'u': case '/': case 'o': {
        const std::optional<std::string> text =
            Prompt("Show only processes whose user or name holds (empty: all): ");
        if (text) {
          filter_ = *text;
          scroll_ = 0;
          Arrange();
        }
        break;
      }
      case 'k': if (!SignalProcess()) return false; break;
      case 'r': if (!ReniceProcess()) return false; break;
      default:
        if (const std::optional<top::SortKey> chosen = top::SortKeyFor(key)) {
          key_ = *chosen;
          Arrange();
        }
        break;
    }
    Draw();
    return true;
  }

  // Sorts and filters the rows of the last scan as the person chose.
  void Arrange() {
    rows_ = top::Filter(all_rows_, filter_, user_name_);
    top::Sort(rows_, key_, reverse_);
    scroll_ = top::ClampScroll(static_cast<long long>(scroll_), rows_.size(), PageRows());
  }

  void Scroll(long long by) {
    scroll_ = top::ClampScroll(static_cast<long long>(scroll_) + by, rows_.size(), PageRows());
  }

  // Rows of processes that fit below the header.
  std::size_t PageRows() const {
    const int used = static_cast<int>(header_lines_) + 3;  // keys, status and column lines
    return Lines() > used ? static_cast<std::size_t>(Lines() - used) : 1;
  }

  // The pid of the first row shown, as the default of a prompt; 0 when none.
  std::uint32_t FirstShownPid() const { return scroll_ < rows_.size() ? rows_[scroll_].process.pid : 0; }

  // A line typed at the status line; nothing when Escape gave it up. What is typed is
  // shown escaped, as every other text.
  std::optional<std::string> Prompt(const std::string& question) {
    std::string text;
    t_->wtimeout(Window(), -1);
    t_->curs_set(1);
    for (;;) {
      t_->wmove(Window(), static_cast<int>(status_line_), 0);
      t_->wclrtoeol(Window());
      t_->wattr_on(Window(), A_BOLD, nullptr);
      Put(static_cast<int>(status_line_), question + EscapeText(text));
      t_->wattr_off(Window(), A_BOLD, nullptr);
      t_->wrefresh(Window());
      const int key = t_->wgetch(Window());
      if (key == '\n' || key == '\r' || key == KEY_ENTER) break;
      if (key == 27) {
        text.clear();
        t_->curs_set(0);
        status_ = "";
        return std::nullopt;
      }
      if (key == KEY_BACKSPACE || key == 127 || key == 8) {
        if (!text.empty()) text.pop_back();
      } else if (key >= 0x20 && key < 0x7f) {
        text.push_back(static_cast<char>(key));
      }
    }
    t_->curs_set(0);
    return text;
  }

  // A pid typed at a prompt, the first row's by default; nothing when given up or not
  // a pid (told on the status line).
  std::optional<std::int32_t> PromptPid(const char* action) {
    const std::uint32_t first = FirstShownPid();
    const std::optional<std::string> text =
        Prompt(std::string("PID to ") + action + " [" + std::to_string(first) + "]: ");
    if (!text) return std::nullopt;
    if (text->empty()) {
      if (first == 0) return std::nullopt;
      return static_cast<std::int32_t>(first);
    }
    const std::optional<std::int32_t> pid = ParseDecimal(*text);
    if (!pid || *pid <= 0) {
      status_ = "not a pid: " + EscapeText(*text);
      return std::nullopt;
    }
    return pid;
  }

  static std::optional<std::int32_t> ParseDecimal(const std::string& text) {
    if (text.empty() || text.size() > 11) return std::nullopt;
    std::size_t at = text[0] == '-' ? 1 : 0;
    if (at == text.size()) return std::nullopt;
    long long value = 0;
    for (; at < text.size(); ++at) {
      if (text[at] < '0' || text[at] > '9') return std::nullopt;
      value = value * 10 + (text[at] - '0');
    }
    if (text[0] == '-') value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
  }

  // What a failed call says on the status line; false when the connection is done.
  bool Told(const Error& error) {
    status_ = error.message;
    const bool usable = error.kind == ErrorKind::kFailed || error.kind == ErrorKind::kNoSuchProcess ||
                        error.kind == ErrorKind::kNotPermitted || error.kind == ErrorKind::kInvalidArgument;
    if (!usable) session_.Report(error);
    return usable;
  }

  // k: a signal to a process, through the daemon.
  bool SignalProcess() {
    const std::optional<std::int32_t> pid = PromptPid("signal");
    if (!pid) return true;
    const std::optional<std::string> text = Prompt("Signal to send to " + std::to_string(*pid) + " [TERM]: ");
    if (!text) return true;
    const std::optional<int> signal = ParseSignal(text->empty() ? "TERM" : *text);
    if (!signal) {
      status_ = "unknown signal " + EscapeText(*text);
      return true;
    }
    const Result<void> sent = session_.client().Kill(*pid, *signal);
    if (!sent) return Told(sent.error());
    status_ = "sent " + SignalName(*signal) + " to process " + std::to_string(*pid);
    return true;
  }

  // r: a nice value, through the daemon; the value the process then has is shown.
  bool ReniceProcess() {
    const std::optional<std::int32_t> pid = PromptPid("renice");
    if (!pid) return true;
    const std::optional<std::string> text =
        Prompt("Nice value for " + std::to_string(*pid) + " (" + std::to_string(kMinNice) + " to " +
               std::to_string(kMaxNice) + "): ");
    if (!text || text->empty()) return true;
    const std::optional<std::int32_t> nice = ParseDecimal(*text);
    if (!nice) {
      status_ = "not a nice value: " + EscapeText(*text);
      return true;
    }
    const Result<void> set = session_.client().SetPriority(*pid, *nice);
    if (!set) return Told(set.error());
    const Result<BsdInfo> now = session_.client().PidInfo(*pid);
    if (!now) return Told(now.error());
    status_ = "process " + std::to_string(*pid) + ": nice value now " + std::to_string(now->nice);
    return true;
  }

  // The command lines of the processes shown that have none yet, as the daemon reads them.
  bool FetchCommandLines() {
    for (const top::Row& row : rows_) {
      if (command_lines_.contains(row.process.pid)) continue;
      const Result<ArgumentBlock> block = session_.client().Arguments(static_cast<std::int32_t>(row.process.pid));
      if (!block) {
        if (!Told(block.error())) return false;
        command_lines_[row.process.pid] = "";  // a kernel thread has none: its name is shown
        continue;
      }
      std::string line;
      for (const std::string& argument : block->arguments) line += (line.empty() ? "" : " ") + EscapeText(argument);
      command_lines_[row.process.pid] = line;
    }
    status_ = "";
    return true;
  }

  void Draw() {
    t_->werase(Window());
    if (help_) {
      DrawHelp();
      t_->wrefresh(Window());
      return;
    }
    const top::Frame frame = MachineFrame(shown_scan_, rows_, command_lines_shown_ ? &command_lines_ : nullptr);
    std::vector<std::string> header = frame.header;
    if (reverse_) header[0] += ", reversed";
    if (!filter_.empty()) header[0] += "; only \"" + EscapeText(filter_) + "\"";
    header_lines_ = header.size();
    int y = 0;
    for (const std::string& line : header) Put(y++, line);
    Put(y++, "keys: h help, c m p t n sort, R reverse, k signal, r renice, / filter, a command line; q quit");
    status_line_ = static_cast<std::size_t>(y);
    Put(y++, status_);
    std::string columns = frame.columns;
    if (columns.size() < static_cast<std::size_t>(Columns())) columns.resize(static_cast<std::size_t>(Columns()), ' ');
    t_->wattr_on(Window(), A_REVERSE, nullptr);
    Put(y++, columns);
    t_->wattr_off(Window(), A_REVERSE, nullptr);
    scroll_ = top::ClampScroll(static_cast<long long>(scroll_), frame.rows.size(), PageRows());
    for (std::size_t i = scroll_; i < frame.rows.size() && y < Lines(); ++i) Put(y++, frame.rows[i]);
    t_->wrefresh(Window());
  }

  // The frame with this machine's memory, swap and load lines and the %MEM column: the
  // batch frames and the live view show the same.
  top::Frame MachineFrame(const top::Scan& scan, const std::vector<top::Row>& rows,
                          const std::unordered_map<std::uint32_t, std::string>* command_lines) const {
    top::LiveColumns live;
    const std::optional<top::Memory> memory = top::ParseMeminfo(ReadSmallFile("/proc/meminfo"));
    if (memory) live.memory_total = memory->total;
    live.command_lines = command_lines;
    top::Frame frame = top::Render(scan, rows, key_, inv_.delay_seconds, user_name_, ClockText(), live);
    for (std::string& line : top::SummaryLines(memory, top::ParseLoadAverage(ReadSmallFile("/proc/loadavg")))) {
      frame.header.push_back(std::move(line));
    }
    return frame;
  }

  void DrawHelp() {
    static constexpr const char* kHelp[] = {
        "privhelperctl top: keys",
        "",
        "  c m p t n   sort by CPU share, memory, pid, threads, name",
        "  R           reverse the order",
        "  / u o       show only processes whose user or name holds a text (empty: all)",
        "  a           show each process's command line instead of its name (toggle)",
        "  k           send a signal to a process (the daemon sends it)",
        "  r           set a process's nice value (the daemon sets it)",
        "  Up Down     scroll one line; PageUp PageDown one page; Home End to either end",
        "  h ?         this help",
        "  q           quit",
        "",
        "Prompts take Enter (the value in brackets when empty) or Escape (give up).",
        "",
        "Press any key to go back.",
    };
    int y = 0;
    for (const char* line : kHelp) Put(y++, line);
  }

  // A /proc file of this machine (the daemon's, as it runs here), "" when unreadable.
  static std::string ReadSmallFile(const char* path) {
    std::FILE* file = std::fopen(path, "re");
    if (file == nullptr) return "";
    std::string text(8192, '\0');
    const std::size_t n = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    text.resize(n);
    return text;
  }

  // Every process's records and the processors' states, on the one connection.
  bool TakeScan(top::Scan& scan) {
    scan = {};
    scan.taken_ns = NowNs();
    // A process that ended since the listing is simply gone from the scan.
    std::optional<std::vector<TaskAllInfo>> records = session_.Take(session_.client().ViewScanAll());
    if (!records) return false;
    for (const TaskAllInfo& record : *records) scan.processes.push_back(top::ToSample(record));
    std::optional<Processors> processors = session_.Take(session_.client().ProcessorStates());
    if (!processors) return false;
    scan.counts = processors->counts;
    for (const ProcessorState state : processors->states) {
      scan.running.push_back(static_cast<std::int64_t>(state));
    }
    return true;
  }

  const Invocation& inv_;
  Session& session_;
  std::FILE* out_;
  const UserLookup& user_name_;
  const TerminalLibrary* t_ = nullptr;  // the live view's, once it starts
  top::SortKey key_;
  top::Scan shown_scan_;
  std::vector<top::Row> all_rows_;  // every process of the last scan
  std::vector<top::Row> rows_;      // those shown, filtered and in order
  bool reverse_ = false;
  bool help_ = false;
  bool command_lines_shown_ = false;
  std::unordered_map<std::uint32_t, std::string> command_lines_;
  std::string filter_;
  std::string status_;  // the outcome of the last k or r, or a refusal
  std::size_t scroll_ = 0;
  std::size_t header_lines_ = 0;
  std::size_t status_line_ = 0;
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
