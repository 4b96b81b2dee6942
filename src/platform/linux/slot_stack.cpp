/*
 * Take pops the place given back last, or asks the allocator when the list is empty. Give pushes a
 * place and, once the list is full, hands the oldest back to the allocator. Both change the list
 * under the lock but call the allocator outside it, so a slow allocation holds up no other thread.
 */
#include "platform/linux/slot_stack.h"

#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define PRIVHELPER_POISON(slot, size) ASAN_POISON_MEMORY_REGION(slot, size)
#define PRIVHELPER_UNPOISON(slot, size) ASAN_UNPOISON_MEMORY_REGION(slot, size)
#else
#define PRIVHELPER_POISON(slot, size) ((void)(slot), (void)(size))
#define PRIVHELPER_UNPOISON(slot, size) ((void)(slot), (void)(size))
#endif

namespace privhelper::linux_platform {

SlotStack::SlotStack(std::size_t size, std::size_t kept) : size_(size), kept_(kept) {
  // Reserved now: giving a place back never allocates.
  free_.reserve(kept_);
}

SlotStack::~SlotStack() {
  for (void* slot : free_) {
    PRIVHELPER_UNPOISON(slot, size_);
    ::operator delete(slot);
  }
}

void* SlotStack::Take() {
  {
    std::lock_guard hold(lock_);
    if (!free_.empty()) {
      void* slot = free_.back();
      free_.pop_back();
      PRIVHELPER_UNPOISON(slot, size_);
      return slot;
    }
  }
  return ::operator new(size_);
}

void SlotStack::Give(void* slot) noexcept {
  if (slot == nullptr) return;
  void* oldest = nullptr;
  {
    std::lock_guard hold(lock_);
    if (kept_ == 0) {
      oldest = slot;
    } else {
      // With kept_ 2 and A, B on the list, giving C drops A and leaves B, C. Room is made before
      // the push, so the vector never outgrows what the constructor reserved.
      if (free_.size() == kept_) {
        oldest = free_.front();
        free_.erase(free_.begin());
      }
      // Kept, a use after its object was freed is still an error the address
      // sanitizer reports.
      PRIVHELPER_POISON(slot, size_);
      free_.push_back(slot);
    }
  }
  if (oldest != nullptr) {
    PRIVHELPER_UNPOISON(oldest, size_);
    ::operator delete(oldest);
  }
}

}  // namespace privhelper::linux_platform
