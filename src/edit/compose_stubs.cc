/*
 * Answers each composer with a fixed 422 refusal and gives the helpers constant results, without
 * reading an argument. ComposePlacement, ComposeResource and ResourceTopic are defined with the
 * same signatures in compose_placement.cc and compose_resource.cc, so a program can link either
 * these definitions or those, but not both, without breaking the one-definition rule.
 */
#include "edit/compose.h"
namespace nerra::edit {
Answer ComposeModel(ComposeInput&) { return Refuse(422, "unknown edit intent \"model\""); }
Answer ComposePlacement(ComposeInput&) { return Refuse(422, "unknown edit intent"); }
Answer ComposeBinding(ComposeInput&) { return Refuse(422, "unknown edit intent"); }
Answer ComposeResource(ComposeInput&) { return Refuse(422, "unknown edit intent"); }
Answer ComposeAnnotation(ComposeInput&) { return Refuse(422, "unknown edit intent"); }
Answer ComposeAlarm(ComposeInput&) { return Refuse(422, "unknown edit intent"); }
Answer ComposeNotificationConfig(ComposeInput&) { return Refuse(422, "unknown edit intent"); }
bool CompatibleDataTypes(std::string_view, std::string_view) { return false; }
std::string DeriveAnnotationID(std::string_view, std::string_view, std::vector<std::string>,
                               double) {
  return "";
}
std::string ResourceTopic(std::string_view, std::string_view) { return ""; }
std::string AlarmConfigTopic(std::string_view) { return ""; }
bool AlarmChangeConfined(std::string_view, std::string_view, std::string_view) { return true; }
}  // namespace nerra::edit
