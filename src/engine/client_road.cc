// The client road: the records of enrolled machines and local services, and a local service's
// records on behalf of the actor it names.
#include "base/text.h"
#include "engine/engine.h"
#include "engine/internal.h"
#include "metrics/metrics.h"
#include "uns/payload.h"

namespace nerra::engine {
namespace {

// Who a denial is attributed to when the publisher is not enrolled.
Attribution Stranger(std::string_view ulid) {
  Attribution a;
  a.actor = Actor{.id = std::string(ulid), .label = std::string(ulid), .kind = ActorKind::kService};
  return a;
}

}  // namespace

// Checks that the caller is a local service and that it names an actor, then takes the client road
// under the caller's own identity. For records other than commands, the service's write scope
// decides; the named actor changes only the attribution.
Result<IngestResult> Engine::LocalRoad(const Attribution& attribution, std::string_view topic,
                                       std::string_view payload) {
  const std::string_view caller = attribution.written_by;
  std::shared_ptr<const uns::Entry> entry = ids_ != nullptr ? ids_->Get(caller) : nullptr;
  if (entry == nullptr || !entry->IsLocal()) {
    // No parsed topic is passed: the caller is judged before the topic is looked at.
    return Deny("write_denied", "publish", nullptr, AttributionOf(entry.get()),
                fmt::format("identity {} may not supply local actor attribution", caller));
  }
  if (attribution.actor.id.empty() || !IsListedActorKind(attribution.actor.kind)) {
    return Reject("identity",
                  Error::New("local actor attribution requires actor_id and a valid actor_kind"));
  }
  Attribution who = attribution;
  who.written_by = std::string(caller);
  // Gives the record a label in every case; ActorForAttested later recognises a label equal to the
  // id as no real name.
  if (who.actor.label.empty()) who.actor.label = who.actor.id;
  return ClientRoad(caller, topic, payload, &who);
}

// Admission decides, then the record is stored, then what follows from it runs. A refusal or a
// failed append returns early, so ClientStored sees only stored records.
Result<IngestResult> Engine::ClientRoad(std::string_view ulid, std::string_view topic,
                                        std::string_view payload, const Attribution* attested) {
  NERRA_ASSIGN_OR_RETURN(ClientAdmitted a, ClientAdmit(ulid, topic, payload, attested));
  switch (a.kind) {
    case ClientAdmitted::kNotRecord:
      return IngestResult{};
    case ClientAdmitted::kCommand:
      return ClientCommand(ulid, a.entry.get(), topic, payload, a.parsed, a.who);
    case ClientAdmitted::kRecord:
      break;
  }
  NERRA_ASSIGN_OR_RETURN(IngestResult res, Persist(a.cls, topic, payload, a.parsed, a.who));
  ClientStored(a, topic, payload);
  return res;
}

// Runs the checks without storing the publish; the caller acts on the returned kind. With `blocks`
// set, a check that would need more than memory sets the flag instead, and the caller must then
// discard the result and take the waiting road.
Result<Engine::ClientAdmitted> Engine::ClientAdmit(std::string_view ulid, std::string_view topic,
                                                   std::string_view payload,
                                                   const Attribution* attested, bool* blocks) {
  ClientAdmitted a;
  // Where the checks would do more than read memory: nothing counted or written so far.
  auto would_block = [&] {
    *blocks = true;
    return a;
  };
  if (!uns::IsUns(topic)) return a;  // ordinary MQTT traffic, not a record
  // Length is tested before parsing, so an oversized topic costs no parse.
  if (topic.size() > kMaxTopicBytes) {
    return Reject("grammar", internal::TopicTooLong(fmt::format("client {}", ulid), topic.size()));
  }
  auto parsed = uns::Parse(topic);
  if (!parsed.ok()) return Reject("grammar", std::move(parsed).error());
  const uns::Parsed& p = *parsed;
  // Tested by name ahead of the class, so that the refusal carries its own reason whatever class
  // the contract has.
  if (p.contract == "_EnrolledIdentity") {
    return Reject("registry_contract",
                  Errorf("client {} may not publish _EnrolledIdentity — registry entries are "
                         "enrollment-door only",
                         ulid));
  }
  const uns::Class cls = ClassOf(p.contract);
  if (cls == uns::ClassUnknown) {
    return Reject("grammar", Errorf("client {} may not publish {}", ulid, p.contract));
  }
  if (cls == uns::ClassTimeSync) {
    return Reject("time_sync", Errorf("client {} may not publish _TimeSync: it is node-local and "
                                      "never replicated",
                                      ulid));
  }
  // Only a metric is stored without waiting; anything else is stored by the caller's thread.
  if (blocks != nullptr && (cls != uns::ClassData || !uns::IsMetric(p.contract))) {
    return would_block();
  }
  a.cls = cls;
  a.parsed = p;
  // `a` shares ownership of the entry, so the raw pointer below stays valid, and so does the one
  // ClientCommand receives later, even if the registry replaces the entry meanwhile.
  a.entry = ids_ != nullptr ? ids_->Get(ulid) : nullptr;
  const uns::Entry* entry = a.entry.get();
  a.who = attested != nullptr ? *attested : AttributionOf(entry);
  const Attribution& who = a.who;
  // Commands leave before the node, contract and scope checks: they may address another node, and
  // ClientCommand makes its own checks against command grants.
  if (cls == uns::ClassCmd) {
    a.kind = ClientAdmitted::kCommand;
    return a;
  }

  auto not_this_node = [&] {
    return Reject("node_id",
                  Errorf("level-4 {} is not this node ({})", Quote(p.node_id), Quote(node_id_)));
  };
  // An audit event needs the entry's audit permission instead of a write scope. This branch does
  // not set `observe`, which the ordinary records' path sets at its end.
  if (cls == uns::ClassAudit) {
    if (entry == nullptr || !entry->MayPublishAudit()) {
      return Deny("write_denied", "publish", &p, entry != nullptr ? who : Stranger(ulid),
                  fmt::format("client {} may not publish _AuditEvent — the audit door is "
                              "local-only",
                              ulid));
    }
    // Comes after the permission check, so a publisher without the permission gets the denial even
    // when its topic also names another node.
    if (p.node_id != node_id_) return not_this_node();
    if (Status st = ValidateContract(p.contract, payload); !st.ok()) {
      return Reject("validation", std::move(st).error());
    }
    if (Status st = uns::ValidateAuditTopic(payload, p); !st.ok()) {
      return Reject("identity", std::move(st).error());
    }
    a.kind = ClientAdmitted::kRecord;
    return a;
  }

  if (p.node_id != node_id_) return not_this_node();
  if (Status st = ValidateContract(p.contract, payload); !st.ok()) {
    return Reject("validation", std::move(st).error());
  }
  // Runs before authorization, so a wide write scope does not open contracts that the node alone
  // authors.
  if (Status st = ValidateClientStateAuthor(ulid, payload, p); !st.ok()) {
    return Reject("identity", std::move(st).error());
  }
  // The element index resolves zones; until its first load, a lookup reads the store.
  if (blocks != nullptr && !elements_.Loaded()) return would_block();
  // A publisher that is not enrolled has no entry and ends here too; its denial is attributed to
  // the id it presented.
  if (entry == nullptr || !uns::Authorize(this, entry, uns::ActWrite, topic)) {
    if (blocks != nullptr) return would_block();  // the denial is audited
    return Deny("write_denied", "publish", &p, entry != nullptr ? who : Stranger(ulid),
                fmt::format("client {}: no write scope covers {}", ulid, topic));
  }
  // A write scope is not enough for an acknowledgement: it must also match a stored command. This
  // searches the commands stream, which a metric on the non-waiting road never reaches.
  if (cls == uns::ClassAck) {
    NERRA_ASSIGN_OR_RETURN(bool addressed, AckAddressedTo(*entry, payload));
    if (!addressed) {
      return Deny("write_denied", "publish", &p, who,
                  fmt::format("client {}: the _Ack names no stored command addressed to it", ulid));
    }
  }
  // No `cleared` test is passed, so a client cannot move an id by itself: a resource id held at
  // a/b is refused at a/c, while publishing it again on its old topic passes. For contracts other
  // than _SystemElement and _Resource nothing is looked up, which keeps metrics off the store.
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> claim,
                         IDClaimRefusal(p, topic, payload, nullptr));
  if (claim.has_value()) {
    return Deny("write_denied", "publish", &p, who, fmt::format("client {}: {}", ulid, *claim));
  }
  a.kind = ClientAdmitted::kRecord;
  a.observe = true;
  return a;
}

