// The annotation intent: one `_Annotation` event (create, update or delete) whose id, on create,
// is derived from its content.
#include <fmt/format.h>

#include <algorithm>

#include "base/crypto.h"
#include "base/text.h"
#include "edit/compose.h"
#include "json/json.h"

namespace nerra::edit {
namespace {

// 16 bytes written as a ULID's text: 26 characters of Crockford's base32, the 128 bits read as
// 130 with two leading zero bits.
std::string ULIDText(const uint8_t* bytes) {
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // The first byte ends up most significant, so the texts sort in the same order as the bytes.
  unsigned __int128 v = 0;
  for (int i = 0; i < 16; ++i) v = v << 8 | bytes[i];
  std::string out(26, '0');
  // Digits are filled from the right, five bits each. If the last byte is 0x21 and the rest are
  // zero, the text ends in "11": 33 & 31 is 1, and 33 >> 5 leaves 1.
  for (int i = 25; i >= 0; --i) {
    out[static_cast<size_t>(i)] = kAlphabet[static_cast<unsigned>(v & 0x1F)];
    v >>= 5;
  }
  return out;
}

}  // namespace

// Equal content gives an equal id, so repeating a create addresses the same topic. The signals are
// taken by value and sorted, so their order does not matter: type "t", source "s", start 1.5 and
// signals b, a hash "t|s|1.500000|a,b". The end time and the value play no part in the id.
std::string DeriveAnnotationID(std::string_view type_id, std::string_view source,
                               std::vector<std::string> signal_ids, double time_start) {
  std::sort(signal_ids.begin(), signal_ids.end());
  std::string joined;
  for (size_t i = 0; i < signal_ids.size(); ++i) joined += (i == 0 ? "" : ",") + signal_ids[i];
  const std::string text = fmt::format("{}|{}|{:.6f}|{}", type_id, source, time_start, joined);
  // ULIDText reads the first 16 of the digest's 32 bytes.
  const auto sum = Sha256Sum(text);
  return ULIDText(sum.data());
}

Answer ComposeAnnotation(ComposeInput& in) {
  const Intent& it = in.intent;
  if (it.action != "create" && it.action != "update" && it.action != "delete") {
    return Refuse(422, fmt::format("annotation: action must be create, update or delete, got {}",
                                   Quote(it.action)));
  }
  if (it.annotation_type_id.empty())
    return Refuse(422, "annotation: annotation_type_id is required");
  if (!it.time_start.has_value()) return Refuse(422, "annotation: time_start is required");
  if (it.source.empty()) return Refuse(422, "annotation: source is required");
  std::string id;
  // A create may not choose its id, while an update or delete has to name the one it means.
  if (it.action == "create") {
    if (!it.annotation_id.empty()) {
      return Refuse(409, "annotation_id_supplied_on_create: " + it.annotation_id);
    }
    id = DeriveAnnotationID(it.annotation_type_id, it.source, it.signal_ids, *it.time_start);
  } else {
    if (it.annotation_id.empty()) {
      return Refuse(422, "annotation: annotation_id is required for " + it.action);
    }
    id = it.annotation_id;
  }
  std::string value;
  // An absent value and a JSON null are treated alike: the payload then has no "value" member.
  if (!it.value.empty() && it.value != "null") {
    auto compact = json::CheckedCompact(it.value);
    if (!compact.ok()) return Refuse(422, "annotation: payload is not encodable");
    value = std::move(*compact);
  }
  std::string payload;
  json::Writer w(payload);
  // Members are written in alphabetical order by hand, so a new one belongs at its sorted place. A
  // delete is a full event with "deleted" true, not an empty payload, and the signals keep the
  // caller's order.
  w.BeginObject()
      .Member("annotation_id", id)
      .Member("annotation_type_id", it.annotation_type_id)
      .Member("deleted", it.action == "delete");
  w.Key("signal_ids").BeginArray();
  for (const std::string& s : it.signal_ids) w.String(s);
  w.EndArray();
  w.Member("source", it.source);
  if (it.time_end.has_value()) w.Member("time_end", *it.time_end);
  w.Member("time_start", *it.time_start);
  if (!value.empty()) w.Key("value").Raw(value);
  w.EndObject();
  // The topic ends in the id, so an update or delete lands on the topic its create used.
  const std::string topic = TopicFor("_Annotation", in.snap.node_id(), "_nerra/annotations/" + id);
  return Success(fmt::format("annotation {}d: {}", it.action, id),
                 {uns::StateRecord{topic, std::move(payload)}});
}

}  // namespace nerra::edit
