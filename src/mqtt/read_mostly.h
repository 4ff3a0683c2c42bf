// ReadMostlyMutex: a reader-writer lock for structures that every delivery reads and few
// operations change (the client registry, the topic index).
//
// Readers lock one of kSlots cache-line-sized slots, picked by thread, so readers on different
// threads touch different memory (threads beyond kSlots share a slot); a writer locks every
// slot. A slot is a plain mutex: a thread must not take the read side twice, and no coroutine
// may hold either side across a suspension (it could resume on another thread).
//
//   ReadMostlyMutex mu_;
//   { ReadMostlyReaderLock l(mu_); ... }   // many at once
//   { ReadMostlyWriterLock l(mu_); ... }   // alone
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "base/thread_annotations.h"

namespace nerra::mqtt {

class CAPABILITY("mutex") ReadMostlyMutex {
 public:
  static constexpr size_t kSlots = 32;

  void lock() ACQUIRE() {
    for (Slot& s : slots_) s.mu.lock();
  }
  void unlock() RELEASE() {
    for (Slot& s : slots_) s.mu.unlock();
  }
  // The slot locked, to hand back to unlock_shared.
  size_t lock_shared() ACQUIRE_SHARED() {
    size_t i = ThreadSlot();
    slots_[i].mu.lock();
    return i;
  }
  void unlock_shared(size_t slot) RELEASE_SHARED() { slots_[slot].mu.unlock(); }

 private:
  struct alignas(64) Slot {
    std::mutex mu;
  };

  static size_t ThreadSlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::array<Slot, kSlots> slots_;
};

class SCOPED_CAPABILITY ReadMostlyReaderLock {
 public:
  explicit ReadMostlyReaderLock(ReadMostlyMutex& mu) ACQUIRE_SHARED(mu)
      : mu_(mu), slot_(mu.lock_shared()) {}
  ~ReadMostlyReaderLock() RELEASE() { mu_.unlock_shared(slot_); }
  ReadMostlyReaderLock(const ReadMostlyReaderLock&) = delete;
  ReadMostlyReaderLock& operator=(const ReadMostlyReaderLock&) = delete;

 private:
  ReadMostlyMutex& mu_;
  const size_t slot_;
};

using ReadMostlyWriterLock = BasicLock<ReadMostlyMutex>;

}  // namespace nerra::mqtt
