// A blob opened in the blob store, served as a subsystem's reader port: the HTTP API's and
// replication's readers have the same shape, so one adapter serves both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/result.h"
#include "blobstore/blobstore.h"

namespace nerra::node {

// `Port` declares size() and Read(buf, n) as blobstore::Reader answers them.
template <typename Port>
class BlobReaderOver final : public Port {
 public:
  explicit BlobReaderOver(blobstore::Reader r) : r_(std::move(r)) {}
  int64_t size() const override { return r_.size(); }
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  blobstore::Reader r_;
};

}  // namespace nerra::node
