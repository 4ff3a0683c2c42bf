// Blob routes of the local listener (upload, download, presence) and the resource-file route of
// both listeners. Bodies stream between the socket and the blob store; none is held in memory.
#include "base/encoding.h"
#include "httpapi/internal.h"
#include "metrics/metrics.h"
#include "uns/payload.h"

namespace nerra::httpapi {

namespace {

constexpr std::string_view kResource = "_Resource";

// A download of an opened blob: the headers and a body pulled from the reader.
void SendBlob(net::Response& res, std::unique_ptr<BlobReader> reader) {
  // Shared ownership makes the lambda below copyable, which a unique_ptr capture would not. The
  // reader lives as long as the response holds the stream.
  std::shared_ptr<BlobReader> r(std::move(reader));
  res.status = 200;
  res.headers.Set("Content-Type", "application/octet-stream");
  res.stream = net::Response::Stream{static_cast<uint64_t>(r->size()),
                                     [r](char* buf, size_t n) { return r->Read(buf, n); }};
}

// Keeps a malformed digest and an absent blob apart from real read failures, which become 500.
void BlobReadError(Api::Context& c, net::Response& res, const Error& err) {
  if (Is(err, ErrNotSHA256)) return c.ReplyError(res, 400, err.message());
  if (Is(err, ErrNoSuchBlob)) return c.ReplyError(res, 404, "no such blob");
  c.ReplyError(res, 500, err.message());
}

// The valid `_Resource` records (payload rule passed), in last-value key order. A failed scan
// reads as none.
std::vector<std::pair<uns::KVRecord, uns::PlacedResource>> Resources(Api::Context& c) {
  std::vector<std::pair<uns::KVRecord, uns::PlacedResource>> out;
  Result<std::vector<uns::KVRecord>> all = c.d.engine->KVScanAll(kResource);
  if (!all.ok()) {
    c.log.Error("resource scan failed", {{"err", all.error()}});
    return out;
  }
  // Records that fail the payload rule are left out without a log line, so to the callers they do
  // not exist.
  for (uns::KVRecord& rec : *all) {
    Result<uns::PlacedResource> res = uns::ValidateResourcePayload(rec.payload);
    if (res.ok()) out.emplace_back(std::move(rec), std::move(*res));
  }
  return out;
}

// A person reads a blob only through a `_Resource` they may read that references it.
bool PersonMayReadBlob(Api::Context& c, const Caller& caller, std::string_view sha) {
  // Callers that are not people skip the scan, and with it the per-record check.
  if (!caller.human) return true;
  // One record must both name the digest and be readable by the caller; several records may
  // reference the same blob, so the search goes on past one that is not readable. A failed scan
  // yields no records, and the person is then refused.
  for (const auto& [rec, resource] : Resources(c)) {
    if (resource.sha256 == sha && c.MayRead(caller, rec.topic)) return true;
  }
  return false;
}

void Upload(Api::Context& c, net::Request& req, net::Response& res) {
  // The limit is enforced while the body is being read, so an oversized upload fails partway
  // through Put.
  BodyReader body(req, c.max_blob_bytes);
  // The digest the client claims for the body; Put compares and reports a mismatch or a malformed
  // value through its own errors.
  const std::string expected(req.headers.Get("X-Nerra-Blob-SHA256"));
  Result<BlobPut> put =
      c.d.blobs->Put([&body](char* buf, size_t n) { return body.Read(buf, n); }, expected);
  if (put.ok()) {
    return c.Reply(res, 201, JsonMap().Str("sha256", put->sha256).Int("size", put->size).Encode());
  }
  const Error& err = put.error();
  // The limit can be hit in the body reader or in the blob store; both mean the same to the client
  // and get 413.
  if (Is(err, net::ErrBodyTooLarge) || Is(err, ErrBlobTooLarge)) {
    c.d.metrics->BlobRejected("too_large");
    return c.ReplyError(res, 413, fmt::format("blob exceeds {} bytes", c.max_blob_bytes));
  }
  if (Is(err, ErrDigestMismatch)) {
    c.d.metrics->BlobRejected("digest_mismatch");
    return c.ReplyError(res, 400, err.message());
  }
  if (Is(err, ErrNotSHA256)) {
    c.d.metrics->BlobRejected("bad_digest");
    return c.ReplyError(res, 400, err.message());
  }
  // Failures caused by the request were counted by reason above. What is left is a fault on this
  // node, so it is logged.
  c.log.Error("blob upload failed", {{"err", err}});
  c.ReplyError(res, 500, err.message());
}

void Download(Api::Context& c, net::Request& req, net::Response& res, const Caller& caller,
              bool head) {
  const std::string sha(req.PathValue("sha"));
  // 64 lower-case hex digits are the 32 bytes of a SHA-256. The shape is checked before the
  // resource scan and the store lookup.
  if (!IsLowerHex(sha, 64)) return c.ReplyError(res, 400, ErrNotSHA256.message());
  // Asked before the blob is looked up, so a person without a grant gets 403 whether or not the
  // blob is here.
  if (!PersonMayReadBlob(c, caller, sha)) {
    c.LogRefusal(req.path, 403, "read_denied", CallerLimitKey(caller), {{"sha256", sha}});
    return c.ReplyError(res, 403, "no resource you may read references this blob");
  }
  if (head) {
    // HEAD is answered from the size alone, without opening the blob. When Has finds nothing, the
    // code goes on to Get, whose error picks the status.
    if (std::optional<int64_t> size = c.d.blobs->Has(sha)) {
      res.status = 200;
      res.headers.Set("Content-Type", "application/octet-stream");
      res.headers.Set("Content-Length", std::to_string(*size));
      return;
    }
  }
  Result<std::unique_ptr<BlobReader>> blob = c.d.blobs->Get(sha);
  if (!blob.ok()) return BlobReadError(c, res, blob.error());
  // Get opened the blob after all: its size is sent and the reader is closed on return, with no
  // body.
  if (head) {
    res.status = 200;
    res.headers.Set("Content-Type", "application/octet-stream");
    res.headers.Set("Content-Length", std::to_string((*blob)->size()));
    return;
  }
  SendBlob(res, std::move(*blob));
}

void ResourceFile(Api::Context& c, net::Request& req, net::Response& res, const Caller& caller) {
  const std::string_view id = req.PathValue("id");
  std::vector<std::pair<uns::KVRecord, uns::PlacedResource>> all = Resources(c);
  const std::pair<uns::KVRecord, uns::PlacedResource>* match = nullptr;
  // The loop does not stop at the first hit, since a second record with the same id must be
  // noticed. The pointer stays valid because the vector is not changed after this.
  for (const auto& candidate : all) {
    if (candidate.second.id != id) continue;
    if (match != nullptr) {
      // Serving either would let one author shadow the other.
      c.d.metrics->ResourceRead("error");
      return c.ReplyError(res, 409,
                          "resource id " + Quote(id) + " is held by more than one record");
    }
    match = &candidate;
  }
  if (match == nullptr) {
    c.d.metrics->ResourceRead("not_found");
    return c.ReplyError(res, 404, "no such resource");
  }
  // Access is decided by the topic of the record that holds the resource, not by the blob's
  // digest.
  if (!c.MayRead(caller, match->first.topic)) {
    c.d.metrics->ResourceRead("denied");
    c.LogRefusal(req.path, 403, "read_denied", CallerLimitKey(caller), {{"resource", id}});
    return c.ReplyError(res, 403, "not granted on this element");
  }
  const std::string& sha = match->second.sha256;
  Result<std::unique_ptr<BlobReader>> blob = c.d.blobs->Get(sha);
  if (!blob.ok()) {
    // The record can arrive before the file it names. This 409 carries "blob_pending" and the
    // digest, which sets it apart from the 409 for a duplicate id and tells the client that a
    // later try may succeed.
    if (Is(blob.error(), ErrNoSuchBlob)) {
      c.d.metrics->ResourceRead("pending");
      return c.Reply(res, 409,
                     JsonMap()
                         .Str("error", "blob_pending")
                         .Str("sha256", sha)
                         .Str("detail", "the resource's file has not replicated to this node yet")
                         .Encode());
    }
    c.d.metrics->ResourceRead("error");
    log::Default().Error("resource file read failed", {{"sha256", sha}, {"err", blob.error()}});
    return c.ReplyError(res, 500, "blob read failed");
  }
  c.d.metrics->ResourceRead("ok");
  SendBlob(res, std::move(*blob));
}

}  // namespace

void MountResourceRoutes(Api::Context& c, net::Router& r) {
  // Without a blob store the route is not registered, so the handlers can use c.d.blobs without a
  // null check.
  if (c.d.blobs == nullptr) return;
  r.Handle(
      "GET /resources/{id}/file",
      c.Guard(kTransferClass, [&c](net::Request& req, net::Response& res, const Caller& caller) {
        ResourceFile(c, req, res, caller);
      }));
}

void MountBlobRoutes(Api::Context& c, net::Router& r) {
  if (c.d.blobs == nullptr) return;
  r.Handle("POST /blobs", c.Guard(kTransferClass, [&c](net::Request& req, net::Response& res,
                                                       const Caller&) { Upload(c, req, res); }));
  r.Handle("GET /blobs/{sha}", c.Guard(kTransferClass, [&c](net::Request& req, net::Response& res,
                                                            const Caller& caller) {
    // The method is looked at here too, so a HEAD request that the router matches to this pattern
    // still gets headers only.
    Download(c, req, res, caller, req.method == "HEAD");
  }));
  r.Handle("HEAD /blobs/{sha}", c.Guard(kTransferClass, [&c](net::Request& req, net::Response& res,
                                                             const Caller& caller) {
    Download(c, req, res, caller, true);
  }));
}

}  // namespace nerra::httpapi
