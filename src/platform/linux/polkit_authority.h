// Asks polkitd whether a process may do an action: CheckAuthorization over the system
// bus (DBUS_SYSTEM_BUS_ADDRESS when set) with sd-bus, which is opened at the first
// question. One bus connection for the daemon, owned by one thread that runs its event
// loop: sd-bus is not thread-safe. polkitd is started by the bus on the first question
// when nothing runs it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "policy/admission_rules.h"

namespace privhelper::linux_platform {

using policy::PolkitAnswer;
using policy::PolkitAnswerName;
using policy::PolkitSubject;

class PolkitAuthority {
 public:
  // `bound` limits each question: an answer not in by then is kNoAnswer.
  explicit PolkitAuthority(std::chrono::milliseconds bound = policy::kDefaultPolkitBound);
  ~PolkitAuthority();
  PolkitAuthority(const PolkitAuthority&) = delete;
  PolkitAuthority& operator=(const PolkitAuthority&) = delete;

  void SetBound(std::chrono::milliseconds bound);

  // polkit's answer, with user interaction allowed (an authentication agent of the
  // subject's session may ask its user). Blocks the calling thread alone, within the
  // bound; askers of the same question at the same time share one call.
  PolkitAnswer Check(const PolkitSubject& subject, std::string_view action, std::string* detail = nullptr);

  // Calls sent to polkitd since the start: askers that shared a call count once.
  std::uint64_t CallsSent() const;
  // Askers waiting for an answer now.
  std::size_t Waiting() const;

  struct Question;
  // From the bus thread: the question's answer, for every asker waiting on it.
  void Answered(Question& question, PolkitAnswer answer, std::string detail);

 private:
  using Key = std::tuple<std::uint32_t, std::uint64_t, std::uint32_t, std::string>;

  void EnsureThread();  // lock_ held
  void Run();

  mutable std::mutex lock_;
  std::condition_variable answered_;
  // Guarded by lock_:
  std::chrono::milliseconds bound_;
  std::map<Key, std::shared_ptr<Question>> in_flight_;
  std::deque<std::shared_ptr<Question>> to_send_;
  bool stopping_ = false;
  std::uint64_t calls_sent_ = 0;
  std::size_t waiting_ = 0;
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace privhelper::linux_platform
