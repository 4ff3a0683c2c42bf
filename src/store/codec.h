// Key layout and value encodings of the record store (internal to the store package).
//
// Keys: letters are ASCII, \0 one zero byte, names their UTF-8 bytes, offsets 8-byte big-endian.
//   s\0{stream}\0{offset}     record JSON             m\0{stream}   BE64 next offset
//   l\0{stream}               BE64 low-water mark     b\0{stream}   BE64 byte counter
//   c\0{name}\0{stream}       BE64 cursor position    ct\0{name}\0{stream}  BE64 time stamp
//   h\0{child}\0{stream}      BE64 high-water mark    k\0{path}\0{node}\0{topic}  last value
//   j\0{stream}\0{from}       journal span JSON       rp\0{stream}  BE64 from, BE64 to
//   r\0{ULID}                 registry entry          j\0ancestry j\0jwks j\0standalone
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "store/store.h"

namespace nerra::store::internal {

using ::nerra::GetBE64;  // the string_view form: at least 8 bytes
using ::nerra::PutBE64;

std::string MetaKey(std::string_view stream);
std::string LWMKey(std::string_view stream);
std::string BytesKey(std::string_view stream);
std::string RecordPrefix(std::string_view stream);  // s\0{stream}\0
std::string CursorKey(std::string_view name, std::string_view stream);
std::string CursorTSKey(std::string_view name, std::string_view stream);
std::string HWMKey(std::string_view child, std::string_view stream);
std::string KVKey(std::string_view path, std::string_view node, std::string_view topic);
std::string JournalPrefix(std::string_view stream);  // j\0{stream}\0
std::string JournalEnd(std::string_view stream);     // j\0{stream}\x01
std::string JournalKey(std::string_view stream, uint64_t from);
std::string RefreshKey(std::string_view stream);
std::string RegistryKey(std::string_view name);
inline constexpr std::string_view kAncestryKey{"j\0ancestry", 10};
inline constexpr std::string_view kJWKSKey{"j\0jwks", 6};
inline constexpr std::string_view kStandaloneKey{"j\0standalone", 12};

inline std::string BE64Value(uint64_t v) { return EncodeBE64(v); }

// Record JSON: {"slo"?,"t","p","ts","wb"?,"oo","aid"?,"al"?,"ak"?,"ag"?}.
std::string EncodeRecord(const Record& r, bool source_local_only, uint64_t origin_offset);

// A record's JSON and its last-value JSON encoded before the record has an offset: everything
// but the source-local-only flag and the origin offset (and the last value's `o`), which the
// write that assigns the offset fills in. Encoding runs once per record, on the appending
// thread; the pieces are then copied into the write batch without another encoding pass.
class RecordText {
 public:
  explicit RecordText(const Record& r);

  // The record JSON is Open(slo) + Head() + the origin offset in decimal + Tail().
  static std::string_view Open(bool source_local_only) {
    return source_local_only ? std::string_view(R"({"slo":true,)") : std::string_view("{");
  }
  std::string_view Head() const { return std::string_view(text_).substr(0, head_end_); }
  std::string_view Tail() const { return std::string_view(text_).substr(head_end_); }
  // Length of the record JSON with `origin_offset`.
  size_t RecordSize(bool source_local_only, uint64_t origin_offset) const;
  std::string RecordJSON(bool source_local_only, uint64_t origin_offset) const;
  // The last-value JSON {"t","p","ts","o","oo"}.
  std::string KVJSON(uint64_t o, uint64_t oo) const;

 private:
  std::string text_;       // "t":..,"p":..,"ts":..[,"wb":..],"oo": then [,"aid":..]...}
  size_t common_end_ = 0;  // end of "t", "p" and "ts", which the last value shares
  size_t head_end_ = 0;    // end of ,"oo":
};

// Decimal digits of `v` into `buf`; answers their count.
size_t DecimalDigits(uint64_t v, char (&buf)[20]);
// Decodes a record value; `offset` fills StoredRecord::offset (and origin_offset when 0).
Result<StoredRecord> DecodeRecord(std::string_view value, uint64_t offset);

// Last-value JSON: {"t","p","ts","o","oo"}.
std::string EncodeKV(std::string_view topic, std::string_view payload, int64_t ts, uint64_t o,
                     uint64_t oo);
struct KVValue {
  std::string topic;
  std::string payload;
  int64_t ts = 0;
  uint64_t o = 0;
  uint64_t oo = 0;  // as stored (0 when missing)
};
Result<KVValue> DecodeKV(std::string_view value);

// Journal JSON: {"to","ft","lt","c"?}.
std::string EncodeJournal(const PruneSpan& span);
Result<PruneSpan> DecodeJournal(std::string_view value);

// StandaloneState JSON.
std::string EncodeStandalone(const StandaloneState& s);
// Decodes without the validity rules ("since" above 0, "pats" an object); `pats_present` tells
// whether "pats" was an object.
Result<StandaloneState> DecodeStandalone(std::string_view value, bool* pats_present);

// Names that become key bytes must be valid UTF-8 without a zero byte.
Status CheckName(std::string_view what, std::string_view name);

}  // namespace nerra::store::internal
