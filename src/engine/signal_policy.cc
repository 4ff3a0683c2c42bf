/*
 * Decides which metric records stay on the node that holds them. The decision lies in the signal
 * bound to the metric, so it takes two steps: DecidingValue names the last value to look up for a
 * record, and LocalOnly reads the payload found there. The policy object has no state and is
 * shared by all callers.
 */
#include "engine/signal_policy.h"

#include <boost/json.hpp>

#include "base/text.h"
#include "uns/paths.h"
#include "uns/topic.h"

namespace nerra::engine {
namespace {

namespace bj = boost::json;

// The signal's "replication_policy": nullopt when the payload names none (or is the literal
// null), "" when it is null. Strings with invalid UTF-8 read as U+FFFD, as the payload rules that
// admitted the signal read them.
Result<std::optional<std::string>> ReplicationPolicy(std::string_view payload) {
  boost::system::error_code ec;
  bj::value v = bj::parse(bj::string_view(payload.data(), payload.size()), ec);
  // The first parse serves only to recognise a bare null, which counts as naming no policy. Its
  // errors are passed over, because invalid UTF-8 fails here and may still parse once replaced.
  if (!ec && v.is_null()) return std::optional<std::string>();
  const std::string text = uns::ReplaceInvalidUTF8(payload);
  ec.clear();
  v = bj::parse(bj::string_view(text.data(), text.size()), ec);
  if (ec) return Errorf("decode signal payload: {}", ec.message());
  if (!v.is_object()) return Errorf("decode signal payload: not a JSON object");
  const bj::object& o = v.as_object();
  auto it = o.find("replication_policy");
  if (it == o.end()) return std::optional<std::string>();
  // A null member becomes "", which LocalOnly answers with an error; a missing member becomes
  // nullopt, which means not local-only.
  if (it->value().is_null()) return std::optional<std::string>(std::string());
  if (!it->value().is_string()) {
    return Errorf("decode signal payload: field {} is not a string", Quote("replication_policy"));
  }
  const auto& s = it->value().get_string();
  return std::optional<std::string>(std::string(s.data(), s.size()));
}

class SignalPolicy final : public store::LocalOnlyPolicy {
 public:
  std::optional<store::LastValueKey> DecidingValue(const store::Record& r) const override {
    auto parsed = uns::Parse(r.topic);
    // Records that are not metrics, or whose topic does not parse, have no deciding value.
    if (!parsed.ok() || !uns::IsMetric(parsed->contract)) return std::nullopt;
    return store::LastValueKey{std::string(parsed->path), std::string(parsed->node_id),
                               uns::SignalTopicForMetric(parsed->node_id, parsed->path)};
  }

  Result<bool> LocalOnly(std::optional<std::string_view> payload) const override {
    // A metric without a stored signal is not held back.
    if (!payload.has_value()) return false;
    NERRA_ASSIGN_OR_RETURN(std::optional<std::string> policy, ReplicationPolicy(*payload));
    if (!policy.has_value()) return false;
    if (*policy == "source_local_only") return true;
    if (*policy == "replicate_to_parents") return false;
    return Errorf("invalid signal replication_policy {}", Quote(*policy));
  }
};

}  // namespace

const store::LocalOnlyPolicy& SignalLocalOnlyPolicy() {
  // Built on the first call, which C++ makes thread-safe, and valid until the program ends, so
  // callers may keep the reference.
  static const SignalPolicy policy;
  return policy;
}

}  // namespace nerra::engine
