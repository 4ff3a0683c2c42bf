// Last-value scans, pages and the disk figures.
#include <rocksdb/statistics.h>
#include <rocksdb/transaction_log.h>

#include <set>

#include "base/encoding.h"
#include "base/text.h"
#include "store/codec.h"
#include "store/impl.h"
#include "store/store.h"
#include "uns/topic.h"

namespace nerra::store {
namespace {

// The views point into the key they were split from, so they hold only while that key's bytes do:
// during a scan, until the iterator moves.
struct KVKeyParts {
  std::string_view path;
  std::string_view node;
  std::string_view topic;
};

// Splits k\0{path}\0{node}\0{topic}; false when the rest lacks two zero bytes.
bool SplitKVKey(std::string_view key, KVKeyParts* out) {
  // Throws on a key shorter than two bytes; the scans pass only keys inside bounds that start with
  // k\0. For k\0a/b\0n1\0t the rest has its zero bytes at 3 and 6, which gives path a/b, node n1
  // and topic t.
  std::string_view rest = key.substr(2);
  size_t a = rest.find('\0');
  if (a == std::string_view::npos) return false;
  size_t b = rest.find('\0', a + 1);
  if (b == std::string_view::npos) return false;
  out->path = rest.substr(0, a);
  out->node = rest.substr(a + 1, b - a - 1);
  out->topic = rest.substr(b + 1);
  return true;
}

std::string KVLower(std::string_view prefix) {
  // The explicit length keeps the zero byte, at which the constructor taking a bare literal would
  // stop.
  std::string k("k\0", 2);
  k.append(prefix);
  return k;
}

// Exclusive bound. A key whose next byte after the prefix is 0xff falls outside it; valid UTF-8
// never contains that byte. The prefix is matched bytewise, so a/b also takes in a/bc.
std::string KVUpper(std::string_view prefix) {
  std::string k = KVLower(prefix);
  k.push_back('\xff');
  return k;
}

// Leaves `e` untouched when the value does not decode. The topic comes from the value, not from
// the key.
bool ToEntry(const KVKeyParts& parts, std::string_view value, KVEntry* e) {
  auto kv = internal::DecodeKV(value);
  if (!kv.ok()) return false;
  e->path = std::string(parts.path);
  e->node_id = std::string(parts.node);
  e->topic = std::move(kv->topic);
  e->payload = std::move(kv->payload);
  e->ts = kv->ts;
  e->offset = kv->o;
  // A zero origin offset falls back to the record's own: o=7 with oo=0 gives 7, with oo=3 gives 3.
  e->origin_offset = kv->oo != 0 ? kv->oo : kv->o;
  return true;
}

// Without a set every topic passes, even one that does not parse; with a set such a topic is left
// out.
bool ContractMatches(std::string_view topic, const std::set<std::string, std::less<>>* set) {
  if (set == nullptr) return true;
  auto parsed = uns::Parse(topic);
  if (!parsed.ok()) return false;
  return set->find(parsed->contract) != set->end();
}

bool IsBase64URLText(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Entries come in key order. Keys that do not split and values that do not decode are skipped,
// whereas KVGet reports an undecodable value as an error.
Result<std::vector<KVEntry>> Store::KVScan(std::string_view prefix) const {
  std::vector<KVEntry> out;
  RangeIter it(impl_->db, KVLower(prefix), KVUpper(prefix));
  for (; it.Valid(); it->Next()) {
    KVKeyParts parts;
    if (!SplitKVKey(std::string_view(it->key().data(), it->key().size()), &parts)) continue;
    KVEntry e;
    if (ToEntry(parts, std::string_view(it->value().data(), it->value().size()), &e)) {
      out.push_back(std::move(e));
    }
  }
  // An iterator turns invalid both at the end of its range and on a read failure; only the status
  // tells a complete result from a truncated one.
  if (!it->status().ok()) {
    Error cause = DBError(it->status());
    return Error::Wrapping(fmt::format("store: kv scan {}: {}", Quote(prefix), cause.message()),
                           cause);
  }
  return out;
}

Result<std::optional<KVEntry>> Store::KVGet(std::string_view path, std::string_view node,
                                            std::string_view topic) const {
  auto value = impl_->Get(internal::KVKey(path, node, topic));
  if (!value.ok()) {
    return Error::Wrapping(
        fmt::format("store: kv get {}: {}", Quote(topic), value.error().message()), value.error());
  }
  if (!value->has_value()) return std::optional<KVEntry>();
  KVEntry e;
  if (!ToEntry(KVKeyParts{path, node, topic}, **value, &e)) {
    return Errorf("store: kv get {}: undecodable last value", Quote(topic));
  }
  return std::optional<KVEntry>(std::move(e));
}

Result<KVPage> Store::KVScanPage(std::string_view prefix, std::string_view page_token,
                                 int64_t page_size,
                                 const std::vector<std::string>& contracts) const {
  if (page_size < 1) return Errorf("store: KV page size must be positive");
  std::set<std::string, std::less<>> set(contracts.begin(), contracts.end());
  // An empty list means no filter, not a filter that matches nothing.
  const auto* filter = contracts.empty() ? nullptr : &set;
  const std::string lower = KVLower(prefix);
  const std::string upper = KVUpper(prefix);
  std::string token_key;
  if (!page_token.empty()) {
    if (!IsBase64URLText(page_token)) return ErrInvalidKVPageToken;
    auto decoded = Base64URLDecode(page_token);
    if (!decoded.ok()) return ErrInvalidKVPageToken;
    token_key = std::move(decoded).value();
    // Refuses a token from another prefix's scan, which would otherwise start outside this range.
    // It also refuses an empty decoded key, since that sorts below `lower`.
    if (token_key < lower || token_key >= upper) return ErrInvalidKVPageToken;
  }
  RangeIter it(impl_->db, lower, upper);
  if (!token_key.empty()) {
    it->Seek(token_key);
    // The token names the last key already consumed. If it has been deleted since, Seek lands on
    // its successor, which must not be skipped.
    if (it.Valid() && std::string_view(it->key().data(), it->key().size()) == token_key) {
      it->Next();
    }
  }
  KVPage page;
  // Capped so that a huge page size does not reserve memory up front.
  page.entries.reserve(static_cast<size_t>(std::min<int64_t>(page_size, 1000)));
  std::string last;
  for (; it.Valid() && static_cast<int64_t>(page.entries.size()) < page_size; it->Next()) {
    std::string_view key(it->key().data(), it->key().size());
    // Copied because Next invalidates the view, and set before the filter so that skipped keys
    // also move the token forward. Skipped keys do not count towards the page size, so a narrow
    // filter may read far more keys than it returns.
    last.assign(key);
    KVKeyParts parts;
    if (!SplitKVKey(key, &parts) || !ContractMatches(parts.topic, filter)) continue;
    KVEntry e;
    if (ToEntry(parts, std::string_view(it->value().data(), it->value().size()), &e)) {
      page.entries.push_back(std::move(e));
    }
  }
  if (!it->status().ok()) {
    Error cause = DBError(it->status());
    return Error::Wrapping(fmt::format("store: kv page {}: {}", Quote(prefix), cause.message()),
                           cause);
  }
  // Still valid means the page filled up with keys left. With keys A, B, C and size 2 the loop
  // stops on C and the token holds B; the next call seeks B, steps to C and returns no token. If
  // the keys left are all filtered out, that last page is empty.
  if (it.Valid()) page.next_token = Base64URLEncode(last);
  return page;
}

DiskMetrics Store::DiskMetrics() const {
  // Qualified because inside this method the bare name finds the method, not the type.
  store::DiskMetrics m;
  const DBHandle::Hold db = impl_->db.Use();
  // Without statistics the two written-bytes figures keep their defaults, while disk usage is
  // still gathered below.
  if (auto stats = db->GetOptions().statistics) {
    m.wal_bytes_written = stats->getTickerCount(rocksdb::WAL_FILE_BYTES);
    m.level_bytes_written = stats->getTickerCount(rocksdb::FLUSH_WRITE_BYTES) +
                            stats->getTickerCount(rocksdb::COMPACT_WRITE_BYTES);
  }
  uint64_t sst = 0;
  // Table files and write-ahead logs add up to the usage; a figure that cannot be read is left out
  // of the sum rather than failing the call.
  if (db->GetIntProperty("rocksdb.total-sst-files-size", &sst)) m.disk_usage_bytes += sst;
  rocksdb::VectorLogPtr wals;
  if (db->GetSortedWalFiles(wals).ok()) {
    for (const auto& f : wals) m.disk_usage_bytes += f->SizeFileBytes();
  }
  return m;
}

}  // namespace nerra::store
