// The client road without a thread waiting for the disk: a metric's append handed to the store's
// write queue, answered from its commit.
#include "engine/engine.h"
#include "engine/internal.h"
#include "metrics/metrics.h"

namespace nerra::engine {

void Engine::IngestClientAsync(std::string_view ulid, std::string_view topic,
                               std::string_view payload,
                               std::function<void(Result<IngestResult>)> done) {
  // The admitted publish refers to its topic's text: both live until the answer.
  struct Pending {
    std::string topic;
    std::string payload;
    ClientAdmitted admitted;
    // Whether a signal binds the metric, read here: the commit's thread reads nothing for it.
    std::map<std::string, bool> bound;
    std::function<void(Result<IngestResult>)> done;
  };
  auto p = std::make_shared<Pending>();
  p->topic = std::string(topic);
  p->payload = std::string(payload);
  Result<ClientAdmitted> a = ClientAdmit(ulid, p->topic, p->payload, nullptr);
  if (!a.ok()) return done(std::move(a).error());
  if (a->kind == ClientAdmitted::kNotRecord) return done(IngestResult{});
  if (a->kind == ClientAdmitted::kCommand) {
    return done(ClientCommand(ulid, a->entry.get(), p->topic, p->payload, a->parsed, a->who));
  }
  // What follows any other record's append (an observer binding a catalogue, an entity's index)
  // may write or must precede the next publish's checks: it is stored here, as IngestClient does.
  if (a->cls != uns::ClassData) {
    Result<IngestResult> res = Persist(a->cls, p->topic, p->payload, a->parsed, a->who);
    if (res.ok()) ClientStored(*a, p->topic, p->payload);
    return done(std::move(res));
  }
  std::vector<store::Record> recs;
  // A metric is state: its record sets its last value.
  recs.push_back(internal::StoreRecord(p->topic, p->payload, WallMillis(), a->who, &a->parsed));
  if (a->observe && uns::IsMetric(a->parsed.contract)) {
    p->bound.emplace(MetricBindingKey(a->parsed), MetricBound(a->parsed));
  }
  p->admitted = std::move(*a);
  p->done = std::move(done);
  store_->AppendAsync(uns::StreamFor(uns::ClassData), std::move(recs),
                      [this, p](Result<store::AppendResult> appended) {
                        if (!appended.ok()) {
                          if (Is(appended.error(), store::ErrRecordTooLarge)) {
                            metrics_.RecordRejected("too_large");
                          }
                          return p->done(std::move(appended).error());
                        }
                        const ClientAdmitted& adm = p->admitted;
                        IngestResult res =
                            Stored(adm.cls, p->topic, p->payload, adm.parsed, appended->first);
                        ClientStored(adm, p->topic, p->payload, &p->bound);
                        p->done(std::move(res));
                      });
}

}  // namespace nerra::engine
