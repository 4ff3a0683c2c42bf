// The client road without a thread waiting for the disk: a metric's append handed to the store's
// write queue, answered from its commit.
#include "engine/engine.h"
#include "engine/internal.h"
#include "metrics/metrics.h"

namespace nerra::engine {

// A publish on its way through the store's write queue. The admitted publish refers to its
// topic's text: both live until the answer.
struct Engine::AsyncPublish {
  std::string topic;
  std::string payload;
  ClientAdmitted admitted;
  // Whether a signal binds the metric, known before the append: the end reads nothing for it.
  std::map<std::string, bool> bound;
  std::function<void(Result<IngestResult>)> done;
  FinishOn finish_on;
};

void Engine::IngestClientAsync(std::string_view ulid, std::string_view topic,
                               std::string_view payload,
                               std::function<void(Result<IngestResult>)> done, FinishOn finish_on) {
  auto p = std::make_shared<AsyncPublish>();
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
  if (a->observe && uns::IsMetric(a->parsed.contract)) {
    std::string key = MetricBindingKey(a->parsed);
    const bool bound = MetricBound(a->parsed, key);
    p->bound.emplace(std::move(key), bound);
  }
  // Read here, where it may be: a later publish of this client may then take the road that
  // must not read the store.
  elements_.Load();
  AppendClientMetric(std::move(p), std::move(*a), std::move(done), std::move(finish_on));
}

bool Engine::TryIngestClientAsync(std::string_view ulid, std::string_view topic,
                                  std::string_view payload,
                                  std::function<void(Result<IngestResult>)> done,
                                  FinishOn finish_on) {
  auto p = std::make_shared<AsyncPublish>();
  p->topic = std::string(topic);
  p->payload = std::string(payload);
  bool blocks = false;
  Result<ClientAdmitted> a = ClientAdmit(ulid, p->topic, p->payload, nullptr, &blocks);
  if (blocks) return false;
  if (!a.ok()) {
    done(std::move(a).error());
    return true;
  }
  if (a->kind == ClientAdmitted::kNotRecord) {
    done(IngestResult{});
    return true;
  }
  // ClientAdmit let through a metric alone.
  if (a->observe) {
    std::string key = MetricBindingKey(a->parsed);
    std::optional<bool> bound = bindings_.Get(key);
    if (!bound.has_value()) return false;
    p->bound.emplace(std::move(key), *bound);
  }
  AppendClientMetric(std::move(p), std::move(*a), std::move(done), std::move(finish_on));
  return true;
}

void Engine::AppendClientMetric(std::shared_ptr<AsyncPublish> p, ClientAdmitted admitted,
                                std::function<void(Result<IngestResult>)> done,
                                FinishOn finish_on) {
  p->admitted = std::move(admitted);
  p->done = std::move(done);
  p->finish_on = std::move(finish_on);
  std::vector<store::Record> recs;
  // A metric is state: its record sets its last value.
  recs.push_back(internal::StoreRecord(p->topic, p->payload, WallMillis(), p->admitted.who,
                                       &p->admitted.parsed));
  store_->AppendAsync(uns::StreamFor(uns::ClassData), std::move(recs),
                      [this, p](Result<store::AppendResult> appended) {
                        // The commit's thread hands the rest on at once: the answers of one commit
                        // then reach their threads together rather than one after another's
                        // counting and answer.
                        auto finish = [this, p, appended = std::move(appended)]() mutable {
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
                        };
                        if (!p->finish_on) return finish();
                        p->finish_on(std::move(finish));
                      });
}

}  // namespace nerra::engine
