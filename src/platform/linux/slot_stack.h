#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace privhelper::linux_platform {

// Places of one size for objects whose address names them to others. The place freed
// last is handed out first, and the last `kept` freed stay here rather than with the
// allocator: what the allocator does meanwhile (giving memory back to the system among
// it) moves no later object off the place the one before it left.
class SlotStack {
 public:
  SlotStack(std::size_t size, std::size_t kept);
  SlotStack(const SlotStack&) = delete;
  SlotStack& operator=(const SlotStack&) = delete;
  ~SlotStack();

  // Throws std::bad_alloc when there is no place and the allocator has none.
  void* Take();
  void Give(void* slot) noexcept;

 private:
  const std::size_t size_;
  const std::size_t kept_;
  std::mutex lock_;
  std::vector<void*> free_;  // the last freed at the back; guarded by lock_
};

}  // namespace privhelper::linux_platform
