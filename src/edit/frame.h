// One edit's state as the frame's steps pass it along. Internal to the edit package.
#pragma once

#include <memory>
#include <string>

#include "edit/edit.h"
#include "edit/envelope.h"
#include "edit/snapshot.h"
#include "uns/entry.h"

namespace nerra::edit {

struct EditExec::Edit {
  const uns::Entry* actor = nullptr;
  std::string operation_id;
  Digest digest{};
  Versions versions;
  Intent intent;
  std::unique_ptr<Snapshot> snap;
};

}  // namespace nerra::edit
