#include "base/ulid.h"

#include "base/crypto.h"
#include "base/text.h"
#include "base/thread_annotations.h"

namespace nerra {
namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

using U128 = unsigned __int128;

U128 ToU128(const std::array<uint8_t, 16>& b) {
  U128 v = 0;
  for (uint8_t x : b) v = v << 8 | x;
  return v;
}

std::array<uint8_t, 16> FromU128(U128 v) {
  std::array<uint8_t, 16> b{};
  for (int i = 15; i >= 0; --i) {
    b[static_cast<size_t>(i)] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return b;
}

int CrockfordValue(char c) {
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (int i = 0; i < 32; ++i) {
    if (kCrockford[i] == c) return i;
  }
  return -1;
}

// The last ULID handed out by Now(), so that ULIDs of one process increase strictly even within
// one millisecond.
Mutex g_now_mu;
U128 g_last GUARDED_BY(g_now_mu) = 0;

}  // namespace

Ulid Ulid::New(uint64_t unix_ms) {
  Ulid u;
  unix_ms &= (uint64_t{1} << 48) - 1;
  for (int i = 5; i >= 0; --i) {
    u.bytes_[static_cast<size_t>(i)] = static_cast<uint8_t>(unix_ms & 0xFF);
    unix_ms >>= 8;
  }
  RandomBytes(u.bytes_.data() + 6, 10);
  return u;
}

Ulid Ulid::Now() {
  const auto ms = static_cast<uint64_t>(NowUnixMillis());
  Ulid fresh = New(ms);
  U128 v = ToU128(fresh.bytes_);
  MutexLock lock(g_now_mu);
  if (v <= g_last) {
    // Same (or an earlier) millisecond: step on from the last one. An exhausted random part
    // carries into the time, which keeps the order.
    v = g_last + 1;
  }
  g_last = v;
  Ulid u;
  u.bytes_ = FromU128(v);
  return u;
}

Result<Ulid> Ulid::Parse(std::string_view text) {
  auto invalid = [&] { return Error::New("invalid ulid " + Quote(text)); };
  if (text.size() != 26) return invalid();
  U128 v = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const int d = CrockfordValue(text[i]);
    if (d < 0) return invalid();
    if (i == 0 && d > 7) return invalid();  // above 7ZZZZZZZZZZZZZZZZZZZZZZZZZ: over 128 bits
    v = v << 5 | static_cast<U128>(d);
  }
  Ulid u;
  u.bytes_ = FromU128(v);
  return u;
}

std::string Ulid::String() const {
  std::string out(26, '0');
  U128 v = ToU128(bytes_);
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kCrockford[static_cast<int>(v & 31)];
    v >>= 5;
  }
  return out;
}

uint64_t Ulid::TimeMs() const {
  uint64_t t = 0;
  for (size_t i = 0; i < 6; ++i) t = t << 8 | bytes_[i];
  return t;
}

std::string NewUlidString() { return Ulid::Now().String(); }

}  // namespace nerra
