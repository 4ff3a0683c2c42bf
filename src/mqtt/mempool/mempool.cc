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

ByteBuffer GetBuffer() { return Pool().Get(); }

void PutBuffer(ByteBuffer buffer) { Pool().Put(std::move(buffer)); }

}  // namespace nerra::mqtt::mempool