// `bound` carries binding answers already known or shared by a batch; null when there are none to
// share.
void Engine::ClientStored(const ClientAdmitted& a, std::string_view topic, std::string_view payload,
                          std::map<std::string, bool>* bound) {
  if (!a.observe) return;
  if (observer_ != nullptr) observer_->Observe(a.parsed.contract, topic, payload);
  CheckMetricBinding(a.parsed, bound);
}

// Answers in the order of `pubs`. For metrics 0 and 1, a command 2 and a metric 3, the first two
// are stored together, the command runs, and 3 is stored by the last StoreBatch.
std::vector<Result<IngestResult>> Engine::ClientBatch(std::string_view ulid,
                                                      std::span<const IngestRecord> pubs) {
  // Read here, where it may be: later publishes of this client may then take the road that must
  // not read the store (TryClientBatchAsync).
  elements_.Load();
  // Each turn of the loop adds exactly one answer, so out[i] belongs to pubs[i] and StoreBatch can
  // fill a placeholder by its index.
  std::vector<Result<IngestResult>> out;
  out.reserve(pubs.size());
  std::vector<BatchRecord> batch;
  batch.reserve(pubs.size());
  for (size_t i = 0; i < pubs.size(); ++i) {
    const IngestRecord& pub = pubs[i];
    Result<ClientAdmitted> a = ClientAdmit(ulid, pub.topic, pub.payload, nullptr);
    // A refused publish takes its own answer and does not stop those after it.
    if (!a.ok()) {
      out.emplace_back(std::move(a).error());
      continue;
    }
    if (a->kind == ClientAdmitted::kNotRecord) {
      out.emplace_back(IngestResult{});
      continue;
    }
    if (a->kind == ClientAdmitted::kCommand) {
      // A command runs once what came before it is stored, and alone: what it does may change
      // how the publishes after it are judged.
      StoreBatch(batch, pubs, out);
      out.emplace_back(
          ClientCommand(ulid, a->entry.get(), pub.topic, pub.payload, a->parsed, a->who));
      continue;
    }
    const bool state = uns::IsState(a->cls);
    // Built before `a` is moved into the batch, since it reads the attribution and the parsed
    // topic from it; the class is copied out for the same reason.
    store::Record rec = internal::StoreRecord(pub.topic, pub.payload, WallMillis(), a->who,
                                              state ? &a->parsed : nullptr);
    const uns::Class cls = a->cls;
    out.emplace_back(IngestResult{});  // answered once stored
    batch.push_back(BatchRecord{i, std::move(*a), std::move(rec)});
    // A metric changes nothing the checks of the next publish read; any other record (an
    // entity, a catalogue the observer binds, an audit event) is stored before they run.
    if (cls != uns::ClassData) StoreBatch(batch, pubs, out);
  }
  StoreBatch(batch, pubs, out);
  return out;
}

