/*
 * Maps actor kinds to their stored words and back through one table; a word outside it stays with
 * the actor, so "Human" set as a kind reads back as "Human".
 */
#include "base/actor.h"

#include <array>
#include <utility>

namespace nerra {
namespace {

constexpr std::array<std::pair<ActorKind, std::string_view>, 5> kNames = {{
    {ActorKind::kNode, "node"},
    {ActorKind::kHuman, "human"},
    {ActorKind::kService, "service"},
    {ActorKind::kSystem, "system"},
    {ActorKind::kAnonymous, "anonymous"},
}};

}  // namespace

std::string_view ActorKindName(ActorKind kind) {
  for (const auto& [k, name] : kNames) {
    if (k == kind) return name;
  }
  return "";
}

ActorKind ParseActorKind(std::string_view word) {
  if (word.empty()) return ActorKind::kNone;
  for (const auto& [k, name] : kNames) {
    if (name == word) return k;
  }
  return ActorKind::kUnlisted;
}

bool IsListedActorKind(ActorKind kind) {
  return kind != ActorKind::kNone && kind != ActorKind::kUnlisted;
}

std::string_view Actor::KindName() const {
  // For an unlisted kind the view points into this actor's own string, so it must not outlive the
  // actor or a later SetKind.
  return kind == ActorKind::kUnlisted ? std::string_view(unlisted_kind) : ActorKindName(kind);
}

void Actor::SetKind(std::string_view word) {
  kind = ParseActorKind(word);
  if (kind == ActorKind::kUnlisted) {
    unlisted_kind = std::string(word);
  } else {
    // A word left from an earlier call would make the defaulted comparison tell apart actors of
    // equal kind.
    unlisted_kind.clear();
  }
}

}  // namespace nerra
