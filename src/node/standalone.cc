/*
 * Takes a node through the standalone switch at start and adjusts its configuration to match.
 * PrepareStandalone checks the configuration against the stored state, then resumes that state or
 * has FirstState collect a new one from the store and the registry. The state is saved as pending
 * before Retire revokes or deletes anything, and saved again as done afterwards, so an interrupted
 * start finds the work still owed. The configuration is changed last, once the retirement has
 * succeeded.
 */
#include "node/standalone.h"

#include <array>

#include "store/documents.h"
#include "uns/elements.h"

namespace nerra::node {
namespace {

constexpr std::string_view kTokenContract = "_PersonalAccessToken";
// Entries asked for per page. FirstState follows the page tokens, so a larger set is still read to
// its end.
constexpr int64_t kTokenPageSize = 1000;

class StoreAdapter final : public StandaloneStore {
 public:
  explicit StoreAdapter(store::Store& st) : st_(st), docs_(st) {}
  Result<std::optional<store::StandaloneState>> StandaloneGet() const override {
    return docs_.StandaloneGet();
  }
  Status StandalonePut(const store::StandaloneState& state) override {
    return docs_.StandalonePut(state);
  }
  uint64_t NextCommandOffset() const override { return st_.NextOffset("commands"); }
  std::optional<std::string> AncestryGet() const override { return docs_.AncestryGet(); }
  Result<store::KVPage> TokenPage(std::string_view page_token) const override {
    return st_.KVScanPage("", page_token, kTokenPageSize, {std::string(kTokenContract)});
  }
  std::vector<store::CursorInfo> Cursors() const override { return st_.Cursors(); }
  Status CursorDelete(std::string_view name, std::string_view stream) override {
    return st_.CursorDelete(name, stream);
  }

 private:
  store::Store& st_;
  store::Documents docs_;
};

// The node's own replication cursors towards a parent, under their current and older names. A
// parent's cursors for its children ("downlink:" and a ULID) are not among them.
bool IsParentCursor(std::string_view name) {
  // The colon belongs to each prefix: "downlink:" with a ULID does not match "down:", because its
  // fifth character is "l". The bare name "downlink" is caught by the whole-name test below.
  for (std::string_view prefix : {"up:", "down:", "down-def:"}) {
    if (name.starts_with(prefix)) return true;
  }
  return name == "uplink" || name == "downlink" || name == "downlink-def";
}

// The state of a first standalone start.
Result<store::StandaloneState> FirstState(const StandaloneStore& st, const StandaloneRegistry& reg,
                                          int64_t now_unix_nanos) {
  store::StandaloneState s;
  // Rounds down to whole seconds and adds one, so the value lies after the moment of the switch:
  // 1000.4 seconds gives 1001, and exactly 1000 gives 1001 too.
  s.since = now_unix_nanos / 1'000'000'000 + 1;
  s.commands_before = st.NextCommandOffset();
  s.pending = true;
  if (std::optional<std::string> doc = st.AncestryGet()) {
    auto ancestry = uns::ParseAncestry(*doc);
    // Nothing has been saved or revoked at this point, so failing here leaves the node as it was.
    if (!ancestry.ok()) {
      return Error::Wrapping(
          "cannot preserve operator scope from corrupt ancestry: " + ancestry.error().message(),
          ancestry.error());
    }
    for (const uns::Ancestor& a : ancestry->levels) {
      if (!a.element.empty()) s.former_ancestors.push_back(a.element);
    }
  }
  std::string token;
  do {
    NERRA_ASSIGN_OR_RETURN(store::KVPage page, st.TokenPage(token));
    // Keyed by path, so a path that turns up in several entries is recorded once.
    for (const store::KVEntry& e : page.entries) s.pats[e.path] = true;
    token = std::move(page.next_token);
  } while (!token.empty());
  for (const StandaloneRegistry::Enrolled& e : reg.List()) {
    if (e.kind != uns::EntryKind::kLocal) s.identities.push_back(e.ulid);
  }
  return s;
}

// The revocations and cursor deletions of the switch; repeated by a start after an interruption.
Status Retire(StandaloneStore& st, StandaloneRegistry& reg, store::StandaloneState& s) {
  // An error returns while the stored state is still pending, so the next start goes through the
  // whole list again.
  for (const std::string& ulid : s.identities) {
    // An identity revoked by an interrupted start answers "not enrolled": passed over.
    if (auto revoked = reg.Revoke(ulid); !revoked.ok()) return std::move(revoked).error();
  }
  for (const store::CursorInfo& c : st.Cursors()) {
    if (IsParentCursor(c.name)) NERRA_RETURN_IF_ERROR(st.CursorDelete(c.name, c.stream));
  }
  s.pending = false;
  return st.StandalonePut(s);
}

}  // namespace

std::unique_ptr<StandaloneStore> StandaloneStoreOf(store::Store& st) {
  return std::make_unique<StoreAdapter>(st);
}

Status PrepareStandalone(config::Config& cfg, StandaloneStore& st, StandaloneRegistry& reg,
                         const TimeSource& time) {
  NERRA_ASSIGN_OR_RETURN(std::optional<store::StandaloneState> stored, st.StandaloneGet());
  const bool detached = cfg.standalone && !cfg.parent.has_value();
  // Tested before the plain "not standalone" exit below. Otherwise removing the flag after a
  // switch would pass as an ordinary start.
  if (stored.has_value() && !detached) {
    return Error::New("standalone trust was retired: automatic fleet rejoin is refused");
  }
  if (!cfg.standalone) return OkStatus();
  if (cfg.parent.has_value()) return Error::New("standalone cannot have a parent");

  store::StandaloneState s;
  if (stored.has_value()) {
    s = std::move(*stored);
  } else {
    NERRA_ASSIGN_OR_RETURN(s, FirstState(st, reg, UnixNanos(time.SystemNow())));
    NERRA_RETURN_IF_ERROR(st.StandalonePut(s));
  }
  // Zero is taken as not yet recorded and is filled in and saved before any retirement; a value
  // above zero is kept from start to start.
  if (s.commands_before == 0) {
    s.commands_before = st.NextCommandOffset();
    NERRA_RETURN_IF_ERROR(st.StandalonePut(s));
  }
  if (s.pending) NERRA_RETURN_IF_ERROR(Retire(st, reg, s));

  cfg.standalone_since = s.since;
  cfg.retired_pats.clear();
  // The path alone decides; the flag stored beside it is not read.
  for (const auto& [path, retired] : s.pats) cfg.retired_pats.insert(path);
  cfg.api.token.clear();
  return OkStatus();
}

}  // namespace nerra::node
