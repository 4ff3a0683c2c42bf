// The alarm, alarm acknowledgement and notification configuration intents: each writes the
// node's whole alarm notification document as the caller sends it.
#include <fmt/format.h>

#include <boost/json/value.hpp>

#include "base/text.h"
#include "edit/compose.h"
#include "json/json.h"

namespace nerra::edit {
namespace {

// An id the snapshot does carry must equal this text; one that reads as empty is let through.
constexpr std::string_view kConfigID = "alarm-notification-config";

// The snapshot is decoded only to check it. The record carries the caller's text unchanged, so
// members not looked at here are stored just as sent. `type` serves only as the prefix of the
// refusal texts.
Answer AlarmConfigRecord(std::string_view type, const std::string& snapshot,
                         std::string_view node_id) {
  const std::string t(type);
  if (snapshot.empty()) return Refuse(422, t + ": snapshot is required");
  auto doc = json::DecodeRawObject(snapshot);
  if (!doc.ok()) return Refuse(422, t + ": snapshot is unreadable: " + doc.error().message());
  auto id = json::MemberString(*doc, "id");
  if (!id.ok()) return Refuse(422, t + ": snapshot is unreadable: " + id.error().message());
  auto target = json::MemberString(*doc, "target_node_id");
  if (!target.ok()) return Refuse(422, t + ": snapshot is unreadable: " + target.error().message());
  if (!id->empty() && *id != kConfigID) {
    return Refuse(422, fmt::format("{}: snapshot id must be {}, got {}", t, kConfigID, Quote(*id)));
  }
  if (target->empty()) return Refuse(422, t + ": snapshot target_node_id is required");
  // The topic below is built from `node_id`, so without this test a document naming one node could
  // be stored under the topic of another.
  if (*target != node_id) {
    return Refuse(422, fmt::format("{}: snapshot target_node_id {} must equal local node {}", t,
                                   Quote(*target), Quote(node_id)));
  }
  return Success("upserted 1", {uns::StateRecord{AlarmConfigTopic(node_id), snapshot}});
}

// The document without the sections of one signal (and without its id and target).
void StripSections(boost::json::value& v, std::string_view signal) {
  if (v.is_object()) {
    auto& obj = v.get_object();
    // A member keyed by the signal goes whatever its value is and at any depth. It goes before the
    // loop, so the walk does not descend into it.
    obj.erase(signal);
    for (auto& member : obj) StripSections(member.value(), signal);
  } else if (v.is_array()) {
    auto& arr = v.get_array();
    // The loop header has no increment because `erase` already yields the next element. With
    // signal "a", [{"signal_id":"a"},{"signal_id":"b"}] keeps just the second object.
    for (auto it = arr.begin(); it != arr.end();) {
      const auto* id = it->is_object() ? it->get_object().if_contains("signal_id") : nullptr;
      if (id != nullptr && id->is_string() && id->get_string() == signal) {
        it = arr.erase(it);
      } else {
        StripSections(*it, signal);
        ++it;
      }
    }
  }
}

// Yields what a document says about everything except the signal, as text that can be compared. An
// empty document counts as {}, and nullopt means the text could not be parsed or put in canonical
// form.
std::optional<std::string> Outside(std::string_view doc, std::string_view signal) {
  auto v = json::Parse(doc.empty() ? "{}" : doc);
  if (!v.ok()) return std::nullopt;
  // These two go at the top level only; a nested "id" stays and counts in the comparison.
  if (v->is_object()) {
    v->get_object().erase("id");
    v->get_object().erase("target_node_id");
  }
  StripSections(*v, signal);
  auto canonical = json::Canonical(json::Serialize(*v));
  if (!canonical.ok()) return std::nullopt;
  return *canonical;
}

}  // namespace

std::string AlarmConfigTopic(std::string_view node_id) {
  return TopicFor("_AlarmNotificationConfig", node_id,
                  "_nerra/alarm-notification-config/alarm-notification-config");
}

// An unreadable document on either side gives false, so a failure is never taken for a confined
// change. For signal "s1", going from an empty document to {"id":"x","s1":{}} is confined, since
// both sides reduce to {}; adding a member "s2" as well is not.
bool AlarmChangeConfined(std::string_view current, std::string_view next,
                         std::string_view signal_id) {
  auto before = Outside(current, signal_id);
  auto after = Outside(next, signal_id);
  return before.has_value() && after.has_value() && *before == *after;
}

// The action is only checked against the set its type allows and does not shape the record. A
// delete too writes the snapshot, which must already be the document as it should stand
// afterwards.
Answer ComposeAlarm(ComposeInput& in) {
  const Intent& it = in.intent;
  if (it.type == "alarm" && it.action != "create" && it.action != "update" &&
      it.action != "delete") {
    return Refuse(422, fmt::format("alarm: action must be create, update or delete, got {}",
                                   Quote(it.action)));
  }
  if (it.type == "alarm_acknowledgement" && it.action != "acknowledge" && it.action != "silence" &&
      it.action != "unsilence") {
    return Refuse(422, fmt::format("alarm_acknowledgement: action must be acknowledge, silence "
                                   "or unsilence, got {}",
                                   Quote(it.action)));
  }
  if (it.entity.kind != kKindSignal || it.entity.id.empty()) {
    return Refuse(422, "alarm: entity must name the signal the alarm is about");
  }
  return AlarmConfigRecord(it.type, it.snapshot, in.snap.node_id());
}

// Kind and id must both be empty. The node is checked through the snapshot's own target in
// AlarmConfigRecord, as for the alarm intents.
Answer ComposeNotificationConfig(ComposeInput& in) {
  const Intent& it = in.intent;
  if (it.action != "apply") {
    return Refuse(
        422, fmt::format("notification_config: action must be apply, got {}", Quote(it.action)));
  }
  if (!it.entity.kind.empty() || !it.entity.id.empty()) {
    return Refuse(422,
                  "notification_config: a whole-node apply names no entity; the snapshot's "
                  "target_node_id says which node");
  }
  return AlarmConfigRecord("notification_config", it.snapshot, in.snap.node_id());
}

}  // namespace nerra::edit
