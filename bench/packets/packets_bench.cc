// Encode and decode of a 100-byte QoS 1 PUBLISH (version 3.1.1, and version 5 with two
// properties), in ns per packet, with heap allocations per packet ("allocs" counter).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "mqtt/packets/packets.h"

namespace {

// Relaxed ordering is enough because only the total matters. The count covers the whole process,
// so a benchmark takes the difference between two readings.
std::atomic<uint64_t> g_allocs{0};

}  // namespace

// Replaces the global allocator for the whole program. malloc(0) may return null, which operator
// new must not, so a zero size asks for one byte.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Goes through the scalar form, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace nerra::mqtt::packets {
namespace {

constexpr size_t kPacketSize = 100;

// Builds the packet in two passes: it encodes a one-byte payload to measure the overhead, then
// fills up to kPacketSize. For version 3.1.1 the probe is 2 + 20 + 2 + 1 = 25 bytes, so the
// payload becomes 1 + 100 - 25 = 76. The remaining length must stay at or below 127, so that its
// field is one byte in both passes.
Packet MakePublish(uint8_t version) {
  Packet pk;
  pk.fixed_header = {.type = Publish, .qos = 1};
  pk.protocol_version = version;
  pk.topic_name = "sensors/line1/temp";
  pk.packet_id = 4242;
  if (version == 5) {
    pk.properties.content_type = "text/plain";
    pk.properties.message_expiry_interval = 3600;
  }
  // Size the payload so that the whole packet is kPacketSize bytes.
  pk.payload.assign(1, 'x');
  ByteBuffer probe;
  Packet p = pk;
  (void)p.Encode(probe);
  pk.payload.assign(1 + kPacketSize - probe.Len(), 'x');
  return pk;
}

void Report(benchmark::State& state, uint64_t allocs_before) {
  // Read before the counter is stored, since inserting it may itself allocate.
  uint64_t allocs = g_allocs.load(std::memory_order_relaxed) - allocs_before;
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

void BM_Encode(benchmark::State& state) {
  Packet pk = MakePublish(static_cast<uint8_t>(state.range(0)));
  ByteBuffer out;
  // Reserved before the baseline is read, so growing the buffer is not charged to the measured
  // packets.
  out.Reserve(256);
  {  // warm the buffer pool
    Packet p = pk;
    (void)p.Encode(out);
    if (out.Len() != kPacketSize) state.SkipWithError("packet is not 100 bytes");
    out.Reset();
  }
  uint64_t before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    out.Reset();
    Status st = pk.PublishEncode(out);
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(out.Bytes().data());
  }
  Report(state, before);
}

void BM_Decode(benchmark::State& state) {
  uint8_t version = static_cast<uint8_t>(state.range(0));
  Packet src = MakePublish(version);
  ByteBuffer wire;
  (void)src.Encode(wire);
  std::string bytes(wire.Bytes());
  uint64_t before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    // As a connection does: the fixed header, then the body into a fresh packet.
    Packet pk;
    (void)pk.fixed_header.Decode(static_cast<uint8_t>(bytes[0]));
    // The fixed header takes two bytes here, type and a one-byte remaining length, so the body is
    // 100 - 2 = 98 bytes and starts at index 2.
    pk.fixed_header.remaining = static_cast<int32_t>(bytes.size() - 2);
    pk.protocol_version = version;
    Status st = pk.PublishDecode(std::string_view(bytes).substr(2));
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(pk);
  }
  Report(state, before);
}

// Unlike BM_Decode, leaves splitting header from body to DecodePacket.
void BM_DecodeWhole(benchmark::State& state) {
  uint8_t version = static_cast<uint8_t>(state.range(0));
  Packet src = MakePublish(version);
  ByteBuffer wire;
  (void)src.Encode(wire);
  std::string bytes(wire.Bytes());
  uint64_t before = g_allocs.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto pk = DecodePacket(bytes, version);
    benchmark::DoNotOptimize(pk);
  }
  Report(state, before);
}

// The argument is the protocol level: 4 means MQTT 3.1.1, and 5 makes MakePublish add the
// properties.
BENCHMARK(BM_Encode)->Arg(4)->Arg(5)->ArgName("version");
BENCHMARK(BM_Decode)->Arg(4)->Arg(5)->ArgName("version");
BENCHMARK(BM_DecodeWhole)->Arg(4)->Arg(5)->ArgName("version");

}  // namespace
}  // namespace nerra::mqtt::packets

BENCHMARK_MAIN();
