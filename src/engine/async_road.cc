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

void Engine::ClientAsync(std::string_view ulid, std::string_view topic, std::string_view payload,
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
  // may write or must precede the next publish's checks: it is stored here, as ClientRoad does.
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

bool Engine::TryClientAsync(std::string_view ulid, std::string_view topic, std::string_view payload,
                            std::function<void(Result<IngestResult>)> done, FinishOn finish_on) {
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

size_t Engine::TryClientBatchAsync(std::string_view ulid, std::span<const IngestRecord> pubs,
                                   std::function<void(std::vector<Result<IngestResult>>)> done,
                                   FinishOn finish_on) {
  // The taken publishes' answers, and what their records' end needs; alive until `done`.
  struct Batch {
    std::vector<std::optional<Result<IngestResult>>> out;
    std::vector<size_t> at;  // the publish of each record
    std::vector<ClientAdmitted> admitted;
    std::vector<store::Record> records;
    std::map<std::string, bool> bound;  // known before the append: the end reads nothing
    std::function<void(std::vector<Result<IngestResult>>)> done;
  };
  auto b = std::make_shared<Batch>();
  size_t taken = 0;
  for (; taken < pubs.size(); ++taken) {
    const IngestRecord& pub = pubs[taken];
    bool blocks = false;
    Result<ClientAdmitted> a = ClientAdmit(ulid, pub.topic, pub.payload, nullptr, &blocks);
    if (blocks) break;
    if (!a.ok()) {
      b->out.emplace_back(std::move(a).error());
      continue;
    }
    if (a->kind == ClientAdmitted::kNotRecord) {
      b->out.emplace_back(IngestResult{});
      continue;
    }
    // ClientAdmit let through a metric alone.
    if (a->observe) {
      std::string key = MetricBindingKey(a->parsed);
      std::optional<bool> bound = bindings_.Get(key);
      if (!bound.has_value()) break;
      b->bound.emplace(std::move(key), *bound);
    }
    b->records.push_back(
        internal::StoreRecord(pub.topic, pub.payload, WallMillis(), a->who, &a->parsed));
    b->admitted.push_back(std::move(*a));
    b->at.push_back(taken);
    b->out.emplace_back();  // answered once stored
  }
  if (taken == 0) return 0;
  b->out.resize(taken);
  b->done = std::move(done);
  auto answer = [](Batch& b) {
    std::vector<Result<IngestResult>> out;
    out.reserve(b.out.size());
    for (std::optional<Result<IngestResult>>& r : b.out) out.push_back(std::move(*r));
    // Let go before answering: what `done` holds may hold this batch.
    std::function<void(std::vector<Result<IngestResult>>)> done = std::move(b.done);
    b.done = nullptr;
    done(std::move(out));
  };
  if (b->records.empty()) {
    answer(*b);
    return taken;
  }
  std::vector<store::StreamRecord> recs;
  recs.reserve(b->records.size());
  for (const store::Record& r : b->records) {
    recs.push_back(store::StreamRecord{uns::StreamFor(uns::ClassData), &r});
  }
  store_->AppendEachAsync(
      std::move(recs),
      [this, b, pubs, answer,
       finish_on = std::move(finish_on)](std::vector<Result<uint64_t>> appended) mutable {
        // The records' end, as StoreBatch's, where `finish_on` runs it.
        auto end = [this, b, pubs, answer, appended = std::move(appended)]() mutable {
          for (size_t k = 0; k < b->at.size(); ++k) {
            const ClientAdmitted& adm = b->admitted[k];
            const IngestRecord& pub = pubs[b->at[k]];
            if (!appended[k].ok()) {
              if (Is(appended[k].error(), store::ErrRecordTooLarge)) {
                metrics_.RecordRejected("too_large");
              }
              b->out[b->at[k]].emplace(std::move(appended[k]).error());
              continue;
            }
            b->out[b->at[k]].emplace(
                Stored(adm.cls, pub.topic, pub.payload, adm.parsed, *appended[k]));
            ClientStored(adm, pub.topic, pub.payload, &b->bound);
          }
          answer(*b);
        };
        if (!finish_on) return end();
        finish_on(std::move(end));
      },
      // A connection's publishes come on its client's schedule: their commit lingers for others'.
      store::Linger::kForMore);
  return taken;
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
