/*
 * Answers whether a blob is held from the local store alone, and copies one from the parent by
 * streaming the fetched body into the store under the requested digest; the lock covers only the
 * fetcher pointer.
 */
#include "engine/blob_port.h"

#include "log/log.h"
#include "uns/payload.h"

namespace nerra::engine {

void BlobPort::SetFetcher(BlobFetcher* fetcher) {
  MutexLock lock(mu_);
  fetcher_ = fetcher;
}

bool BlobPort::Has(std::string_view digest) {
  // The null test must come first, since the later calls go through the pointer.
  if (store_ == nullptr || !uns::IsSHA256Hex(digest) || !store_->Has(digest)) return false;
  if (Status st = store_->Touch(digest); !st.ok()) {
    log::Default().Warn("blob touch-on-claim failed", {{"sha", digest}, {"err", st.error()}});
  }
  return true;
}

Status BlobPort::Pull(std::string_view digest) {
  if (store_ == nullptr) return Error::New("this node has no blob store");
  // A digest from a record becomes part of a request to the parent: only a well-formed one goes.
  if (!uns::IsSHA256Hex(digest)) return ErrNotBlobDigest;
  BlobFetcher* fetcher = nullptr;
  {
    // The pointer is copied out so that a slow fetch does not hold up SetFetcher; a pull already
    // running keeps the fetcher it copied.
    MutexLock lock(mu_);
    fetcher = fetcher_;
  }
  if (fetcher == nullptr) return Error::New("this node has no parent to fetch from");
  auto fetched = fetcher->BlobGet(digest, kBlobHopBudget);
  if (!fetched.ok()) return Wrap(std::move(fetched).error(), "fetch from parent");
  std::unique_ptr<BlobBody> body = std::move(fetched->body);  // closed on every way out
  if (body == nullptr) return Error::New("fetch from parent: no body");
  if (Status st = store_->Put(*body, digest); !st.ok()) {
    return Wrap(std::move(st).error(), "store the fetched blob");
  }
  return OkStatus();
}

}  // namespace nerra::engine
