// JSON encodings of entries and ancestries.
#include "json/json.h"
#include "uns/elements.h"
#include "uns/entry.h"

namespace nerra::uns {
namespace {

// Keeps the order of the list; an empty one would still write its key with an empty array, so
// Entry::ToJSON tests for that first.
void StringList(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  w.Key(key).BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

}  // namespace

std::string Entry::ToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // These three are written without a test for empty. An unlisted kind goes out as the word it was
  // read with.
  w.Member("ulid", ulid).Member("pubkey", pubkey).Member("kind", KindName());
  if (!name.empty()) w.Member("name", name);
  if (!element.empty()) w.Member("element", element);
  if (!grants.empty()) StringList(w, "grants", grants);
  if (!groups.empty()) StringList(w, "groups", groups);
  if (!status.empty()) w.Member("status", status);
  w.EndObject();
  return out;
}

std::string Ancestry::ToJSON() const {
  std::string out;
  json::Writer w(out);
  w.BeginArray();
  // A level with an unknown element keeps its "element" member, with empty text.
  for (const Ancestor& a : levels) {
    w.BeginObject().Member("element", a.element).Member("name", a.name).EndObject();
  }
  w.EndArray();
  return out;
}

}  // namespace nerra::uns
