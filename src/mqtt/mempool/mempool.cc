#include "mqtt/mempool/mempool.h"

namespace nerra::mqtt::mempool {

ByteBuffer Buffer::Get() {
  {
    MutexLock lock(mu_);
    if (!free_.empty()) {
      ByteBuffer b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  ByteBuffer b;
  if (default_capacity_ > 0) b.Reserve(default_capacity_);
  return b;
}

void Buffer::Put(ByteBuffer buffer) {
  buffer.Reset();
  MutexLock lock(mu_);
  if (free_.size() >= max_free_) return;  // released outside the pool's keeping
  free_.push_back(std::move(buffer));
}

size_t Buffer::FreeCount() {
  MutexLock lock(mu_);
  return free_.size();
}

std::unique_ptr<Buffer> NewBuffer(size_t default_capacity) {
  return std::make_unique<Buffer>(default_capacity);
}

BufferPool& Pool() {
  // Never destroyed, so encoders running during static destruction still find it.
  static Buffer* const pool = NewBuffer().release();
  return *pool;
}

namespace {

// Each thread keeps a few buffers of its own in front of the process-wide pool, so the encoders
// of different I/O threads do not meet on the pool's lock for every packet. Large buffers and
// the surplus go back to the shared pool.
constexpr size_t kLocalFree = 8;
constexpr size_t kLocalMaxCapacity = 64 << 10;

thread_local bool local_gone = false;

struct LocalCache {
  std::vector<ByteBuffer> free;
  ~LocalCache() { local_gone = true; }
};

// Null once the thread's cache was destroyed (thread exit, static destruction).
LocalCache* Local() {
  if (local_gone) return nullptr;
  thread_local LocalCache cache;
  return &cache;
}

}  // namespace

ByteBuffer GetBuffer() {
  if (LocalCache* c = Local(); c != nullptr && !c->free.empty()) {
    ByteBuffer b = std::move(c->free.back());
    c->free.pop_back();
    return b;
  }
  return Pool().Get();
}

void PutBuffer(ByteBuffer buffer) {
  if (buffer.Capacity() <= kLocalMaxCapacity) {
    if (LocalCache* c = Local(); c != nullptr && c->free.size() < kLocalFree) {
      buffer.Reset();
      c->free.push_back(std::move(buffer));
      return;
    }
  }
  Pool().Put(std::move(buffer));
}

}  // namespace nerra::mqtt::mempool
