// The authorization plan of an edit: every position its records touch, each with the version key
// that names it in a refusal, and the check that the person may configure (or, where that is
// enough, operate) each of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "edit/envelope.h"
#include "edit/snapshot.h"
#include "uns/entry.h"
#include "uns/ports.h"

namespace nerra::edit {

struct Touched {
  std::string path;
  std::string key;
  bool operate = false;  // the class "operate" suffices here
};

// The positions of the records, keyed by the entity retained at each topic or the record's own
// identity, else `fallback`.
Result<std::vector<Touched>> TouchedByRecords(const std::vector<uns::StateRecord>& records,
                                              Snapshot& snap, const std::string& fallback);

// The plan of an intent and its composed records.
Result<std::vector<Touched>> PlanFor(const uns::Entry* actor,
                                     const std::vector<uns::StateRecord>& records, Snapshot& snap,
                                     const Intent& intent);

// The key of the first item the actor may not touch; nullopt when every item passes.
std::optional<std::string> AuthorizeTouched(const uns::Scope* scope, const uns::Entry* actor,
                                            const std::vector<Touched>& plan);

// The annotation source naming a person: "service/<name>" for a user name
// "service-account-<name>", else "user/<ulid>"; empty without an actor.
std::string AnnotationSource(const uns::Entry* actor);

// Whether "operate" suffices for an annotation intent: the actor creates, updates or deletes an
// annotation of their own source.
bool AnnotationOperable(const uns::Entry* actor, const Intent& intent);

// The string member "id" of a payload, or empty.
std::string RecordID(std::string_view payload);

}  // namespace nerra::edit
