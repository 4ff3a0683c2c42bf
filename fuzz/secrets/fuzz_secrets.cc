// Fuzzes what the secret routes and the secret store read from outside: the sealed envelope, the
// stored record and the page token. The first input byte picks what the rest is:
//   0 envelope  an envelope's JSON: what reads writes back as itself, and a valid envelope's
//               ciphertext is the one standard base64 text of 48 to 65536 bytes (line breaks
//               aside).
//   1 record    a stored record's JSON: what reads writes back as itself; an owner and a name
//               pass the identity rules exactly when a plain reading of the rules says so.
//   2 page      a page size byte, an owner byte and a page token, listed from a store that
//               holds a few secrets of neighbouring owners: a token is refused exactly when it
//               does not decode to a key of the owner's range; the rows are the owner's names
//               after the token's key, in order; a next token resumes after the last row.
#include <algorithm>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "common/check.h"
#include "json/json.h"
#include "secrets/secrets.h"
#include "secretstore/secretstore.h"
#include "testing/temp_dir.h"

using nerra::fuzz::Check;
using namespace nerra;
using namespace nerra::secretstore;

namespace {

// ---- 0: envelopes

std::string WriteEnvelope(const secrets::Envelope& e) {
  std::string out;
  json::Writer w(out);
  e.WriteJSON(w);
  return out;
}

void FuzzEnvelope(std::string_view text) {
  auto v = json::Parse(text);
  if (!v.ok()) return;
  auto e = secrets::EnvelopeFromJSON(*v);
  if (!e.ok()) return;
  auto back_json = json::Parse(WriteEnvelope(*e));
  Check(back_json.ok(), "a written envelope is JSON");
  auto back = secrets::EnvelopeFromJSON(*back_json);
  Check(back.ok() && *back == *e, "an envelope reads back as itself");
  if (!e->Validate().ok()) return;
  Check(e->version == secrets::kEnvelopeVersion && e->algorithm == secrets::kAlgorithm &&
            !e->key_id.empty(),
        "a valid envelope has the version, the algorithm and a key id");
  auto raw = Base64DecodeStrict(e->ciphertext);
  Check(raw.ok(), "a valid envelope's ciphertext decodes");
  Check(raw->size() >= secrets::kMinCiphertextBytes && raw->size() <= secrets::kMaxCiphertextBytes,
        "a valid envelope's ciphertext has a box's size");
  std::string plain = e->ciphertext;
  std::erase_if(plain, [](char c) { return c == '\r' || c == '\n'; });
  Check(Base64Encode(*raw) == plain, "a valid ciphertext is the one encoding of its bytes");
}

// ---- 1: stored records and the identity rules

bool PlainSegment(std::string_view seg) {
  if (seg.empty() || seg == "." || seg == "..") return false;
  return std::all_of(seg.begin(), seg.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

bool PlainIdentity(std::string_view owner, std::string_view name) {
  if (owner.size() > kMaxOwnerBytes || !PlainSegment(owner)) return false;
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    if (!PlainSegment(name.substr(start, slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

void FuzzRecord(std::string_view text) {
  auto r = RecordFromJSON(text);
  if (!r.ok()) return;
  const std::string written = r->ToJSON();
  auto back = RecordFromJSON(written);
  Check(back.ok(), "a written record reads");
  Check(*back == *r, "a record reads back as itself");
  Check(back->ToJSON() == written, "a record's written form is stable");
  const Metadata m = r->ToMetadata();
  Check(m.owner == r->owner && m.name == r->name && m.revision == r->revision &&
            m.key_id == r->envelope.key_id && m.expires_at == r->expires_at,
        "a listing row is the record less its ciphertext");

  const Status id = ValidateIdentity(r->owner, r->name);
  Check(id.ok() == PlainIdentity(r->owner, r->name), "the identity rules");
  if (!id.ok()) Check(Is(id.error(), ErrInvalidSecretRecord), "an identity error is typed");
  Check(
      ValidateOwner(r->owner).ok() == (r->owner.size() <= kMaxOwnerBytes && PlainSegment(r->owner)),
      "the owner rule");
}

// ---- 2: page tokens

// Owners whose prefixes neighbour each other, and their secrets in byte order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& Planted() {
  static const auto* planted = new std::vector<std::pair<std::string, std::vector<std::string>>>{
      {"alic", {"x"}},   {"alice", {"-", "a", "a/b", "a/b.c", "a_", "b/c/d", "z"}},
      {"alice-", {"q"}}, {"alicea", {"a"}},
      {"bob", {"only"}}, {"empty", {}},
  };
  return *planted;
}

struct Fixture {
  test::TempDir dir{"fuzz-secrets"};
  std::unique_ptr<Store> store;
  Fixture() {
    auto s = Store::Open(dir.str() + "/db");
    Check(s.ok(), "the secret store opens");
    store = std::move(*s);
    const secrets::Envelope env{1, std::string(secrets::kAlgorithm), "k1",
                                Base64Encode(std::string(48, 'x'))};
    for (const auto& [owner, names] : Planted()) {
      for (const std::string& name : names) {
        Check(store->Put(owner, name, env, std::nullopt, std::nullopt, Timestamp{1, 0}).ok(),
              "a secret is stored");
      }
    }
  }
};

// Made once; closed and removed at exit.
Fixture& F() {
  static Fixture f;
  return f;
}

std::string Key(std::string_view owner, std::string_view name) {
  std::string k = "s";
  k += '\0';
  k += owner;
  k += '\0';
  k += name;
  return k;
}

void FuzzPage(std::string_view input) {
  if (input.size() < 2) return;
  const int64_t size = static_cast<uint8_t>(input[0]) % 9;  // 0 is refused
  const auto& planted = Planted();
  const auto& [owner, names] = planted[static_cast<uint8_t>(input[1]) % planted.size()];
  const std::string_view token = input.substr(2);

  auto page = F().store->ListPage(owner, token, size);
  if (size == 0) {
    Check(!page.ok(), "a page size of 0 is refused");
    return;
  }
  // The reading of the token: empty, or a key of the owner's range.
  std::string after;
  bool valid = true;
  if (!token.empty()) {
    auto raw = Base64RawURLDecode(token);
    const std::string lower = Key(owner, "");
    valid = raw.ok() && *raw >= lower && *raw < lower + '\xFF';
    if (valid) after = *raw;
  }
  if (!valid) {
    Check(!page.ok() && Is(page.error(), ErrInvalidSecretPageToken),
          "a token outside the owner's range is refused");
    return;
  }
  Check(page.ok(), "a token of the owner's range is read");
  std::vector<std::string> want;
  for (const std::string& name : names) {
    if (token.empty() || Key(owner, name) > after) want.push_back(name);
  }
  const size_t n = std::min(want.size(), static_cast<size_t>(size));
  Check(page->rows.size() == n, "a page holds the rows after its token, up to its size");
  for (size_t i = 0; i < n; ++i) {
    Check(page->rows[i].owner == owner && page->rows[i].name == want[i],
          "a page lists the owner's names in order");
  }
  Check(page->next.empty() == (n == want.size()), "a next token exactly when rows remain");
  if (page->next.empty()) return;
  Check(page->next == Base64URLEncode(Key(owner, want[n - 1])), "the next token is the last key");
  auto rest = F().store->ListPage(owner, page->next, static_cast<int64_t>(names.size()) + 1);
  Check(rest.ok() && rest->next.empty() && rest->rows.size() == want.size() - n,
        "the next token resumes after the last row");
  for (size_t i = 0; i < rest->rows.size(); ++i) {
    Check(rest->rows[i].name == want[n + i], "the next page goes on in order");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)F();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      FuzzEnvelope(rest);
      break;
    case 1:
      FuzzRecord(rest);
      break;
    default:
      FuzzPage(rest);
  }
  return 0;
}