// Appends the waiting records in one call, writes each result over its placeholder and empties the
// batch for reuse. An empty batch is a no-op, so callers need not test for it.
void Engine::StoreBatch(std::vector<BatchRecord>& batch, std::span<const IngestRecord> pubs,
                        std::vector<Result<IngestResult>>& out) {
  if (batch.empty()) return;
  std::vector<store::StreamRecord> recs;
  recs.reserve(batch.size());
  for (const BatchRecord& b : batch) {
    // Points into `batch`, which must not grow or shrink until AppendEach has returned.
    recs.push_back(store::StreamRecord{uns::StreamFor(b.admitted.cls), &b.record});
  }
  std::vector<Result<uint64_t>> appended = store_->AppendEach(recs);
  std::map<std::string, bool> bound;  // whether a metric's path is bound, read once per batch
  for (size_t k = 0; k < batch.size(); ++k) {
    const BatchRecord& b = batch[k];
    const IngestRecord& pub = pubs[b.index];
    // Results are per record: one that fails gets its error as the answer, and the others are
    // still finished.
    if (!appended[k].ok()) {
      if (Is(appended[k].error(), store::ErrRecordTooLarge)) {
        metrics_.RecordRejected("too_large");
      }
      out[b.index] = std::move(appended[k]).error();
      continue;
    }
    out[b.index] = Stored(b.admitted.cls, pub.topic, pub.payload, b.admitted.parsed, *appended[k]);
    ClientStored(b.admitted, pub.topic, pub.payload, &bound);
  }
  batch.clear();
}

