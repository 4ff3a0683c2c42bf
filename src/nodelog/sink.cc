#include "nodelog/sink.h"

namespace nerra::nodelog {
namespace {

Error NotAttached() { return Error::New("nodelog: the engine is not attached yet"); }

}  // namespace

Attribution NodeLogAttribution() {
  return Attribution{"nerra", Actor{.id = "nerra", .label = "nerra", .kind = ActorKind::kSystem}};
}

void Sink::Attach(AdminIngest* engine, std::string node) {
  WriterLock l(mu_);
  engine_ = engine;
  node_ = std::move(node);
}

Result<LogSink::Position> Sink::LogPosition() {
  ReaderLock l(mu_);
  if (engine_ == nullptr || node_.empty()) return NotAttached();
  return Position{node_, {"nerra"}};
}

Status Sink::PublishLog(std::string_view topic, const LogRecord& record) {
  AdminIngest* engine = nullptr;
  {
    ReaderLock l(mu_);
    engine = engine_;
  }
  // No lock is held across the ingest: the engine logs while it ingests, and those records come
  // straight back through the publisher.
  if (engine == nullptr) return NotAttached();
  return engine->IngestAdminAttributed(topic, record.ToJSON(), NodeLogAttribution());
}

}  // namespace nerra::nodelog
