// Fuzzes the contracts bundle loader. The input is a bundle text, optionally followed by a zero
// byte and a payload (a zero byte ends the bundle: JSON holds none outside a string, and none
// unescaped inside one). What must hold:
//   - the content digest depends on the content only: the canonical form of the bundle has the
//     same digest;
//   - a bundle that loads carries that digest, and loads again when the digest is pinned;
//   - every rule judges the payload: Admit refuses an empty payload unless the rule keeps
//     tombstones, and otherwise agrees with the rule's schema on the parsed payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/check.h"
#include "contracts/contracts.h"
#include "json/json.h"

using nerra::fuzz::Check;
using namespace nerra::contracts;

namespace {

constexpr size_t kMaxRulesJudged = 8;

void CheckRule(const Table& table, const std::string& name, const Rule& rule,
               std::string_view payload) {
  nerra::Status admitted = table.Admit(name, payload);
  if (payload.empty()) {
    Check(admitted.ok() == rule.Tombstone, "an empty payload passes only a tombstone rule");
    return;
  }
  nerra::Status validated = rule.Validate(payload);
  Check(admitted.ok() == validated.ok(), "Admit is the rule's Validate for a payload");
  auto parsed = nerra::jsonschema::Parse(payload, {.allow_invalid_utf8 = true});
  const bool valid = parsed.ok() && rule.schema.IsValid(*parsed);
  Check(validated.ok() == valid, "Validate is the schema's verdict on the parsed payload");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t zero = input.find('\0');
  const std::string_view bundle = input.substr(0, zero);
  const std::string_view payload =
      zero == std::string_view::npos ? std::string_view() : input.substr(zero + 1);

  auto digest = ComputeDigest(bundle);
  if (digest.ok()) {
    auto canonical = nerra::json::Canonical(bundle);
    Check(canonical.ok(), "a bundle with a digest has a canonical form");
    auto again = ComputeDigest(*canonical);
    Check(again.ok() && *again == *digest, "the canonical form has the same digest");
  }

  auto table = LoadText(bundle, "fuzz.json", "");
  if (!table.ok()) return 0;
  const Table& t = **table;
  Check(digest.ok() && t.digest() == *digest, "a loaded bundle carries its content digest");
  Check(t.Info().contracts == static_cast<int64_t>(t.rules().size()), "Info counts the rules");
  Check(LoadText(bundle, "fuzz.json", *digest).ok(), "a bundle loads with its digest pinned");

  size_t judged = 0;
  for (const auto& [name, rule] : t.rules()) {
    Check(t.Lookup(name) == &rule, "Lookup finds every rule");
    if (judged++ < kMaxRulesJudged) CheckRule(t, name, rule, payload);
  }
  if (t.Lookup("_Unlisted") == nullptr) {
    Check(!t.Admit("_Unlisted", payload).ok(), "an unlisted contract is refused");
  }
  return 0;
}
