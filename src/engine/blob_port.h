// The namespace executors' Blobs port over the node's blob store: whether a blob a resource
// record names is held here, and fetching it from the parent (through the child's replication
// client) when it is not. Also the two narrow ports it is built on: the blob store as this port
// uses it, and the replication client's fetch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "uns/ports.h"

namespace nerra::engine {

// How many levels up the tree a pull from this node may travel.
inline constexpr int kBlobHopBudget = 8;

// A blob's content being read, in order. Destroying the body closes it.
class BlobBody {
 public:
  virtual ~BlobBody() = default;
  // Reads up to `n` bytes into `buf`; 0 at the end of the content.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// What a fetch answers: the body and the length it declares.
struct FetchedBlob {
  std::unique_ptr<BlobBody> body;
  int64_t size = 0;
};

// The replication client's fetch of a blob from the parent. Thread-safe.
class BlobFetcher {
 public:
  virtual ~BlobFetcher() = default;
  // `sha` is the digest in lower-case hex; `hops` how many levels the request may still climb.
  virtual Result<FetchedBlob> BlobGet(std::string_view sha, int hops) = 0;
};

// The blob store as the port uses it. Thread-safe.
class BlobStore {
 public:
  virtual ~BlobStore() = default;
  // Whether the blob is held (false for a digest that is not 64 lower-case hex characters).
  virtual bool Has(std::string_view digest) = 0;
  // Restarts the blob's grace period before the sweeper may remove it.
  virtual Status Touch(std::string_view digest) = 0;
  // Stores the content under `digest`, hashing it as it streams; keeps nothing when the content
  // does not hash to the digest, is over the size limit or cannot be read.
  virtual Status Put(BlobBody& body, std::string_view digest) = 0;
};

// The sentinel matched by a pull of a digest that is not 64 lower-case hex characters.
inline const Sentinel ErrNotBlobDigest{"not a sha-256 hex digest"};

// Thread-safe; several pulls may run at once (two pulls of one digest both fetch and store it).
class BlobPort final : public uns::Blobs {
 public:
  // `store` may be null (a node without a blob store); it must outlive the port.
  explicit BlobPort(BlobStore* store) : store_(store) {}
  BlobPort(const BlobPort&) = delete;
  BlobPort& operator=(const BlobPort&) = delete;

  // The way to the parent (a child node's replication client); must outlive the port.
  void SetFetcher(BlobFetcher* fetcher) EXCLUDES(mu_);

  // Whether the blob is held here; a held blob is touched, so that the sweeper keeps it for the
  // resource record about to name it (a failed touch is logged and still answers true).
  bool Has(std::string_view digest) override;
  // Fetches the blob from the parent and stores it under its digest, checked as it streams. Does
  // not ask first whether the blob is held: callers ask Has. Nothing is kept on failure.
  Status Pull(std::string_view digest) override EXCLUDES(mu_);

 private:
  BlobStore* const store_;
  Mutex mu_;  // held only to set or read the fetcher, never across a fetch
  BlobFetcher* fetcher_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace nerra::engine
