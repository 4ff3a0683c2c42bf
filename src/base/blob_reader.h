// A blob opened for reading, as the packages that serve or send blobs take it (the HTTP API's
// downloads, replication's blob routes and its uploads to the parent): its size, then its bytes
// in order. It closes when destroyed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/result.h"

namespace nerra {

class BlobReader {
 public:
  virtual ~BlobReader() = default;
  // The blob's length in bytes; -1 when the source did not say (a transfer that announced none).
  virtual int64_t size() const = 0;
  // At most `n` bytes from the current position into `buf`; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

}  // namespace nerra