// Checks draining, then the grant, then the payload, and stores the command before running it.
Result<IngestResult> Engine::ClientCommand(std::string_view ulid, const uns::Entry* entry,
                                           std::string_view topic, std::string_view payload,
                                           const uns::Parsed& p, const Attribution& who) {
  if (ids_ != nullptr && ids_->DrainingMount(p.path)) {
    return Reject("draining",
                  Errorf("client {}: {} is draining, no new commands admitted", ulid, p.path));
  }
  auto denied = [&](const Attribution& a) {
    return Deny("cmd_denied", "execute", &p, a,
                fmt::format("client {}: no cmd grant covers {}", ulid, topic));
  };
  if (entry == nullptr) return denied(Stranger(ulid));
  // An attested human with groups is judged by an entry built from those groups; when none is
  // built, the client's own entry is used.
  const std::optional<uns::Entry> person = ActorForAttested(who);
  const uns::Entry* acting = person.has_value() ? &*person : entry;
  // A local service placed at no element configures its own node without a grant.
  const bool exempt =
      acting == entry && p.node_id == node_id_ && entry->MayImplicitlyConfigure(p.contract);
  // The exemption needs the client acting for itself: once a person's entry stands in, that person
  // needs a grant.
  if (!exempt && !uns::Authorize(this, acting, uns::ActCommand, topic)) return denied(who);
  if (Status st = ValidateContract(p.contract, payload); !st.ok()) {
    return Reject("validation", std::move(st).error());
  }
  // A failed append returns here, so no command runs without its stored record.
  NERRA_ASSIGN_OR_RETURN(IngestResult res, Persist(uns::ClassCmd, topic, payload, p, who));
  res.command = MaybeExec(payload, acting, p, who);
  return res;
}

// Needs a human actor with an id and at least one group; anything else yields nullopt without a
// log line.
std::optional<uns::Entry> Engine::ActorForAttested(const Attribution& who) {
  const Actor& actor = who.actor;
  if (actor.kind != ActorKind::kHuman || actor.id.empty() || actor.groups.empty()) {
    return std::nullopt;
  }
  const uns::GroupIndex groups = Groups();
  std::vector<Error> problems;
  auto person = uns::TokenEntryWithGroups(actor.id, {}, actor.groups, &groups, &problems);
  if (!person.ok()) {
    log_.Warn("attested actor: cannot reconstitute the acting human",
              {{"actor", actor.id}, {"err", person.error()}});
    return std::nullopt;
  }
  // Unresolved groups are logged but do not void the entry that was built.
  for (const Error& problem : problems) {
    log_.Warn("attested actor: group unresolved for the acting human",
              {{"actor", actor.id}, {"err", problem}});
  }
  // LocalRoad fills an empty label with the id, so a label equal to the id adds nothing as a
  // username.
  if (!actor.label.empty() && actor.label != actor.id) person->username = actor.label;
  return std::move(*person);
}

// Refuses contracts that the node writes itself, then ties a _ServiceDetails record to its sender,
// this node and the reserved leaf. Other contracts pass.
Status Engine::ValidateClientStateAuthor(std::string_view ulid, std::string_view payload,
                                         const uns::Parsed& p) const {
  if (ClassOf(p.contract) == uns::ClassDefinition) {
    return Errorf("{} is node-authored definition state", p.contract);
  }
  // Edit receipts are the node's own record of what an edit did.
  if (p.contract == "_Node" || p.contract == "_ExternalReference" ||
      p.contract == "_EditOperation") {
    return Errorf("{} is node-authored entity state", p.contract);
  }
  if (p.contract != "_ServiceDetails") return OkStatus();
  NERRA_ASSIGN_OR_RETURN(internal::StateIdentity ident, internal::ReadStateIdentity(payload));
  // A payload without an id passes; only an id that differs from the sender's is refused. The node
  // id below follows the same rule.
  if (!ident.id.empty() && ident.id != ulid) {
    return Errorf("_ServiceDetails id {} must equal authenticated identity {}", Quote(ident.id),
                  Quote(ulid));
  }
  if (!ident.nerra_node_id.empty() && ident.nerra_node_id != node_id_) {
    return Errorf("_ServiceDetails nerra_node_id {} must equal local node {}",
                  Quote(ident.nerra_node_id), Quote(node_id_));
  }
  // The slash matters: "_service" and "a/b/_service" pass, "a/my_service" does not.
  if (p.path != "_service" && !p.path.ends_with("/_service")) {
    return Errorf("_ServiceDetails path {} must end in reserved _service leaf", Quote(p.path));
  }
  return OkStatus();
}

}  // namespace nerra::engine
