/*
 * Builds the node's subsystems, wires them to each other through adapters, and undoes that wiring
 * in destructors. The owners refer to one another by reference or raw pointer, for example
 * ChildLinks to the link, the core and both stores, so an owner must be destroyed before those it
 * was built from. Threads run in BackgroundTask, whose destructor joins; those that wait on the
 * shared StopSignal end only once it is closed, so it has to be closed before their owners are
 * destroyed. A factory that fails drops its half-built object, and the destructor then takes back
 * what had been set up.
 */
#include "node/owners.h"

#include <set>

#include "log/log.h"
#include "node/adapters.h"
#include "node/api_adapters.h"
#include "node/repl_adapters.h"
#include "node/store_adapters.h"

namespace nerra::node {

// Opens the record store first, then the secret store, which stays null when `secrets_dir` is
// empty. The record limit is set before anyone else can reach the store.
Result<std::unique_ptr<Stores>> Stores::Open(const std::string& data_dir, uint64_t max_record_bytes,
                                             const store::Options& options,
                                             const std::string& secrets_dir) {
  auto records = store::Store::Open(data_dir, options);
  if (!records.ok()) return Wrapf(std::move(records).error(), "open store {}", data_dir);
  (*records)->SetMaxRecordBytes(max_record_bytes);
  std::unique_ptr<secretstore::Store> secrets;
  if (!secrets_dir.empty()) {
    auto opened = secretstore::Store::Open(secrets_dir);
    if (!opened.ok()) {
      // No Stores object owns the record store yet, so the closing in ~Stores does not apply here
      // and the store is closed by hand. The caller still gets the secret store's error; a close
      // failure is only logged.
      if (Status closed = (*records)->Close(); !closed.ok()) {
        log::Default().Error("record store close failed after the secret store did not open",
                             {{"err", closed.error()}});
      }
      return Wrapf(std::move(opened).error(), "open secret store {}", secrets_dir);
    }
    secrets = std::move(*opened);
  }
  return std::unique_ptr<Stores>(new Stores(std::move(*records), std::move(secrets)));
}

Stores::Stores(std::unique_ptr<store::Store> records, std::unique_ptr<secretstore::Store> secrets)
    : records_(std::move(records)), secrets_(std::move(secrets)) {}

// Each store is closed on its own, so a failed close of the record store does not keep the secret
// store from being closed.
Stores::~Stores() {
  // Nobody is left to hand a close failure to: it is logged, as it may mean writes never reached
  // the disk.
  if (Status closed = records_->Close(); !closed.ok()) {
    log::Default().Error("record store close failed", {{"err", closed.error()}});
  }
  if (secrets_) {
    if (Status closed = secrets_->Close(); !closed.ok()) {
      log::Default().Error("secret store close failed", {{"err", closed.error()}});
    }
  }
}

// The thread starts here, so whatever `body` captures must be ready before the task is made.
BackgroundTask::BackgroundTask(std::function<void()> body) : thread_(std::move(body)) {}

// Waits until the body has returned. The task has no means of ending the body itself: the owner
// must have closed the signal or stopped the object that the body runs on, or this blocks for
// good.
BackgroundTask::~BackgroundTask() { thread_.join(); }

Result<std::unique_ptr<IdentityRegistry>> IdentityRegistry::Load(store::Store& st,
                                                                 std::string node_id,
                                                                 const TimeSource& time) {
  std::unique_ptr<IdentityRegistry> r(new IdentityRegistry());
  // The manager is given a raw pointer to the port, so both live in the same object and the port
  // is made first.
  r->port_ = RegistryStoreOf(st);
  NERRA_ASSIGN_OR_RETURN(r->manager_,
                         registry::Manager::New(r->port_.get(), std::move(node_id), time));
  return r;
}

// Requires `cfg.auth` to be set, as it is read without a check. The adapters are kept beside the
// verifier because it is handed a pointer to one and a reference to the other.
Result<std::unique_ptr<TokenVerifier>> TokenVerifier::Start(const config::Config& cfg,
                                                            store::Store& st, metrics::Metrics& m,
                                                            net::Runtime& rt,
                                                            const TimeSource& time,
                                                            const StopSignal& stop) {
  std::unique_ptr<TokenVerifier> v(new TokenVerifier());
  v->store_port_ = VerifierStoreOf(st);
  v->metrics_port_ = VerifierMetricsOf(m);
  tokenauth::Config tc;
  tc.not_before = cfg.standalone_since;
  tc.issuer = cfg.auth->issuer;
  tc.audience = cfg.auth->audience;
  tc.jwks_url = cfg.auth->jwks_url;
  tc.refresh_ns = cfg.auth->EffectiveRefresh();
  tokenauth::Options options;
  options.runtime = &rt;
  NERRA_ASSIGN_OR_RETURN(
      v->verifier_, tokenauth::Verifier::New(std::move(tc), v->store_port_.get(), *v->metrics_port_,
                                             time, std::move(options)));
  // Started last: a verifier that could not be made returns above, before any thread exists. The
  // thread holds a plain pointer to the verifier and must be joined before the verifier goes.
  v->refresh_ = std::make_unique<BackgroundTask>(
      [verifier = v->verifier_.get(), &stop] { verifier->Run(stop); });
  return v;
}

// Builds the engine over its adapters first, since the entity store, the element tree and the
// scope used by the executors all come from it. The executors follow, and only then is the engine
// pointed at them.
Core::Core(Deps d) : store_port_(EngineStoreOf(*d.store)), mounts_(EngineMountsOf(*d.registry)) {
  engine_ = engine::Engine::New(store_port_.get(), *d.cfg, mounts_.get(), std::move(d.deliver),
                                *d.metrics, RequiredTime(d.time, "engine"), d.clock);
  engine_->SetContracts(std::move(d.contracts));
  engine_->SetSubscriberCheck(std::move(d.has_subscriber));
  entities_ = engine_->EntityStore();
  blob_store_ = PortBlobsOf(*d.blobs);
  blob_port_ = std::make_unique<engine::BlobPort>(blob_store_.get());
  attachments_ = AttachmentWriterOf(*d.registry);
  admin_port_ = EngineAdminOf(*d.registry);
  admin_ = std::make_unique<engine::AdminExecutor>(admin_port_.get());

  configure::Options co;
  co.store = entities_.get();
  co.bindings = d.registry;
  co.elements = &engine_->Elements();
  // The edit executor gets this same port below, so a fetcher set on it by ParentLink::AttachTo
  // serves both executors.
  co.blobs = blob_port_.get();
  co.new_id = registry::NewULID;
  co.autobind_new = d.cfg->AutobindOnNewConnector();
  configure_ = std::make_unique<configure::ConfigExec>(std::move(co));

  edit::EditExec::Ports eo;
  eo.store = entities_.get();
  eo.bindings = d.registry;
  eo.attachments = attachments_.get();
  eo.scope = &engine_->Scope();
  eo.blobs = blob_port_.get();
  edit_ = std::make_unique<edit::EditExec>(eo);

  // MultiExec receives plain pointers, so the three executors stay owned here and must outlive it.
  executors_ = std::make_unique<engine::MultiExec>(
      std::vector<engine::CommandExecutor*>{admin_.get(), configure_.get(), edit_.get()});
  engine_->SetExecutor(executors_.get());
  // The configure executor has two roles: it runs commands as part of `executors_` and is also the
  // engine's observer.
  engine_->SetObserver(configure_.get());
  log_ingest_ = LogIngestOf(*engine_);
}

// author_ is built from `*ports_`, so ports_ has to be declared before author_; members are
// initialized in the order of declaration, not in the order of this list.
NodeRecord::NodeRecord(std::unique_ptr<NodeRecordPorts> ports, const TimeSource& time,
                       NodeRecordOptions options)
    : ports_(std::move(ports)), author_(*ports_, time, std::move(options)) {}

// Gives the verifier its two indexes, which need the engine and so cannot be set when the verifier
// is made. The token index reads through tokens_, an entity store kept here for that purpose.
TokenIndexes::TokenIndexes(tokenauth::Verifier& verifier, engine::Engine& e,
                           const config::Config& cfg)
    : verifier_(verifier), tokens_(e.EntityStore()) {
  verifier_.SetGroupIndex(std::make_shared<const uns::GroupIndex>(e.Groups()));
  std::set<std::string, std::less<>> retired(cfg.retired_pats.begin(), cfg.retired_pats.end());
  auto pats = std::make_shared<uns::PersonalAccessTokenIndex>(tokens_.get());
  pats->WithAuthority(cfg.ulid, cfg.standalone, std::move(retired));
  verifier_.SetPersonalAccessTokenIndex(std::move(pats));
}

// The verifier outlives this object, and its token index points at tokens_, so both indexes are
// withdrawn before the members are destroyed.
TokenIndexes::~TokenIndexes() {
  verifier_.SetGroupIndex(nullptr);
  verifier_.SetPersonalAccessTokenIndex(nullptr);
}

Result<std::unique_ptr<ParentLink>> ParentLink::Open(net::Runtime& rt, const config::Parent& parent,
                                                     const identity::Identity& id, store::Store& st,
                                                     uint64_t max_record_bytes,
                                                     const TimeSource& time) {
  std::unique_ptr<ParentLink> link(new ParentLink());
  auto client =
      repl::Client::New(rt, parent.url, parent.pubkey, id, max_record_bytes, std::nullopt, time);
  if (!client.ok()) return Wrapf(std::move(client).error(), "repl client for {}", parent.url);
  link->client_ = std::move(*client);
  link->store_ = ReplStoreOf(st);
  // The uplink is prepared before the link is handed out, so the threads of ChildLinks never start
  // on an unprepared one; a failure here drops the client and the store adapter.
  NERRA_RETURN_IF_ERROR(repl::PrepareUplink(*link->client_, *link->store_));
  link->fetcher_ = FetcherOf(*link->client_);
  return link;
}

// The port holds a plain pointer to fetcher_ and must outlive this link. Without the reset it
// would keep pointing at a destroyed fetcher. A link that was never attached has nothing to undo.
ParentLink::~ParentLink() {
  if (attached_ != nullptr) attached_->SetFetcher(nullptr);
}

void ParentLink::AttachTo(engine::BlobPort& port) {
  port.SetFetcher(fetcher_.get());
  attached_ = &port;
}

// Attaches the engine to the sink but starts no thread: publishing begins with Start, when the
// sink already has its target.
LogMirror::LogMirror(nodelog::LogPublisher& publisher, nodelog::Sink& sink,
                     nodelog::AdminIngest& engine, std::string node_id)
    : publisher_(publisher) {
  sink.Attach(&engine, std::move(node_id));
}

// The publisher is stopped before the join, because its Run does not get the node's stop signal;
// with the order reversed the join would wait for a loop nobody had told to end.
LogMirror::~LogMirror() {
  publisher_.Stop();
  task_.reset();
}

// A second call while the task exists does nothing, so there is one publishing thread at most.
void LogMirror::Start() {
  if (task_ == nullptr) task_ = std::make_unique<BackgroundTask>([this] { publisher_.Run(); });
}

// Only makes the server. MqttBinding::Start later gives it the engine and calls Serve.
Result<std::unique_ptr<MqttService>> MqttService::Start(Deps d) {
  std::unique_ptr<MqttService> s(new MqttService());
  mqttsrv::Deps sd;
  sd.cfg = d.cfg;
  sd.identity = d.id;
  sd.registry = d.registry;
  sd.verifier = d.verifier;
  sd.metrics = d.metrics;
  sd.runtime = d.runtime;
  sd.record_limit = d.cfg->limits.EffectiveMaxRecordBytes();
  sd.logger = d.log;
  sd.time = d.time;
  auto server = mqttsrv::Server::New(std::move(sd));
  if (!server.ok()) return Wrap(std::move(server).error(), "mqtt listen");
  s->server_ = std::move(*server);
  return s;
}

// The engine, the registry's hooks and the retained values are all in place before Serve, so the
// first client served already finds them. If the reseeding fails, the destructor of the half-built
// binding clears the hooks and closes the server.
Result<std::unique_ptr<MqttBinding>> MqttBinding::Start(Deps d, const StopSignal& stop) {
  std::unique_ptr<MqttBinding> b(new MqttBinding(std::move(d)));
  mqttsrv::Server& srv = *b->d_.server;
  b->engine_ = MqttEngineOf(*b->d_.engine);
  srv.SetEngine(b->engine_.get());
  b->d_.registry->SetKick(srv.KickFn());
  b->d_.registry->SetDeliver(RegistryDeliverOf(srv.LocalDeliver()));
  NERRA_RETURN_IF_ERROR(ReseedRetained(*b->d_.store, srv.LocalDeliver(), *b->d_.metrics));
  if (Status s = srv.Serve(); !s.ok()) {
    b->d_.node_log.Error("mqtt server stopped", {{"err", s.error()}});
  }
  b->beacon_ = std::make_unique<BackgroundTask>(
      [&srv, interval = b->d_.beacon_interval, &stop] { srv.RunBeacon(interval, stop); });
  b->human_sweeper_ =
      std::make_unique<BackgroundTask>([&srv, &stop] { srv.RunHumanSweeper(stop); });
  return b;
}

// Undoes Start from the users inward. The two tasks run on the server, so they are joined first.
// The registry's hooks call into the server and are cleared before it closes. The engine is taken
// away last, so that work still running during the close keeps it.
MqttBinding::~MqttBinding() {
  human_sweeper_.reset();
  beacon_.reset();
  d_.registry->SetKick({});
  d_.registry->SetDeliver({});
  if (Status closed = d_.server->Close(); !closed.ok()) {
    d_.node_log.Warn("mqtt server close failed", {{"err", closed.error()}});
  }
  d_.server->SetEngine(nullptr);
}

Result<std::unique_ptr<HttpApis>> HttpApis::Start(Deps d) {
  std::unique_ptr<HttpApis> h(new HttpApis(d.admitted));
  const config::Config& cfg = *d.cfg;
  h->engine_ = ApiEngineOf(*d.engine);
  h->registry_ = ApiRegistryOf(*d.registry);
  h->store_ = ApiStoreOf(*d.store);
  // Token verification and the uplink are optional. When absent, their adapters stay null and
  // deps() passes null pointers on.
  if (d.verifier != nullptr) h->verifier_ = ApiVerifierOf(*d.verifier);
  h->blobs_ = ApiBlobsOf(*d.blobs);
  if (d.uplink != nullptr) h->uplink_ = ApiUplinkOf(*d.uplink);
  // Called once for each listener that is on. The two Api objects get separate Deps, but these
  // point at the same adapters, which therefore must outlive both.
  auto deps = [&] {
    httpapi::Deps a;
    a.engine = h->engine_.get();
    a.config = d.cfg;
    a.registry = h->registry_.get();
    a.store = h->store_.get();
    a.verifier = h->verifier_.get();
    a.metrics = d.metrics;
    a.metrics_page = d.metrics->Handler();
    a.blobs = h->blobs_.get();
    a.secrets = d.secrets;
    a.uplink = h->uplink_.get();
    a.node_pubkey = d.id->PublicHex();
    a.logger = d.log;
    a.time = d.time;
    return a;
  };
  auto options = [&](std::string addr, bool local) {
    httpapi::ListenerOptions o;
    o.addr = std::move(addr);
    o.local = local;
    o.enter = d.enter;
    o.leave = d.leave;
    // The callback outlives this function, so it owns copies of the logger and the flag instead of
    // referring to `d`.
    o.on_serve_error = [lg = d.node_log, local](const Error& err) {
      lg.Error(local ? "local api server stopped" : "api server stopped", {{"err", err}});
    };
    return o;
  };
  // An empty address leaves a listener off and its reported address empty. TLS is prepared for
  // this listener alone; the local one is started without it.
  if (!cfg.api.addr.empty()) {
    auto tls = httpapi::TLSConfig(*d.id, cfg.ulid, cfg.tls.cert_file, cfg.tls.key_file);
    if (!tls.ok()) return Wrapf(std::move(tls).error(), "api tls");
    h->api_ = httpapi::Api::New(deps(), /*local=*/false);
    httpapi::ListenerOptions o = options(cfg.api.addr, false);
    o.tls = std::move(*tls);
    NERRA_ASSIGN_OR_RETURN(h->api_listener_,
                           httpapi::Listener::Start(*d.runtime, *h->api_, std::move(o)));
    h->api_addr_ = h->api_listener_->Address();
  }
  if (!cfg.api.local_addr.empty()) {
    h->local_api_ = httpapi::Api::New(deps(), /*local=*/true);
    // If this listener does not start, destroying `h` closes the API listener that is already up
    // and waits for its admitted requests.
    NERRA_ASSIGN_OR_RETURN(
        h->local_listener_,
        httpapi::Listener::Start(*d.runtime, *h->local_api_, options(cfg.api.local_addr, true)));
    h->local_addr_ = h->local_listener_->Address();
  }
  return h;
}

// Both listeners are closed before the wait; waiting after the first close would let the other go
// on admitting requests. The checks cover a listener that is off and a Start that failed on the
// way.
HttpApis::~HttpApis() {
  if (api_listener_) api_listener_->Close();
  if (local_listener_) local_listener_->Close();
  // A handler admitted before the close may still run in a route table.
  if (admitted_ != nullptr) admitted_->Wait();
}

Result<std::unique_ptr<ReplDoor>> ReplDoor::Start(Deps d, const StopSignal& stop) {
  std::unique_ptr<ReplDoor> door(new ReplDoor());
  door->store_ = ReplStoreOf(*d.store);
  door->engine_ = DoorEngineOf(*d.engine);
  door->registry_ = DoorRegistryOf(*d.registry);
  door->blobs_ = ReplBlobsOf(*d.blobs);
  repl::ServerDeps sd;
  sd.runtime = d.runtime;
  sd.cfg = d.cfg;
  // The server gets plain pointers to the adapters, so the door owns them for as long as the
  // server runs.
  sd.store = door->store_.get();
  sd.engine = door->engine_.get();
  sd.id = d.id;
  sd.registry = door->registry_.get();
  sd.elements = &d.engine->Elements();
  sd.placements = &d.engine->Elements();
  sd.blobs = door->blobs_.get();
  sd.metrics = d.metrics;
  sd.limiter = NewDoorLimiter(RequiredTime(d.time, "replication door"));
  repl::ServerTimings timings;
  timings.time = d.time;
  door->server_ = repl::Server::NewServer(std::move(sd), std::move(timings));
  // Set before the server starts, so that even the first request passes the in-flight gate.
  door->server_->SetInflightTracker(std::move(d.gate));
  auto addr = door->server_->Start();
  if (!addr.ok()) return Wrapf(std::move(addr).error(), "repl listen {}", d.cfg->repl.addr);
  door->addr_ = std::move(*addr);
  door->drain_ = std::make_unique<BackgroundTask>(
      [server = door->server_.get(), &stop] { server->RunDrainTicker(stop); });
  return door;
}

// The drain thread works on the server through a plain pointer, so it is joined here, before any
// member is destroyed. Its loop ends through the stop signal, not through the server's Stop.
ReplDoor::~ReplDoor() {
  if (server_) server_->Stop();
  drain_.reset();
}

// Connects the parent link to the local subsystems, then starts three threads: records up, blobs
// up and the downlink. The door, the blob port and the observers are wired first, so a record
// appended while the threads start already notifies the client.
ChildLinks::ChildLinks(Deps d, const StopSignal& stop)
    : store_(*d.store),
      blob_store_(*d.blobs),
      engine_(LinkEngineOf(d.core->engine())),
      blobs_(ReplBlobsOf(*d.blobs)) {
  repl::Client& client = d.link->client();
  if (d.door != nullptr) d.door->server().SetUpstream(&client);
  d.link->AttachTo(d.core->blob_port());
  store_.SetAppendObserver([&client] { client.NotifyAppended(); });
  blob_store_.SetStoredObserver([&client] { client.NotifyBlobStored(); });
  uplink_ = std::make_unique<BackgroundTask>(
      [&client, st = &d.link->store(), eng = engine_.get(), m = d.metrics, &stop] {
        repl::RunUplink(client, *st, *eng, *m, stop);
      });
  blob_uplink_ =
      std::make_unique<BackgroundTask>([&client, blobs = blobs_.get(), m = d.metrics, &stop] {
        repl::RunBlobPasses(client, blobs, *m, stop);
      });
  downlink_ = std::make_unique<BackgroundTask>(
      [&client, st = &d.link->store(), eng = engine_.get(), m = d.metrics, &stop] {
        repl::RunDownlink(client, *st, *eng, *m, stop);
      });
}

// The stores outlive this object and their observers refer to the link's client, so they are
// cleared here; otherwise a later append or stored blob would notify a destroyed client. The three
// tasks are joined afterwards, when the members are destroyed.
ChildLinks::~ChildLinks() {
  store_.SetAppendObserver(nullptr);
  blob_store_.SetStoredObserver(nullptr);
}

// Each member is built from the one before it, so the declarations must keep the order engine_,
// pruner_, task_. Destruction then runs backwards and joins the thread before the pruner and its
// engine adapter go.
RetentionTask::RetentionTask(store::Store& st, engine::Engine& e, const config::Config& cfg,
                             metrics::Metrics& m, const TimeSource& time, const StopSignal& stop)
    : engine_(RetentionEngineOf(e)),
      pruner_(std::make_unique<retention::Pruner>(RetentionStoreOf(st), *engine_, cfg.retention, m,
                                                  cfg.ulid, time)),
      task_(std::make_unique<BackgroundTask>([p = pruner_.get(), &stop] { p->Run(stop); })) {}

// Follows the same rule as RetentionTask: engine_, sweeper_, task_ in that order of declaration,
// so that the thread is joined before the sweeper it runs is destroyed.
BlobSweep::BlobSweep(blobstore::Store& blobs, engine::Engine& e, const config::Config& cfg,
                     metrics::Metrics& m, const TimeSource& time, const StopSignal& stop)
    : engine_(SweeperEngineOf(e)),
      sweeper_(blobgc::NewSweeper(blobs, *engine_, cfg.blob_gc, m, cfg.ulid, time)),
      task_(std::make_unique<BackgroundTask>([s = sweeper_.get(), &stop] { s->Run(stop); })) {}

// A failed scan ends the reseeding before anything is delivered or counted.
Status ReseedRetained(store::Store& st, const engine::LocalDeliver& deliver, metrics::Metrics& m) {
  auto values = st.KVScan("");
  if (!values.ok()) return Wrap(std::move(values).error(), "reseed retained set");
  // A value that does not reach the retained set is logged by the delivery; the rest go on.
  for (const store::KVEntry& v : *values) (void)deliver(v.topic, v.payload, true);
  // Counts the values scanned, not those delivered: with five values of which one fails, the count
  // is still 5.
  m.SetReseedCount(static_cast<int64_t>(values->size()));
  return OkStatus();
}

}  // namespace nerra::node
