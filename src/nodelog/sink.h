// The node log sink: how the log publisher reaches the namespace. It learns the engine and the
// node's ULID once the engine exists (Attach) and ingests every mirrored record through the
// engine's administrator-attributed road, written by the node itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/actor.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "nodelog/publisher.h"

namespace nerra::nodelog {

// The attribution of the node's own log records: written by "nerra", a system actor.
Attribution NodeLogAttribution();

// The engine's administrator-attributed ingest, as the sink uses it. Served by the engine.
// Thread-safe.
class AdminIngest {
 public:
  virtual ~AdminIngest() = default;
  // Stores the record on the stream of its contract's class after the engine's administrator
  // checks (the `_Log` payload rule among them). Every refusal or failure is an error.
  virtual Status IngestAdminAttributed(std::string_view topic, std::string_view payload,
                                       const Attribution& who) = 0;
};

// Serves LogSink for the node. Made empty; attached once the engine exists. Thread-safe.
class Sink final : public LogSink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // `engine` must outlive every publication through this sink.
  void Attach(AdminIngest* engine, std::string node) EXCLUDES(mu_);

  // The node's ULID and the one segment "nerra"; "nodelog: the engine is not attached yet"
  // before Attach.
  Result<Position> LogPosition() override EXCLUDES(mu_);
  // Ingests the record as JSON through the engine, attributed to the node itself.
  Status PublishLog(std::string_view topic, const LogRecord& record) override EXCLUDES(mu_);

 private:
  mutable SharedMutex mu_;
  AdminIngest* engine_ GUARDED_BY(mu_) = nullptr;
  std::string node_ GUARDED_BY(mu_);
};

}  // namespace nerra::nodelog
