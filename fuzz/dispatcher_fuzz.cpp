// Feeds whole requests through the dispatcher with every command wired over the fake
// platform. The input's first bytes script what the fakes answer; the rest is a stream
// of frame bodies as a peer would send them, decoded by the real body decoder. After
// each request: at most one reply, tied to the request and shaped as its command's
// reply; nothing the commands must never do reached a fake; nothing leaked.
//
// Input: kScriptLength script bytes (missing ones read as 0), then frames, each a
// 4-byte big-endian length and that many body bytes.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cpu/processor_summary.h"
#include "io/throttle.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_daemon_status.h"
#include "fakes/fake_host_processors.h"
#include "fakes/fake_process_records.h"
#include "fakes/fake_child_processes.h"
#include "fakes/fake_files_shell.h"
#include "fakes/fake_signal_masks.h"
#include "fakes/fake_sysctl.h"
#include "fakes/fakes.h"
#include "support/protocol.h"
#include "commands/command_table.h"
#include "service/peer_registry.h"
#include "service/request_dispatcher.h"
#include "tools/legacy_helper.h"
#include "wire/wire.h"

namespace {

using namespace privhelper;
namespace fakes = privhelper::testing;

// Ends the process through abort, so the fuzzing engine records the current input as a crash.
// Every broken rule below comes here, directly or through Check.
[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "dispatcher fuzz: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

// The script's use varies: 26 bytes when the descriptor list is empty, and 42 when it has eight
// entries that each get an outcome, in which case the last two read as 0. The frames start after
// byte 40 either way, so changing this number shifts the frames of every saved input.
constexpr std::size_t kScriptLength = 40;
// Bounds the work one input can cause; frames after the 64th are ignored.
constexpr std::size_t kMaxRequests = 64;
const std::string kSampler = "/fuzz/tools/sampler";
const std::string kLabel = "org.fuzz.legacy";
const std::string kPlist = "/fuzz/LaunchDaemons/org.fuzz.legacy.plist";
const std::string kProgram = "/fuzz/PrivilegedHelperTools/org.fuzz.legacy";
const std::string kLaunchctl = "/fuzz/launchctl";

// The script bytes, read in order; past the end every byte is 0.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t Byte() { return next_ < size_ ? data_[next_++] : (++next_, 0); }
  std::uint16_t Word() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
  // The byte is reduced modulo the number of choices, so byte 9 with eight choices gives index 1.
  // Reordering or resizing a list changes what existing inputs script.
  template <typename T, std::size_t N>
  T Pick(const std::array<T, N>& choices) {
    return choices[Byte() % N];
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t next_ = 0;
};

// Members are initialised in declaration order: spawn_calls comes before the three fakes built on
// it, and all the fakes before tool_runs and platform, which are built from them. Child processes,
// signal masks and file calls share the one spawn_calls log, and that gives CheckCalls their order
// relative to each other.
struct Fakes {
  fakes::FakeLog log;
  fakes::FakeProcessControl process;
  fakes::FakeProcessRecords records;
  fakes::SpawnCalls spawn_calls;
  fakes::FakeChildProcesses children{spawn_calls};
  fakes::FakeSignalMasks masks{spawn_calls};
  fakes::FakeFilesAndShell files{spawn_calls};
  fakes::FakeHostProcessors host;
  fakes::FakeSysctl sysctl;
  fakes::FakeClock clock;
  fakes::FakeRuntime runtime;
  ToolRuns tool_runs{children, {}};
  fakes::FakeDaemonStatus status;
  CommandPlatform platform{log, process, records, children, masks, files, host, sysctl, clock, tool_runs, status};
  CommandSettings settings{kSampler,
                           {kLabel, "/fuzz/LaunchDaemons/%s.plist", "/fuzz/PrivilegedHelperTools/%s", kLaunchctl}};

  explicit Fakes(int processors) : host(processors) {}
};

// The dispatcher with the daemon's command table over the fakes: the one place that
// knows how the commands are wired.
class Service {
 public:
  Service(Fakes& fakes, PeerRegistry& registry)
      : table_(MakeCommandTable(fakes.platform, fakes.settings)), dispatcher_(registry, table_) {}
  // Registered at every event, as a connection that just started would be.
  void HandleEvent(fakes::FakePeer& peer, const Event& event) const {
    bool registered = false;
    dispatcher_.HandleEvent(peer, peer, event, registered);
  }

 private:
  // Declared before dispatcher_, which is constructed from it; swapping the two would hand the
  // dispatcher a table not yet built.
  std::vector<Command> table_;
  RequestDispatcher dispatcher_;
};

// Scripts what every fake answers: only answers the real platform can give.
void ScriptFakes(Script& script, Fakes& f) {
  // The fuzz entry asks for 1 to 16 processors, so a 16-bit word has a bit for each. Running and
  // unreadable are separate words: a processor can be both at once.
  const std::uint16_t running = script.Word();
  const std::uint16_t unreadable = script.Word();
  for (std::size_t i = 0; i < f.host.running.size(); ++i) {
    f.host.running[i] = (running >> i) & 1;
    if ((unreadable >> i) & 1) f.host.unreadable.insert(static_cast<int>(i));
  }
  const std::uint8_t failing = script.Byte();
  // One processor index from 0 to 15 gets a value from 0 to 13, a range that reaches past the ten
  // tries CheckCalls allows. The index may lie beyond the processors this input has.
  f.host.failures[failing % 16] = script.Byte() % 14;
  const std::uint8_t host_status = script.Byte();
  // Each of the low four bits fails a different host call, so several can fail together. A clear
  // bit leaves the fake's default status.
  if (host_status & 1) f.host.special_port_status = kKernFailure;
  if (host_status & 2) f.host.processors_status = kKernFailure;
  if (host_status & 4) f.host.kernel_version_status = kKernFailure;
  if (host_status & 8) f.host.host_info_status = kKernFailure;
  // Ranges from -2 to 65533, so the commands also meet negative, zero and very large processor
  // counts.
  f.host.basic_info.logical_cpu = static_cast<std::int32_t>(script.Word()) - 2;
  f.host.basic_info.physical_cpu_max = script.Byte();

  f.sysctl.read_value = script.Pick(std::array<std::int32_t, 4>{1, 0, 2, -1});
  f.sysctl.error_value = script.Pick(std::array<int, 4>{0, EPERM, ENOENT, EINVAL});

  // One result serves every record flavor, so a length that is right for one may be wrong for
  // another. The last two, 135 and 95, are one byte short of the 136-byte and 96-byte records.
  f.records.pidinfo_result = script.Pick(std::array<int, 8>{
      PROC_PIDTBSDINFO_SIZE, PROC_PIDTASKINFO_SIZE, PROC_PIDTASKALLINFO_SIZE, 0, -1, 1, 135, 95});
  // CheckTaggedValues expects this status plus one in the reply: -2 has to come back as -1, and 1
  // as 2.
  f.records.rusage_result = script.Pick(std::array<int, 4>{0, -1, 1, -2});

  std::vector<std::pair<std::int32_t, std::uint32_t>> entries;
  const std::uint8_t entry_count = script.Byte() % 9;
  for (std::uint8_t i = 0; i < entry_count; ++i) {
    const std::uint8_t b = script.Byte();
    // The top five bits give a descriptor number from -2 to 29 and the low three a type from 0 to
    // 7. Byte 27 becomes descriptor 1 of type 3. Nothing prevents the same number from appearing
    // twice.
    entries.emplace_back(static_cast<std::int32_t>(b >> 3) - 2, static_cast<std::uint32_t>(b % 8));
  }
  f.records.SetList(entries, script.Byte() % 8);
  // Runs after SetList because these cases override the list's results, and case 3 caps the
  // list_result already in place. The size query and the list read are scripted apart, so one can
  // fail or disagree with the other. A remainder of 0 leaves both as they are.
  switch (script.Byte() % 5) {
    case 1: f.records.list_size_result = 0; break;
    case 2: f.records.list_size_result = -1; break;
    case 3: f.records.list_result = std::min(f.records.list_result, 4); break;
    case 4: f.records.list_result = -1; break;
    default: break;
  }
  const std::uint8_t outcomes = script.Byte();
  for (std::size_t i = 0; i < entries.size() && i < 8; ++i) {
    // An entry whose bit is clear consumes no script byte, so the meaning of all later bytes
    // depends on how many bits are set.
    if (((outcomes >> i) & 1) == 0) continue;
    fakes::FdOutcome outcome;
    const std::uint8_t b = script.Byte();
    // One byte sets all three parts of the outcome. With 54, 54 % 4 is 2 and picks the result 24,
    // (54 >> 2) % 4 is 1 and picks ENOENT, and 54 >> 4 is 3, which makes a path of nine
    // characters. Result and error are independent of each other.
    outcome.result = std::array<int, 4>{0, -1, 24, PROC_PIDFDVNODEPATHINFO_SIZE}[b % 4];
    outcome.error = std::array<int, 4>{0, ENOENT, EBADF, EIO}[(b >> 2) % 4];
    // Up to the whole path field, terminator included.
    outcome.path = std::string((b >> 4) == 15 ? VNODE_PATH_CAPACITY - 1 : (b >> 4) * 3, 'p');
    // Keyed by descriptor number, so when the list repeats a number the later outcome replaces the
    // earlier one.
    f.records.fd_outcomes[entries[i].first] = outcome;
  }

  const std::uint8_t name_length = script.Byte() % 40;
  f.records.name = std::string(name_length, 'n');
  // Puts a zero byte inside the name, where text that ends at the first zero differs from text
  // taken by its reported length. The result on the next line is chosen separately and can exceed
  // the name's real length, as 255 and 300 do.
  if (name_length > 3) f.records.name[2] = '\0';
  f.records.name_result = script.Pick(std::array<int, 5>{0, -1, name_length, 255, 300});
  f.records.argmax = script.Pick(std::array<std::int32_t, 6>{4096, 0, -1, 8, 65536, 2097152});
  const std::uint8_t args = script.Byte();
  f.records.argmax_result = (args & 1) ? -1 : 0;
  f.records.procargs_result = (args & 2) ? -1 : 0;
  // The upper six bits give 0 to 63 blocks of 97 bytes, at most 6111. That is more than the argmax
  // choices 8 and 4096 and less than 65536, so the block falls on both sides of the limit.
  f.records.procargs.assign(static_cast<std::size_t>(args >> 2) * 97, 'a');

  const std::uint8_t spawn = script.Byte();
  f.children.pipe_result = spawn & 1;
  // posix_spawn returns its error number instead of setting errno, so the scripted failure is
  // EAGAIN itself and not -1.
  f.children.spawn_result = (spawn & 2) ? EAGAIN : 0;
  if (spawn & 4) f.children.spawnp_result = EAGAIN;
  // The two files exist independently, so a helper with only its plist or only its program left is
  // covered too.
  if (spawn & 8) f.files.existing.insert(kPlist);
  if (spawn & 16) f.files.existing.insert(kProgram);
  // system() returns a wait status, in which 256 stands for a command that exited with code 1.
  f.files.system_result = (spawn & 32) ? 256 : 0;

  const std::uint8_t control = script.Byte();
  f.process.kill_result = (control & 1) ? -1 : 0;
  f.process.setpriority_result = (control & 2) ? -1 : 0;
}

using fakes::kDispatchOrder;

// The command a request selects; none for no reply.
std::optional<std::string_view> SelectedCommand(const Dictionary& body, bool exited) {
  // A second, simple model of the dispatcher's choice, for comparison with what it really did. The
  // first key present as a string wins, whatever the order in the body, and its text does not
  // matter. The key at index 0 is tested before `exited`, so it is owed a reply even if the
  // request also ended the daemon.
  if (body.GetString(kDispatchOrder[0]) != nullptr) return kDispatchOrder[0];
  if (exited) return std::nullopt;
  // Starts at 2 because the key at index 1 never counts as owed a reply: if it made the daemon
  // exit, the line above has already returned, and if not, the later keys are tried.
  for (std::size_t order = 2; order < kDispatchOrder.size(); ++order) {
    if (body.GetString(kDispatchOrder[order]) != nullptr) return kDispatchOrder[order];
  }
  return std::nullopt;
}

// A value of another type gives false, so a reply with the wrong type fails the caller's check
// instead of dereferencing null.
bool IsInt(const Value& value, std::initializer_list<std::int64_t> allowed) {
  const auto* v = value.get_if<std::int64_t>();
  if (v == nullptr) return false;
  for (std::int64_t a : allowed) {
    if (*v == a) return true;
  }
  return false;
}

bool IsText(const Value& value, std::initializer_list<std::string_view> allowed) {
  const auto* v = value.get_if<std::string>();
  if (v == nullptr) return false;
  for (std::string_view a : allowed) {
    if (*v == a) return true;
  }
  return false;
}

// The value of the reply's field at `index`: the shared shape check has already held
// its key and type.
template <typename T>
const T& At(const Dictionary& reply, std::size_t index) {
  return *reply.items()[index].second.get_if<T>();
}

// What the values of a tagged reply must be, beyond its shape: "result" is the status
// plus one, a payload is what the fakes hold.
void CheckTaggedValues(const Dictionary& reply, std::string_view command, const Fakes& f) {
  const auto& items = reply.items();
  // "rusage" passes its call's status on: "result" is that plus one.
  Check(command == "rusage" ? IsInt(items[1].second, {0, 1, std::int64_t{f.records.rusage_result} + 1})
                            : IsInt(items[1].second, {0, 1}),
        "\"result\" is not the status plus one");
  // A result of 1 means status 0, the only case in which the payload is checked. Any other result
  // ends the checks here.
  if (At<std::int64_t>(reply, 1) != 1) return;
  static const std::map<std::string_view, std::size_t> kRecordSizes = {
      {"pidinfo", PROC_PIDTBSDINFO_SIZE},        {"rusage", RUSAGE_INFO_V3_SIZE},
      {"taskinfo", PROC_PIDTASKINFO_SIZE},       {"taskallinfo", PROC_PIDTASKALLINFO_SIZE},
      {"regioninfo", PROC_PIDREGIONINFO_SIZE}};
  if (const auto size = kRecordSizes.find(command); size != kRecordSizes.end()) {
    // The size must be exact whatever length the fake reported, so a short read must not show up
    // as a shortened record in a successful reply.
    Check(At<Data>(reply, 2).size() == size->second, "record of the wrong size");
  } else if (command == "arguments") {
    const Data& bytes = At<Data>(reply, 2);
    Check(f.records.argmax > 0 && bytes.size() <= static_cast<std::size_t>(f.records.argmax) &&
              bytes.size() <= f.records.procargs.size(),
          "argument block longer than the platform's");
  } else if (command == "pidfiles") {
    const Array& fds = At<Array>(reply, 2);
    const Array& paths = At<Array>(reply, 3);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      Check(fds[i].get_if<std::int64_t>() != nullptr, "a descriptor number that is no integer");
      const auto* path = paths[i].get_if<std::string>();
      // Strictly less than the capacity, since the path field also holds a terminator. The longest
      // scripted path, capacity minus one, just passes.
      Check(path != nullptr && path->size() < VNODE_PATH_CAPACITY, "a path that is no string");
    }
  } else if (command == "powermetrics") {
    Check(At<std::int64_t>(reply, 2) > 0, "sampler pid not positive");
    const DescriptorRef& fd = At<DescriptorRef>(reply, 3);
    // Compares descriptor numbers, so the reply must hold the very read end the fake created; a
    // duplicate would have another number and fail.
    Check(fd != nullptr && fd->get() == f.children.last_pipe[0], "sampler reply without the pipe's read end");
  }
}

// The reply's shape (tests/support/protocol.h), then what its values may be.
void CheckReplyShape(std::string_view command, const Dictionary& reply, const Fakes& f) {
  const std::string problem = fakes::ReplyShapeProblem(command, reply);
  // Has to come before any look at the values: At and the cpuinfo branch dereference fields
  // without testing their type.
  if (!problem.empty()) Fail(problem.c_str());
  // A reply with a single entry is a bare answer, checked below by command. Replies with more
  // entries are the tagged ones, with "result" at index 1 and the payload after it.
  if (reply.size() != 1) return CheckTaggedValues(reply, command, f);
  const Value& answer = reply.items()[0].second;
  if (command == "kill") {
    Check(IsInt(answer, {0, -1}), "kill answer not 0 or -1");
  } else if (command == "isrunning") {
    Check(IsInt(answer, {0, 1, 2}), "isrunning answer not 0, 1 or 2");
  } else if (command == "setcpucount") {
    Check(IsText(answer, {"OK", "FAIL"}), "setcpu answer");
  } else if (command == "setpriority") {
    Check(IsText(answer, {"OK", "FAIL"}), "setpriority answer");
  } else if (command == "throttle") {
    Check(IsText(answer, {"OK", "FAIL"}), "throttle answer");
  } else if (command == "applyboot") {
    Check(IsText(answer, {"OK"}), "applyboot answer");
  } else if (command == "requestcpuinfo") {
    const Dictionary& info = *answer.get_if<Dictionary>();
    Check(info.size() == kSummaryKeys.size(), "cpuinfo shape");
    for (std::size_t i = 0; i < kSummaryKeys.size(); ++i) {
      Check(info.items()[i].first == kSummaryKeys[i], "cpuinfo entry");
    }
  } else if (command == "deletehelper") {
    Check(IsText(answer, {"No legacy helper", "Legacy helper deleted"}), "legacy answer");
  }
}

// What the fakes saw since the counts in `seen`: nothing the commands must never do.
struct Seen {
  // The fakes' logs grow over all requests of an input. These counts mark where the current
  // request's calls begin, so that they are compared with its own body and not with an earlier
  // one's.
  std::size_t records, process, host, sysctl, spawning;
};

Seen Marks(const Fakes& f) {
  return {f.records.calls.size(), f.process.calls.size(), f.host.calls.size(), f.sysctl.calls.size(),
          f.spawn_calls.size()};
}

// F_GETFD fails on a number that is not open. The answer holds only until the number is reused, so
// ask before anything opens another descriptor.
bool Closed(int fd) { return fd < 0 || ::fcntl(fd, F_GETFD) == -1; }

void CheckCalls(const Fakes& f, const Seen& from, const Dictionary& body) {
  for (std::size_t i = from.records; i < f.records.calls.size(); ++i) {
    const auto& call = f.records.calls[i];
    // sysctl calls record the pid only for the argument block (three names).
    if (call.name != "sysctl" || call.size == 3) Check(call.pid >= 0, "a negative pid reached a record call");
  }
  for (std::size_t i = from.process; i < f.process.calls.size(); ++i) {
    const auto& call = f.process.calls[i];
    // kill() takes 0 and negative numbers as process groups or as every process it may signal, so
    // such a pid must never get this far.
    if (call.name == "kill") Check(call.a > 0, "a signal sent to a pid that is not positive");
    if (call.name == "setpriority") {
      // Request integers have 64 bits and the call takes 32. The expected value is the low 32 bits
      // read as signed, so a pid of 4294967297 must arrive as 1.
      Check(call.b == static_cast<std::int32_t>(static_cast<std::uint32_t>(body.GetInt64("pid"))) &&
                call.c == static_cast<std::int32_t>(static_cast<std::uint32_t>(body.GetInt64("priority"))),
            "setpriority not given the request's pid and priority");
    }
  }
  std::map<int, int> changes;
  for (std::size_t i = from.host; i < f.host.calls.size(); ++i) {
    const auto& call = f.host.calls[i];
    if (call.name == "processor_info" || call.name == "processor_start" || call.name == "processor_exit") {
      Check(call.index >= 0, "a processor call with a port not from the list");
    }
    if (call.name == "processor_start" || call.name == "processor_exit") {
      Check(call.index != 0, "processor 0 started or stopped");
      // Starts and stops of one processor share a count, and the map is new for each request: the
      // limit is ten tries per processor and request.
      Check(++changes[call.index] <= 10, "more than ten tries on one processor");
    }
  }
  Check(f.host.lists_out == 0 && f.host.bad_releases == 0, "a processor list not released right");
  Check(f.host.bad_info_requests == 0, "processor_info asked with a dirty record or count");
  for (std::size_t i = from.sysctl; i < f.sysctl.calls.size(); ++i) {
    const auto& call = f.sysctl.calls[i];
    // The first name may only be read, with no new value, and the throttle name only written, with
    // no room for an old one. Any other name or use fails.
    Check((call.name == "hw.cputhreadtype" && !call.new_value && call.new_length == 0) ||
              (call.name == kThrottleSysctl && !call.old_room),
          "a sysctl the commands do not name");
  }
  // Goes up when the signal is blocked and down when the mask is set back. Staying within 0 and 1
  // at each call rules out a second block before the restore and a restore with no block; the
  // check after the loop catches a block never undone.
  int blocked = 0;
  for (std::size_t i = from.spawning; i < f.spawn_calls.size(); ++i) {
    const auto& call = f.spawn_calls[i];
    if (call.name == "posix_spawn") Check(call.strings.at(0) == kSampler, "started something but the sampler");
    if (call.name == "pidfd_spawnp") Check(!call.strings.at(0).empty(), "ran an empty script name");
    if (call.name == "access" || call.name == "unlink") {
      Check(call.strings.at(0) == kPlist || call.strings.at(0) == kProgram, "touched a path not the helper's");
    }
    if (call.name == "system") {
      // The whole command line is compared, so a single extra word, or a label taken from the
      // request, fails the check.
      Check(call.strings.at(0) == kLaunchctl + " bootout system " + kPlist ||
                call.strings.at(0) == kLaunchctl + " remove " + kLabel,
            "a command line with more than the label in it");
    }
    if (call.name == "pthread_sigmask" && call.numbers.at(0) == SIG_BLOCK_HOW) ++blocked;
    if (call.name == "pthread_sigmask" && call.numbers.at(0) == SIG_SETMASK_HOW) --blocked;
    Check(blocked >= 0 && blocked <= 1, "child-exit signal mask not restored in order");
  }
  Check(blocked == 0, "child-exit signal left blocked");
}

std::vector<DescriptorRef> MakeDescriptors() {
  std::vector<DescriptorRef> fds;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  Check(null >= 0, "no /dev/null");
  // Each entry is a duplicate with its own number, which is why the original can be closed below.
  for (int i = 0; i < 2; ++i) fds.push_back(Descriptor::Duplicate(null));
  ::close(null);
  return fds;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Made on the first input and kept for the life of the process, so each frame can refer to the
  // same two descriptors. Everything else is built anew, which keeps a crash reproducible from its
  // input alone.
  static const std::vector<DescriptorRef> pool = MakeDescriptors();

  const std::size_t script_size = std::min(size, kScriptLength);
  Script script(data, script_size);
  Fakes f(script.Byte() % 16 + 1);
  ScriptFakes(script, f);
  const bool other_peer = (script.Byte() & 1) != 0;

  PeerRegistry registry("org.fuzz.helper", f.log, f.runtime);
  Service service(f, registry);
  fakes::FakePeer peer;
  fakes::FakePeer bystander;
  // With this bit set, requests are served while the registry also holds a second peer that never
  // sends anything.
  if (other_peer) registry.AddPeer(PeerIdentity(bystander));

  std::size_t offset = script_size;
  for (std::size_t step = 0; step < kMaxRequests && offset + wire::kHeaderLength <= size; ++step) {
    // Each byte is widened before its shift, since a byte of 128 or more shifted left by 24 would
    // not fit a signed int. The bytes 0, 0, 1, 2 give 258. The loop condition has made sure that
    // the header lies within the input.
    const std::size_t length = (std::size_t{data[offset]} << 24) | (std::size_t{data[offset + 1]} << 16) |
                               (std::size_t{data[offset + 2]} << 8) | std::size_t{data[offset + 3]};
    offset += wire::kHeaderLength;
    // A length beyond the end of the input takes what is left, so a cut-off last frame is still
    // decoded. The offset then equals the size and the loop ends.
    const std::size_t available = std::min(length, size - offset);
    const std::optional<wire::Frame> frame = wire::DecodeBody(data + offset, available, pool);
    offset += available;

    // Taken before the event is handled; taken later, the marks would hide the calls this request
    // made.
    const Seen marks = Marks(f);
    const std::size_t exits = f.runtime.exit_statuses().size();
    if (!frame) {
      // A frame the peer layer refuses ends the connection with an error event.
      service.HandleEvent(peer, Event(ErrorEvent{}));
      Check(peer.replies.sent.empty() && peer.sent_on_peer.empty(), "a reply to an error event");
      CheckCalls(f, marks, {});
      return 0;
    }
    Request request{frame->id, frame->body, &peer.replies};
    service.HandleEvent(peer, Event(request));

    // The fake runtime only records an exit and lets the code go on, so an exit shows as one more
    // recorded status.
    const bool exited = f.runtime.exit_statuses().size() > exits;
    const std::optional<std::string_view> command = SelectedCommand(frame->body, exited);
    Check(peer.sent_on_peer.empty(), "a reply on the peer instead of the request's connection");
    Check(peer.replies.sent.size() <= 1, "more than one reply to a request");
    // An id of 0 means the peer asked for no reply, so even a served command must stay silent.
    if (frame->id == 0 || !command) {
      Check(peer.replies.sent.empty(), "a reply nobody wanted");
    } else {
      Check(peer.replies.sent.size() == 1, "a served command sent no reply");
      const Reply& reply = peer.replies.sent.front();
      Check(reply.reply_to == frame->id, "reply tied to another request");
      CheckReplyShape(*command, reply.body, f);
      // Local to this block, so descriptors that encoding put into it are released before the pipe
      // ends are tested.
      wire::EncodedFrame encoded;
      Check(wire::EncodeFrame(wire::Frame{0, reply.reply_to, reply.body}, encoded), "a reply the wire cannot carry");
    }
    CheckCalls(f, marks, frame->body);
    // Drops the reply's descriptors, and also resets the count that the next request's "more than
    // one reply" check relies on.
    peer.replies.sent.clear();
    // The reply held the sampler's read end; with it gone, neither pipe end is open.
    if (f.children.last_pipe[0] >= 0) {
      Check(Closed(f.children.last_pipe[0]) && Closed(f.children.last_pipe[1]), "a pipe end leaked");
      // Forgets the numbers once checked: a later request that makes no pipe would otherwise be
      // tested against numbers that may by then belong to other open files.
      f.children.last_pipe[0] = f.children.last_pipe[1] = -1;
    }
    // The process would have ended here.
    if (exited) return 0;
  }
  return 0;
}
