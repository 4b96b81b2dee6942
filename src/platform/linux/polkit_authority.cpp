/*
 * Asks polkitd whether a process may do an action, with one bus thread sending the calls and the
 * asking threads waiting for them. Check finds or creates a Question, queues it in to_send_ and
 * wakes the bus thread through an eventfd. Run takes the queue, sends each question and processes
 * replies, and OnReply hands the result to Answered, which wakes the waiters. The queue, the map
 * of open questions and the results are shared under lock_; the bus connection has no lock because
 * Run's thread alone touches it.
 */
#include "platform/linux/polkit_authority.h"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "platform/linux/sys.h"

namespace privhelper::linux_platform {

// One CheckAuthorization call and its result, shared by every asker with the same key. The map,
// the queue, Run's `sent` list and the waiters hold it by shared_ptr, so a waiter that gives up
// does not free it under the bus callback.
struct PolkitAuthority::Question {
  Key key;
  PolkitSubject subject;
  std::string action;
  // sd-bus passes OnReply only the Question, so this is its way back to Answered.
  PolkitAuthority* authority = nullptr;
  // Guarded by the authority's lock_:
  bool done = false;
  PolkitAnswer answer = PolkitAnswer::kError;
  std::string detail;
};

namespace {

// The calls of libsystemd's bus this file makes. The library is opened at the first
// question: a daemon that never asks polkit maps none of it, nor the compression and
// crypto libraries it pulls in.
#define PRIVHELPER_BUS_CALLS(X)                                                                              \
  X(sd_bus_new) X(sd_bus_set_address) X(sd_bus_set_bus_client) X(sd_bus_set_trusted) X(sd_bus_start)        \
  X(sd_bus_flush_close_unref) X(sd_bus_message_unref) X(sd_bus_error_has_name) X(sd_bus_message_get_error) \
  X(sd_bus_message_enter_container) X(sd_bus_message_read) X(sd_bus_message_new_method_call)               \
  X(sd_bus_message_append) X(sd_bus_message_set_auto_start) X(sd_bus_call_async) X(sd_bus_get_timeout)     \
  X(sd_bus_process) X(sd_bus_get_events) X(sd_bus_get_fd)

struct BusLibrary {
// The pointer types come from the declarations in sd-bus.h, so calls through them are type-checked
// although the functions are found at run time.
#define PRIVHELPER_BUS_CALL_POINTER(name) decltype(&::name) name = nullptr;
  PRIVHELPER_BUS_CALLS(PRIVHELPER_BUS_CALL_POINTER)
#undef PRIVHELPER_BUS_CALL_POINTER
  std::string error;  // why it could not be opened; empty when it was
};

BusLibrary OpenBusLibrary() {
  BusLibrary library;
  // Never closed: the process keeps what it opened once.
  void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    library.error = std::string("system bus: ") + (why != nullptr ? why : "libsystemd.so.0 cannot be opened");
    return library;
  }
// Each symbol is looked up by its own name. The first one missing sets `error`, and later misses
// do not overwrite it.
#define PRIVHELPER_BUS_CALL_LOOKUP(name)                                              \
  library.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name));       \
  if (library.name == nullptr && library.error.empty()) library.error = "system bus: libsystemd.so.0 has no " #name;
  PRIVHELPER_BUS_CALLS(PRIVHELPER_BUS_CALL_LOOKUP)
#undef PRIVHELPER_BUS_CALL_LOOKUP
  return library;
}

// Opened once, by the bus thread, the first time it runs.
const BusLibrary& Bus() {
  // A failed open is kept like a successful one: it is not tried again in this process, and
  // OpenSystemBus reports the same error each time.
  static const BusLibrary library = OpenBusLibrary();
  return library;
}

constexpr std::uint32_t kAllowUserInteraction = 1;
// A waiter's own deadline past the bound: the call's timeout answers first.
constexpr std::chrono::seconds kWaitMargin{2};

