// The eight streams of the record store: the one table of their names.
//
// A stream is named by its text wherever it crosses a boundary (store calls, configuration keys,
// metric labels, replication bodies); code that means one particular stream names it by the
// enum instead of spelling it. The enum's order is the store's fixed stream order, so
// StreamIndex is also the index of anything laid out per stream. Everything here is constant and
// may be used from any thread and in constant expressions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace nerra::uns {

enum class Stream : uint8_t {
  kMetrics,
  kEntities,
  kCommands,
  kDefinitions,
  kAudit,
  kAlarms,
  kAnnotations,
  kLogs,
};

inline constexpr size_t kStreamCount = 8;

namespace stream_table {

struct Row {
  Stream stream;
  std::string_view name;
  bool pruned;  // pruned by age and size; false: compacted instead
};

inline constexpr std::array<Row, kStreamCount> kRows = {{
    {Stream::kMetrics, "metrics", true},
    {Stream::kEntities, "entities", true},
    {Stream::kCommands, "commands", true},
    {Stream::kDefinitions, "definitions", false},
    {Stream::kAudit, "audit", true},
    {Stream::kAlarms, "alarms", true},
    {Stream::kAnnotations, "annotations", true},
    {Stream::kLogs, "logs", true},
}};

constexpr bool RowsInEnumOrder() {
  for (size_t i = 0; i < kRows.size(); ++i) {
    if (static_cast<size_t>(kRows[i].stream) != i) return false;
  }
  return true;
}
static_assert(RowsInEnumOrder(), "one row per stream, in the order of the enum");

constexpr size_t PrunedCount() {
  size_t n = 0;
  for (const Row& r : kRows) n += r.pruned ? 1 : 0;
  return n;
}

template <typename T, size_t N, typename Pick>
constexpr std::array<T, N> Column(Pick pick, bool pruned_only) {
  std::array<T, N> out{};
  size_t n = 0;
  for (const Row& r : kRows) {
    if (!pruned_only || r.pruned) out[n++] = pick(r);
  }
  return out;
}

}  // namespace stream_table

constexpr size_t StreamIndex(Stream s) { return static_cast<size_t>(s); }
constexpr std::string_view StreamName(Stream s) { return stream_table::kRows[StreamIndex(s)].name; }
// Whether retention prunes the stream by age and size ("definitions" is compacted instead).
constexpr bool IsPrunedStream(Stream s) { return stream_table::kRows[StreamIndex(s)].pruned; }

// The stream of that exact name; nullopt for any other text.
constexpr std::optional<Stream> ParseStream(std::string_view name) {
  for (const stream_table::Row& r : stream_table::kRows) {
    if (r.name == name) return r.stream;
  }
  return std::nullopt;
}

// Every stream, and every stream's name, in the fixed order.
inline constexpr std::array<Stream, kStreamCount> kStreams =
    stream_table::Column<Stream, kStreamCount>([](const auto& r) { return r.stream; }, false);
inline constexpr std::array<std::string_view, kStreamCount> kStreamNames =
    stream_table::Column<std::string_view, kStreamCount>([](const auto& r) { return r.name; },
                                                         false);

// The streams retention prunes, and their names, in the fixed order.
inline constexpr size_t kPrunedStreamCount = stream_table::PrunedCount();
inline constexpr std::array<Stream, kPrunedStreamCount> kPrunedStreams =
    stream_table::Column<Stream, kPrunedStreamCount>([](const auto& r) { return r.stream; }, true);
inline constexpr std::array<std::string_view, kPrunedStreamCount> kPrunedStreamNames =
    stream_table::Column<std::string_view, kPrunedStreamCount>([](const auto& r) { return r.name; },
                                                               true);

}  // namespace nerra::uns
