// The door's blob routes: a child checks, pushes and fetches blobs; a fetch of a blob this node
// lacks is pulled through from this node's own parent within the hop budget.
#include "base/encoding.h"
#include "base/text.h"
#include "repl/client.h"
#include "repl/door_checks.h"
#include "repl/server.h"

namespace nerra::repl {

// The common first step of the blob handlers. On success `*child` is filled and the returned
// callback gives the request's slot back, which the handlers leave to ReleaseOnExit. On nullopt
// they return at once and add nothing to `res`.
std::optional<std::function<void()>> Server::BlobAdmit(net::Request& req, net::Response& res,
                                                       uns::Caller* child) {
  std::string refusal;
  std::optional<uns::Caller> c = ChildFromReq(req, &refusal);
  if (!c.has_value()) {
    res.Text(403, "forbidden");
    return std::nullopt;
  }
  // Keyed by the child's ULID under one class, so a child's HEAD, PUT and GET requests draw on the
  // same allowance.
  auto release = AcquireRequest(res, "transfer", c->entry->ulid, kReplTransferPolicy);
  if (!release.has_value()) return std::nullopt;
  *child = std::move(*c);
  return release;
}

void Server::HandleBlobHead(net::Request& req, net::Response& res) {
  uns::Caller child;
  auto release = BlobAdmit(req, res, &child);
  if (!release.has_value()) return;
  ReleaseOnExit guard{std::move(*release)};
  const std::string sha(req.PathValue("sha"));
  std::optional<int64_t> size = d_.blobs != nullptr ? d_.blobs->Has(sha) : std::nullopt;
  if (!size.has_value()) {
    res.Text(404, "no such blob");
    return;
  }
  res.status = 200;
  res.headers.Set("Content-Length", std::to_string(*size));
}

void Server::HandleBlobPut(net::Request& req, net::Response& res) {
  uns::Caller child;
  auto release = BlobAdmit(req, res, &child);
  if (!release.has_value()) return;
  ReleaseOnExit guard{std::move(*release)};
  const std::string sha(req.PathValue("sha"));
  // Set before Put starts to pull the body, so that the limit holds from the first byte read.
  req.SetBodyLimit(max_blob_bytes_);
  if (d_.blobs == nullptr) {
    d_.metrics->BlobTransfer("receive", "error");
    res.Text(500, "this node has no blob store");
    return;
  }
  Result<int64_t> put =
      d_.blobs->Put([&req](char* buf, size_t n) { return req.ReadBody(buf, n); }, sha);
  if (!put.ok()) {
    // An empty reason means the failure is not counted as a rejected blob, only as a failed
    // transfer.
    BlobPutOutcome o =
        BlobPutOutcomeOf(put.error(), d_.blobs->FaultOf(put.error()), max_blob_bytes_);
    if (!o.reason.empty()) d_.metrics->BlobRejected(o.reason);
    d_.metrics->BlobTransfer("receive", "error");
    res.Text(o.status, o.text);
    return;
  }
  log_.Debug("stored a blob from a child",
             {{"child", child.entry->ulid}, {"sha", ShortDigest(sha)}});
  d_.metrics->BlobTransfer("receive", "ok");
  res.status = 204;
}

void Server::ServeBlob(std::unique_ptr<BlobReader> blob, net::Response& res) {
  // Shared ownership lets the read callback be copied and keeps the reader open until the last
  // copy is gone, which is after this method has returned.
  std::shared_ptr<BlobReader> reader(std::move(blob));
  res.status = 200;
  res.headers.Set("Content-Type", "application/octet-stream");
  // A negative size is raised to 0, since the cast would turn -1 into 2^64 - 1.
  res.file =
      net::Response::File{.size = static_cast<uint64_t>(std::max<int64_t>(reader->size(), 0)),
                          .read = [reader](char* buf, size_t n) { return reader->Read(buf, n); }};
}

void Server::HandleBlobGet(net::Request& req, net::Response& res) {
  uns::Caller child;
  auto release = BlobAdmit(req, res, &child);
  if (!release.has_value()) return;
  ReleaseOnExit guard{std::move(*release)};
  const std::string sha(req.PathValue("sha"));
  if (d_.blobs == nullptr) {
    res.Text(404, "no such blob");
    return;
  }
  // The digest is checked before anything is asked of the store or of the parent.
  if (!IsLowerHex(sha, 64)) {
    res.Text(400, "not a sha-256 hex digest");
    return;
  }
  Result<std::unique_ptr<BlobReader>> local = d_.blobs->Get(sha);
  if (local.ok()) {
    ServeBlob(std::move(*local), res);
    return;
  }
  // Every other local failure, not only a missing blob, goes on to the pull from the parent.
  if (d_.blobs->FaultOf(local.error()) == BlobFault::kBadDigest) {
    res.Text(400, "not a sha-256 hex digest");
    return;
  }
  Client* up = upstream();
  const int64_t budget = HopBudget(req.headers.Get("X-Nerra-Blob-Hops"));
  // Each hop passes on one less than it was given. With a budget of 2 the parent is asked with 1;
  // a node whose budget is 1 gets 1 - 1 = 0 and answers from its own store only.
  if (up == nullptr || budget - 1 < 1) {
    res.Text(404, "no such blob");
    return;
  }
  Result<std::unique_ptr<BlobBody>> fetched = up->BlobGet(sha, budget - 1);
  if (!fetched.ok()) {
    d_.metrics->BlobTransfer("pull", "error");
    log_.Warn("blob pull-through miss: no ancestor holds it",
              {{"sha", ShortDigest(sha)}, {"err", fetched.error()}});
    res.Text(404, "no such blob");
    return;
  }
  BlobBody* body = fetched->get();
  // The whole body is stored under the requested digest before the child gets a byte, so a broken
  // or refused transfer ends as a plain 404 and not as a cut-off 200.
  Result<int64_t> stored =
      d_.blobs->Put([body](char* buf, size_t n) { return body->Read(buf, n); }, sha);
  // Ends the transfer and joins its worker thread, also when Put gave up before the end of the
  // body.
  fetched->reset();
  if (!stored.ok()) {
    d_.metrics->BlobTransfer("pull", "error");
    log_.Warn("blob pull-through relay refused: upstream answer failed local verification",
              {{"sha", ShortDigest(sha)}, {"err", stored.error()}});
    res.Text(404, "no such blob");
    return;
  }
  d_.metrics->BlobTransfer("pull", "ok");
  // The body has been consumed by Put, so the answer is read back from the local store.
  Result<std::unique_ptr<BlobReader>> relayed = d_.blobs->Get(sha);
  if (!relayed.ok()) {
    res.Text(404, "no such blob");
    return;
  }
  ServeBlob(std::move(*relayed), res);
}

}  // namespace nerra::repl
