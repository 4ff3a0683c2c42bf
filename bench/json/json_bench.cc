// Throughput of the JSON layer, the text helpers and the text log handler.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <boost/json/value.hpp>
#include <string>

#include "base/text.h"
#include "json/json.h"
#include "log/log.h"

namespace {

// A record payload of the size and shape the namespace carries.
std::string SamplePayload() {
  // The string starts empty on each call, so BM_Writer also pays for its growth.
  std::string out;
  nerra::json::Writer w(out);
  w.BeginObject().Member("id", "01JF8ZQ7X3YV2K9M4N5P6R7S8T").Key("values").BeginArray();
  for (int i = 0; i < 40; ++i) {
    // 40 elements with values from 21.5 to 26.375; steps of 0.125 are exact in binary, so no
    // rounding noise enters the numbers.
    w.BeginObject()
        .Member("tag", "line-3/press/temperature<" + std::to_string(i) + ">")
        .Key("v")
        .Double(21.5 + i * 0.125)
        .Member("ts", int64_t{1797365319123} + i)
        .Member("good", true)
        .EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

void BM_Writer(benchmark::State& state) {
  // Built once only to learn the size for the byte rate; the loop builds its own copy each time.
  const std::string sample = SamplePayload();
  for (auto _ : state) {
    std::string s = SamplePayload();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(BM_Writer);

void BM_Canonical(benchmark::State& state) {
  const std::string sample = SamplePayload();
  for (auto _ : state) {
    auto c = nerra::json::Canonical(sample);
    benchmark::DoNotOptimize(c);
  }
  // The rate counts input bytes, not the length of the canonical text.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(BM_Canonical);

// Nesting depth must not multiply the work done on what the levels hold.
void BM_CanonicalDeep(benchmark::State& state) {
  const auto depth = static_cast<size_t>(state.range(0));
  // One 65536-byte string inside depth arrays. The document is 2 * depth + 65538 bytes, so it
  // grows only from 65540 at depth 1 to 83538 at depth 9000; a time that grows far faster means
  // the string is handled again at each level.
  const std::string doc =
      std::string(depth, '[') + "\"" + std::string(1 << 16, 'x') + "\"" + std::string(depth, ']');
  for (auto _ : state) {
    auto c = nerra::json::Canonical(doc);
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_CanonicalDeep)->Arg(1)->Arg(100)->Arg(9000);

void BM_Parse(benchmark::State& state) {
  const std::string sample = SamplePayload();
  for (auto _ : state) {
    auto v = nerra::json::Parse(sample);
    // Keeps the compiler from dropping a parse whose result is otherwise unused. The value is
    // destroyed within the iteration, so freeing it is timed too.
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sample.size()));
}
BENCHMARK(BM_Parse);

void BM_Quote(benchmark::State& state) {
  // Mixes plain ASCII, two-byte and three-byte UTF-8 sequences and a trailing newline, so the
  // input is not just printable ASCII.
  const std::string s = "plant/line-3/caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/temperature\n";
  for (auto _ : state) {
    auto q = nerra::Quote(s);
    benchmark::DoNotOptimize(q);
  }
}
BENCHMARK(BM_Quote);

void BM_TextLogRecord(benchmark::State& state) {
  // Writes to /dev/null keep disk and terminal speed out of the figure. The descriptor must stay
  // open until the loop ends, since the handler is given it.
  const int fd = ::open("/dev/null", O_WRONLY);
  // The two With attributes are bound once, outside the timed loop. The handler's level equals
  // that of the Info calls below.
  nerra::log::Logger lg =
      nerra::log::Logger(nerra::log::NewTextHandler(nerra::log::Level::kInfo, fd))
          .With({{"service", "nerra"}, {"comp", "store"}});
  for (auto _ : state) {
    lg.Info("append committed", {{"stream", "metrics"},
                                 {"offset", uint64_t{123456}},
                                 {"topic", "nerra/v1/_Metric/node/line 3/temp"},
                                 {"took", nerra::log::Duration{1500000}}});
  }
  ::close(fd);
}
BENCHMARK(BM_TextLogRecord);

}  // namespace
