/*
 * Builds 12-byte ids from the current second, a per-process random part and an atomic counter,
 * then encodes them as text. The number fields are stored high byte first and the alphabet ascends
 * in ASCII, so the text sorts as the bytes do.
 */
#include "base/xid.h"

#include <atomic>

#include "base/crypto.h"
#include "base/text.h"

namespace nerra {
namespace {

constexpr char kBase32Hex[] = "0123456789abcdefghijklmnopqrstuv";

struct ProcessPart {
  uint8_t random[5];
  std::atomic<uint32_t> counter;
  ProcessPart() {
    RandomBytes(random, sizeof random);
    uint32_t start;
    RandomBytes(&start, sizeof start);
    counter.store(start, std::memory_order_relaxed);
  }
};

// Built on first use; the language makes concurrent first callers wait until the random bytes are
// filled.
ProcessPart& Process() {
  static ProcessPart part;
  return part;
}

}  // namespace

std::array<uint8_t, 12> NewXidBytes() {
  ProcessPart& p = Process();
  const auto secs = static_cast<uint32_t>(NowUnixNanos() / 1000000000);
  // Relaxed order is enough: the atomic step alone gives concurrent callers different values, and
  // no other data depends on it.
  const uint32_t n = p.counter.fetch_add(1, std::memory_order_relaxed);
  std::array<uint8_t, 12> id{};
  id[0] = static_cast<uint8_t>(secs >> 24);
  id[1] = static_cast<uint8_t>(secs >> 16);
  id[2] = static_cast<uint8_t>(secs >> 8);
  id[3] = static_cast<uint8_t>(secs);
  for (int i = 0; i < 5; ++i) id[4 + i] = p.random[i];
  // Just the low 24 bits are kept: a counter of 0x01000002 is stored as 00 00 02.
  id[9] = static_cast<uint8_t>(n >> 16);
  id[10] = static_cast<uint8_t>(n >> 8);
  id[11] = static_cast<uint8_t>(n);
  return id;
}

std::string XidString(const std::array<uint8_t, 12>& id) {
  // 96 bits followed by four zero bits, five bits per character.
  unsigned __int128 v = 0;
  for (uint8_t b : id) v = v << 8 | b;
  // Twenty characters hold 100 bits, so the last one carries one id bit and four zeros: it is '0'
  // or 'g'.
  v <<= 4;
  std::string out(20, '0');
  for (int i = 19; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kBase32Hex[static_cast<int>(v & 31)];
    v >>= 5;
  }
  return out;
}

std::string NewXid() { return XidString(NewXidBytes()); }

}  // namespace nerra
