// Byte buffers and the process-wide pool that the MQTT encoders draw their scratch space from.
//
//   mempool::ByteBuffer body = mempool::GetBuffer();   // empty, capacity possibly kept
//   ... append ...
//   mempool::PutBuffer(std::move(body));
//
// A buffer belongs to whoever holds it; returning it moves it back into the pool, so it cannot be
// used after it was returned nor returned twice. ScopedBuffer returns it on every way out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/thread_annotations.h"

namespace nerra::mqtt::mempool {

// Returned by ByteBuffer::ReadByte at the end of the unread bytes.
inline const Sentinel ErrEOF{"EOF"};

// A growable list of bytes with a read position. A plain value: moving it keeps its storage.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  explicit ByteBuffer(std::string bytes) : data_(std::move(bytes)) {}

  void AppendByte(uint8_t b) { data_.push_back(static_cast<char>(b)); }
  void Append(std::string_view bytes) { data_.append(bytes); }

  // The number of unread bytes, and a view of them (valid until the next change).
  size_t Len() const { return data_.size() - pos_; }
  std::string_view Bytes() const { return std::string_view(data_).substr(pos_); }

  // Reads one byte and advances the read position; ErrEOF at the end.
  Result<uint8_t> ReadByte() {
    if (pos_ >= data_.size()) return ErrEOF;
    return static_cast<uint8_t>(data_[pos_++]);
  }

  // Length and read position back to zero; the allocated capacity is kept.
  void Reset() {
    data_.clear();
    pos_ = 0;
  }
  // Drops every byte written after the first `size` (used to roll back a partial write).
  void Truncate(size_t size) {
    if (size < data_.size()) data_.resize(size);
    if (pos_ > data_.size()) pos_ = data_.size();
  }

  size_t Capacity() const { return data_.capacity(); }
  void Reserve(size_t n) { data_.reserve(n); }

  // Every byte written so far, read or not.
  const std::string& Str() const { return data_; }
  // Takes the bytes out; the buffer is left empty.
  std::string Release() {
    pos_ = 0;
    return std::exchange(data_, std::string());
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A pool of byte buffers.
class BufferPool {
 public:
  virtual ~BufferPool() = default;
  // A buffer ready for writing (empty; it may keep the capacity it had).
  virtual ByteBuffer Get() = 0;
  // Takes a buffer back; it is reset first.
  virtual void Put(ByteBuffer buffer) = 0;
};

// A BufferPool over a free list, safe for concurrent use. Returned buffers keep whatever capacity
// they grew to. The free list holds at most `max_free` buffers; more are released.
class Buffer final : public BufferPool {
 public:
  explicit Buffer(size_t default_capacity = 0, size_t max_free = 1024)
      : default_capacity_(default_capacity), max_free_(max_free) {}

  ByteBuffer Get() override;
  void Put(ByteBuffer buffer) override;

  // The number of buffers on the free list.
  size_t FreeCount();

 private:
  const size_t default_capacity_;
  const size_t max_free_;
  Mutex mu_;
  std::vector<ByteBuffer> free_ GUARDED_BY(mu_);
};

// A new pool whose new buffers start with `default_capacity` reserved.
std::unique_ptr<Buffer> NewBuffer(size_t default_capacity = 0);

// The process-wide pool.
BufferPool& Pool();
ByteBuffer GetBuffer();
void PutBuffer(ByteBuffer buffer);

// A buffer from the process-wide pool, returned to it when this goes out of scope.
class ScopedBuffer {
 public:
  ScopedBuffer() : buf_(GetBuffer()) {}
  ~ScopedBuffer() { PutBuffer(std::move(buf_)); }
  ScopedBuffer(const ScopedBuffer&) = delete;
  ScopedBuffer& operator=(const ScopedBuffer&) = delete;

  ByteBuffer& operator*() { return buf_; }
  ByteBuffer* operator->() { return &buf_; }

 private:
  ByteBuffer buf_;
};

}  // namespace nerra::mqtt::mempool
