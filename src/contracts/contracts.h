// The contracts bundle: JSON Schema rules, made by a generator outside the node, that say which
// record class every contract has and which payloads it accepts. Loaded once at start; the Table
// is read-only afterwards, so any thread may look up and validate at once without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.h"
#include "jsonschema/jsonschema.h"
#include "uns/topic.h"

namespace nerra::contracts {

// Where start-up looks for a bundle when `contracts.bundle` is not set.
inline constexpr std::string_view kDefaultBundlePath = "/etc/nerra/contracts-bundle.json";

// The file start-up loads: `configured` when set, else `default_path` when that file exists,
// else "" (no bundle: the built-in payload rules stay in force).
std::string PickBundlePath(std::string_view configured,
                           std::string_view default_path = kDefaultBundlePath);

// One contract's rule.
struct Rule {
  uns::Class Class = uns::ClassUnknown;
  bool Tombstone = false;  // an empty payload is admissible
  jsonschema::Schema schema;

  // OK when `payload` is exactly one JSON value that satisfies the schema. Otherwise
  // "payload is not valid JSON: %w" or "schema: %w" with the validator's report. Called for
  // non-empty payloads.
  Status Validate(std::string_view payload) const;
};

struct BundleInfo {
  std::string version;
  std::string digest;
  int64_t contracts = 0;
};

class Table {
 public:
  // The contract's rule, or nullptr when the bundle does not list it.
  const Rule* Lookup(std::string_view contract) const;
  // Version, content digest and number of rules.
  BundleInfo Info() const;

  const std::string& version() const { return version_; }
  // Lower-case hex SHA-256 of the canonical bundle content.
  const std::string& digest() const { return digest_; }
  const std::unordered_map<std::string, Rule>& rules() const { return rules_; }

  // The admission rule of a contract the bundle governs (every contract but the built-in-only
  // ones): unlisted contracts are refused, an empty payload needs `Tombstone`, any other payload
  // must pass the schema.
  Status Admit(std::string_view contract, std::string_view payload) const;

 private:
  friend Result<std::shared_ptr<const Table>> LoadText(std::string_view text, std::string_view path,
                                                       std::string_view pinned);
  std::unordered_map<std::string, Rule> rules_;
  std::string version_;
  std::string digest_;
};

// Reads and checks the bundle at `path`. `pinned` is the expected content digest ("" for none).
// Every failure is an error with a fixed message; no partial table is ever returned.
Result<std::shared_ptr<const Table>> Load(std::string_view path, std::string_view pinned);
// The checks of Load on a bundle text already read; `path` only names the bundle in messages.
Result<std::shared_ptr<const Table>> LoadText(std::string_view text, std::string_view path,
                                              std::string_view pinned);

// The content digest of a bundle text (what Load compares with `digest` and the pinned value).
Result<std::string> ComputeDigest(std::string_view bundle_json);

}  // namespace nerra::contracts