struct BusUnref {
  // Flushes queued output and closes the connection before dropping the reference.
  void operator()(sd_bus* bus) const { Bus().sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusUnref>;

struct MessageUnref {
  void operator()(sd_bus_message* message) const { Bus().sd_bus_message_unref(message); }
};
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

BusPtr OpenSystemBus(std::string& detail) {
  const BusLibrary& sd = Bus();
  if (!sd.error.empty()) {
    detail = sd.error;
    return nullptr;
  }
  sd_bus* raw = nullptr;
  // sd-bus returns a negative errno on failure, hence strerror(-r) here and below.
  if (const int r = sd.sd_bus_new(&raw); r < 0) {
    detail = std::string("system bus: ") + std::strerror(-r);
    return nullptr;
  }
  // Owned from here on, so the early return below releases a half-configured bus.
  BusPtr bus(raw);
  const char* address = ::getenv("DBUS_SYSTEM_BUS_ADDRESS");
  int r = sd.sd_bus_set_address(bus.get(), address != nullptr ? address : "unix:path=/run/dbus/system_bus_socket");
  // Each step runs only if the one before it succeeded, so r keeps the first failure. All settings
  // must be made before sd_bus_start.
  if (r >= 0) r = sd.sd_bus_set_bus_client(bus.get(), 1);
  if (r >= 0) r = sd.sd_bus_set_trusted(bus.get(), 0);
  if (r >= 0) r = sd.sd_bus_start(bus.get());
  if (r < 0) {
    detail = std::string("system bus: ") + std::strerror(-r);
    return nullptr;
  }
  return bus;
}

PolkitAnswer AnswerOfError(const sd_bus_error* error) {
  const BusLibrary& sd = Bus();
  // The call's own timeout arrives as an error reply, and it must stay distinct from a refusal or
  // a missing polkitd.
  if (sd.sd_bus_error_has_name(error, SD_BUS_ERROR_TIMEOUT) || sd.sd_bus_error_has_name(error, SD_BUS_ERROR_NO_REPLY)) {
    return PolkitAnswer::kNoAnswer;
  }
  // No service file, or polkitd could not be started.
  if (sd.sd_bus_error_has_name(error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
      sd.sd_bus_error_has_name(error, SD_BUS_ERROR_NAME_HAS_NO_OWNER) ||
      (error->name != nullptr && std::strncmp(error->name, "org.freedesktop.DBus.Error.Spawn.", 33) == 0)) {
    return PolkitAnswer::kUnavailable;
  }
  return PolkitAnswer::kError;
}

// Runs on the bus thread inside sd_bus_process, where Run does not hold lock_; Answered takes it.
// Every path answers the question, or its askers would wait out their deadline.
int OnReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*unused*/) {
  const BusLibrary& sd = Bus();
  auto& question = *static_cast<PolkitAuthority::Question*>(userdata);
  PolkitAuthority& authority = *question.authority;
  if (const sd_bus_error* error = sd.sd_bus_message_get_error(reply)) {
    authority.Answered(question, AnswerOfError(error), error->message != nullptr ? error->message : error->name);
    return 0;
  }
  int authorized = 0, challenge = 0;
  // The reply is a struct of two booleans and a string map; the map is left unread. sd-bus stores
  // a boolean in an int, so the targets must be ints. Only `authorized` decides: a reply with just
  // `challenge` set is kNotAuthorized.
  if (sd.sd_bus_message_enter_container(reply, 'r', "bba{ss}") < 0 ||
      sd.sd_bus_message_read(reply, "bb", &authorized, &challenge) < 0) {
    authority.Answered(question, PolkitAnswer::kError, "a reply that does not parse");
    return 0;
  }
  authority.Answered(question, authorized != 0 ? PolkitAnswer::kAuthorized : PolkitAnswer::kNotAuthorized, "");
  return 0;
}

// Sends the question; false with `detail` when it could not be.
bool Send(sd_bus* bus, PolkitAuthority::Question& question, std::chrono::milliseconds bound, std::string& detail) {
  const BusLibrary& sd = Bus();
  sd_bus_message* raw = nullptr;
  int r = sd.sd_bus_message_new_method_call(bus, &raw, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                         "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization");
  // Stays null if the creation failed, and the deleter is then not called.
  MessagePtr message(raw);
  if (r >= 0) {
    // The arguments are variadic, so each must have the width its signature letter names; the uid
    // is cast because it travels as a signed "i". The 3 is the number of dictionary entries. The
    // start time lets polkit tell the process from a later one with the same pid.
    r = sd.sd_bus_message_append(message.get(), "(sa{sv})s", "unix-process", 3, "pid", "u", question.subject.pid,
                              "start-time", "t", question.subject.start_time, "uid", "i",
                              static_cast<std::int32_t>(question.subject.uid), question.action.c_str());
  }
  if (r >= 0) r = sd.sd_bus_message_append(message.get(), "a{ss}us", 0, kAllowUserInteraction, "");
  // polkitd is D-Bus activated: nothing else starts it.
  if (r >= 0) r = sd.sd_bus_message_set_auto_start(message.get(), 1);
  if (r >= 0) {
    // sd-bus counts in microseconds: a bound of 1500 ms becomes 1500000.
    const auto usec = static_cast<std::uint64_t>(bound.count()) * 1000u;
    r = sd.sd_bus_call_async(bus, nullptr, message.get(), &OnReply, &question, usec);
  }
  if (r < 0) detail = std::string("CheckAuthorization: ") + std::strerror(-r);
  return r >= 0;
}

// poll's timeout for sd-bus's next deadline (CLOCK_MONOTONIC, microseconds).
int PollTimeout(sd_bus* bus) {
  const BusLibrary& sd = Bus();
  std::uint64_t until = 0;
  // -1 lets poll sleep until the wake descriptor or the bus has something, as there is no deadline
  // to keep.
  if (bus == nullptr || sd.sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  const std::uint64_t now_usec =
      static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  if (until <= now_usec) return 0;
  // Rounded up, so poll does not wake just before the deadline and spin: 1500 us left gives 2 ms.
  // The cap of 60000 ms keeps the value within an int; a longer wait just goes round the loop
  // again.
  return static_cast<int>(std::min<std::uint64_t>((until - now_usec + 999) / 1000, 60000));
}

}  // namespace

PolkitAuthority::PolkitAuthority(std::chrono::milliseconds bound) : bound_(bound) {}

PolkitAuthority::~PolkitAuthority() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
    if (wake_fd_ >= 0) (void)::eventfd_write(wake_fd_, 1);
  }
  // lock_ must be free here, since Run takes it to see stopping_. The descriptor is closed only
  // after the join because Run polls it.
  if (thread_.joinable()) thread_.join();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Applies to questions Run takes from the queue afterwards; a call already sent keeps its timeout,
// and a waiter its deadline.
void PolkitAuthority::SetBound(std::chrono::milliseconds bound) {
  std::lock_guard hold(lock_);
  bound_ = bound;
}

std::uint64_t PolkitAuthority::CallsSent() const {
  std::lock_guard hold(lock_);
  return calls_sent_;
}

std::size_t PolkitAuthority::Waiting() const {
  std::lock_guard hold(lock_);
  return waiting_;
}

// Creates the descriptor before the thread that polls it. If eventfd fails, thread_ stays
// unjoinable, which Check reports as an error, and the next Check tries again.
void PolkitAuthority::EnsureThread() {
  if (thread_.joinable()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return;
  thread_ = std::thread([this] { Run(); });
}

PolkitAnswer PolkitAuthority::Check(const PolkitSubject& subject, std::string_view action, std::string* detail) {
  std::unique_lock hold(lock_);
  try {
    EnsureThread();
  } catch (...) {
    // std::thread can throw after the eventfd was made; closing it here keeps the next attempt
    // from leaking it.
    if (wake_fd_ >= 0) ::close(wake_fd_);
    wake_fd_ = -1;
  }
  if (!thread_.joinable()) {
    if (detail) *detail = "no thread to ask polkitd on";
    return PolkitAnswer::kError;
  }
  Key key{subject.pid, subject.start_time, subject.uid, std::string(action)};
  std::shared_ptr<Question> question;
  // Joining an open question sends nothing. The key includes the start time and uid, so a reused
  // pid does not join the question of the process before it.
  if (auto it = in_flight_.find(key); it != in_flight_.end()) {
    question = it->second;
  } else {
    question = std::make_shared<Question>();
    question->key = key;
    question->subject = subject;
    question->action = std::string(action);
    question->authority = this;
    in_flight_.emplace(std::move(key), question);
    to_send_.push_back(question);
    ++calls_sent_;
    (void)::eventfd_write(wake_fd_, 1);
  }
  // With a bound of 30 s the waiter gives up at 32 s, counted from its own arrival, even when it
  // joined a call sent earlier.
  const auto deadline = std::chrono::steady_clock::now() + bound_ + kWaitMargin;
  ++waiting_;
  // The wait releases lock_ so Answered can take it. All questions share one condition variable,
  // so the predicate sorts out wakeups meant for others.
  const bool answered = answered_.wait_until(hold, deadline, [&] { return question->done; });
  --waiting_;
  if (!answered) {
    if (detail) *detail = "no answer within the bound";
    return PolkitAnswer::kNoAnswer;
  }
  if (detail) *detail = question->detail;
  return question->answer;
}

// The first answer stands and later ones are ignored. The question leaves in_flight_ at once, so
// answers are not cached: the next Check with that key sends a new call. Callers must not hold
// lock_.
void PolkitAuthority::Answered(Question& question, PolkitAnswer answer, std::string detail) {
  std::lock_guard hold(lock_);
  if (question.done) return;
  question.done = true;
  question.answer = answer;
  question.detail = std::move(detail);
  if (auto it = in_flight_.find(question.key); it != in_flight_.end() && it->second.get() == &question) {
    in_flight_.erase(it);
  }
  answered_.notify_all();
}

void PolkitAuthority::Run() {
  const BusLibrary& sd = Bus();
  BusPtr bus;
  // What was sent on `bus` and is not answered yet: the callbacks point at these.
  std::vector<std::shared_ptr<Question>> sent;
  // Fails everything still waiting on this connection before closing it, as no reply can come once
  // it is gone.
  auto drop_bus = [&](const std::string& why) {
    for (const auto& question : sent) Answered(*question, PolkitAnswer::kUnavailable, why);
    sent.clear();
    bus.reset();
  };
  for (;;) {
    std::deque<std::shared_ptr<Question>> batch;
    std::chrono::milliseconds bound;
    {
      std::lock_guard hold(lock_);
      if (stopping_) break;
      // Taken in one swap so lock_ is not held during bus calls, which would block askers and
      // deadlock with Answered.
      batch.swap(to_send_);
      bound = bound_;
    }
    for (const auto& question : batch) {
      std::string detail;
      bool on_its_way = false;
      // A connection the bus closed since is found at the send: one more try on a new one.
      for (int attempt = 0; attempt < 2 && !on_its_way; ++attempt) {
        if (!bus) bus = OpenSystemBus(detail);
        if (!bus) break;
        on_its_way = Send(bus.get(), *question, bound, detail);
        // The current question is not in `sent` yet, so this fails only the earlier ones and
        // leaves it open for the second attempt.
        if (!on_its_way) drop_bus(detail);
      }
      if (on_its_way) {
        sent.push_back(question);
      } else {
        Answered(*question, PolkitAnswer::kUnavailable, detail);
      }
    }
    while (bus) {
      // Handles a step at a time; a positive result means there may be more, 0 that nothing is
      // left to do without waiting.
      const int r = sd.sd_bus_process(bus.get(), nullptr);
      if (r < 0) {
        drop_bus(std::string("system bus: ") + std::strerror(-r));
        break;
      }
      if (r == 0) break;
    }
    // Released only after processing, since the callbacks hold bare pointers to these questions.
    std::erase_if(sent, [&](const std::shared_ptr<Question>& question) {
      std::lock_guard hold(lock_);
      return question->done;
    });

    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    nfds_t count = 1;
    if (bus) {
      // The events sd-bus wants change with its state, so they are asked for anew before each
      // poll.
      const int events = sd.sd_bus_get_events(bus.get());
      const int fd = sd.sd_bus_get_fd(bus.get());
      if (events < 0 || fd < 0) {
        drop_bus("system bus: the connection failed");
        continue;
      }
      fds[1] = {fd, static_cast<short>(events), 0};
      count = 2;
    }
    if (::poll(fds, count, PollTimeout(bus.get())) < 0 && errno != EINTR) continue;
    // Resets the counter, however many writes it holds. It comes before the queue is taken at the
    // top, so a question queued in between leaves the descriptor readable and is not missed.
    eventfd_t ignored = 0;
    (void)::eventfd_read(wake_fd_, &ignored);
  }
  drop_bus("the daemon is stopping");
}

}  // namespace privhelper::linux_platform
