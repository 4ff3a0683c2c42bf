// A blob opened in the blob store, served as the reader the HTTP API and replication take
// (base/blob_reader.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/blob_reader.h"
#include "base/result.h"
#include "blobstore/blobstore.h"

namespace nerra::node {

class BlobReaderOver final : public BlobReader {
 public:
  explicit BlobReaderOver(blobstore::Reader r) : r_(std::move(r)) {}
  int64_t size() const override { return r_.size(); }
  Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  blobstore::Reader r_;
};

}  // namespace nerra::node
