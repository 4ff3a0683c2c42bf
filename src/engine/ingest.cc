// The one entry of every record: Ingest and IngestAsync hand each record to the function of its
// road (client_road.cc, async_road.cc, roads.cc, trusted_roads.cc), which holds that road's
// checks.
#include "engine/engine.h"

namespace nerra::engine {

// Each road receives only the part of `who` and `options` that it takes: the client road gets
// `who.written_by` alone, the human road the entry in `options.person` with the actor's label.
// Setting other members for those roads has no effect on the record.
Result<IngestResult> Engine::Ingest(Road road, const IngestRecord& record, const Attribution& who,
                                    const IngestOptions& options) {
  switch (road) {
    case Road::kClient:
      return ClientRoad(who.written_by, record.topic, record.payload, nullptr);
    case Road::kLocal:
      return LocalRoad(who, record.topic, record.payload);
    case Road::kHuman:
      // HumanRoad takes the entry by reference, so a null person has to be answered here, before
      // the dereference.
      if (options.person == nullptr) return Error::New("the human road needs the person's entry");
      return HumanRoad(*options.person, who.actor.label, record.topic, record.payload);
    case Road::kAdmin:
      return AdminRoad(record.topic, record.payload, who);
    case Road::kRefresh:
      return RefreshRoad(record.topic, record.payload, options.expected_offset);
    case Road::kDownlink:
      return DownlinkRoad(record.topic, record.payload, options.ts, who, options.cursor);
    case Road::kDownlinkDefinition:
      return DefinitionRoad(record.topic, record.payload, options.ts, who, options.cursor);
  }
  // Reached by a Road value with no case above, for example an integer cast to the enum; it
  // becomes an error for the caller instead of undefined behaviour.
  return Errorf("unknown road {}", static_cast<int>(road));
}

std::vector<Result<IngestResult>> Engine::Ingest(Road road, std::span<const IngestRecord> records,
                                                 const Attribution& who,
                                                 const IngestOptions& options) {
  // The client road takes the batch whole. On the others the records run one after another, a
  // refusal does not stop those behind it, and result i answers records[i].
  if (road == Road::kClient) return ClientBatch(who.written_by, records);
  std::vector<Result<IngestResult>> out;
  out.reserve(records.size());
  for (const IngestRecord& r : records) out.push_back(Ingest(road, r, who, options));
  return out;
}

bool Engine::IngestAsync(Road road, const IngestRecord& record, const Attribution& who,
                         const IngestOptions& options,
                         std::function<void(Result<IngestResult>)> done, FinishOn finish_on) {
  if (road == Road::kClient) {
    if (options.must_not_block) {
      return TryClientAsync(who.written_by, record.topic, record.payload, std::move(done),
                            std::move(finish_on));
    }
    ClientAsync(who.written_by, record.topic, record.payload, std::move(done),
                std::move(finish_on));
    return true;
  }
  // On false nothing was stored and `done` is not called, so the record is still the caller's to
  // offer again.
  if (options.must_not_block) return false;  // every other road may block
  done(Ingest(road, record, who, options));
  return true;
}

size_t Engine::IngestAsync(Road road, std::span<const IngestRecord> records, const Attribution& who,
                           const IngestOptions& options,
                           std::function<void(std::vector<Result<IngestResult>>)> done,
                           FinishOn finish_on) {
  if (options.must_not_block) {
    if (road != Road::kClient) return 0;  // every other road may block
    return TryClientBatchAsync(who.written_by, records, std::move(done), std::move(finish_on));
  }
  // A batch that may block runs on the calling thread, the client road included, and `done` is
  // called before this returns. The count says how many records were taken up, not how many were
  // accepted.
  done(Ingest(road, records, who, options));
  return records.size();
}

}  // namespace nerra::engine
