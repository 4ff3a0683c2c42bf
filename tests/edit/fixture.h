// A small node for edit tests: fakes of every port, one person, and helpers to seed the model
// and to send edits.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/ulid.h"
#include "edit/authz.h"
#include "edit/compose.h"
#include "edit/edit.h"
#include "uns/entry.h"
#include "uns/fakes.h"
#include "uns/topic.h"

namespace nerra::edit::testing {

// The node under test. Records under any other node id stand for those of another node.
inline const std::string kNode = "01HQNODE00000000000000000A";
inline const std::string kPerson = "01HQPERS0N0000000000000000";

// Joins prefix, contract, node and path. No separator is added after the prefix, so it has to
// bring its own.
inline std::string Topic(std::string_view contract, std::string_view path,
                         std::string_view node = kNode) {
  return std::string(uns::Prefix()) + std::string(contract) + "/" + std::string(node) + "/" +
         std::string(path);
}

// An edit payload: the envelope around `intent` with `versions` (a JSON object text).
inline std::string EditPayload(std::string_view op, std::string_view intent,
                               std::string_view versions = "{}") {
  // The arguments are pasted in as they are. That lets a test send null or a list as versions, or
  // a JSON escape inside the operation id. The other members are constant, so equal arguments give
  // an identical payload.
  return "{\"operation_id\":\"" + std::string(op) +
         "\",\"correlation_id\":\"c1\",\"expires_at\":4102444800000,\"expected_versions\":" +
         std::string(versions) + ",\"intent\":" + std::string(intent) + "}";
}

// The fakes live in the fixture and the executor works on them through pointers. A test can
// therefore change grants, records or failure switches between two edits and still use the same
// executor.
class EditTest : public ::testing::Test {
 protected:
  EditTest() { person_.grants = {"cmd:#:configure"}; }

  EditExec::Ports ports() {
    return EditExec::Ports{&store_, &bindings_, &writer_, &scope_, &blobs_};
  }
  // Builds the executor on first use, so what a test seeds beforehand is already in the store by
  // then.
  EditExec& exec() {
    if (!exec_) exec_ = std::make_unique<EditExec>(ports());
    return *exec_;
  }
  // A new executor over the same store: what a restart leaves.
  void Restart() { exec_ = std::make_unique<EditExec>(ports()); }

  // Sends the payload unchanged, as person_ unless another sender is given. Tests of replay need
  // this, because they must repeat or vary the exact text.
  engine::ExecResult Send(std::string_view payload, const uns::Entry* who = nullptr) {
    uns::CommandContext ctx{who != nullptr ? who : &person_};
    return exec().Execute(ctx, "_CmdEdit", "apply", payload);
  }
  engine::ExecResult Edit(std::string_view op, std::string_view intent,
                          std::string_view versions = "{}") {
    return Send(EditPayload(op, intent, versions));
  }

  // Seeds a retained record; returns its offset (its version).
  uint64_t Put(std::string_view contract, std::string_view path, std::string_view payload) {
    store_.Put(Topic(contract, path), payload);
    // The scope fake must learn where an element lies, since grants name elements by id while
    // records lie at paths. A payload that is not an object with an id is stored all the same, so
    // tests can seed damaged records. An id that is present must be a string.
    if (contract == "_SystemElement") {
      auto id = json::Parse(payload);
      if (id.ok() && id->is_object() && id->as_object().contains("id")) {
        scope_.SetPath(std::string(id->as_object().at("id").as_string()), path);
      }
    }
    return store_.next_offset() - 1;
  }
  uint64_t Element(std::string_view id, std::string_view path, std::string_view parent = "") {
    // The name is the last path part: plant/line1 gives line1. Without a slash rfind returns npos,
    // and adding 1 wraps to 0, so plant is taken whole.
    std::string p = "{\"id\":\"" + std::string(id) + "\",\"name\":\"" +
                    std::string(path.substr(path.rfind('/') + 1)) + "\"";
    if (!parent.empty()) p += ",\"parent_id\":\"" + std::string(parent) + "\"";
    return Put("_SystemElement", path, p + "}");
  }
  uint64_t Signal(std::string_view id, std::string_view path, std::string_view element,
                  std::string_view extra = "") {
    std::string p = "{\"id\":\"" + std::string(id) + "\",\"name\":\"" +
                    std::string(path.substr(path.rfind('/') + 1)) + "\",\"system_element_id\":\"" +
                    std::string(element) + "\"";
    // The extra text holds further JSON members without a leading comma.
    if (!extra.empty()) p += "," + std::string(extra);
    return Put("_Signal", path, p + "}");
  }
  std::optional<std::string> Get(std::string_view contract, std::string_view path) {
    auto v = store_.KVGet(Topic(contract, path));
    // A failed read and an absent record look the same to the caller.
    return v.ok() ? *v : std::nullopt;
  }
  uint64_t VersionAt(std::string_view contract, std::string_view path) {
    auto r = store_.KVGetRecord(Topic(contract, path));
    // Absence gives 0, which cannot be mistaken for a version because expected versions must be
    // positive.
    return r.ok() && r->has_value() ? (*r)->offset : 0;
  }

  uns::testing::FakeEntityStore store_{kNode};
  uns::testing::FakeScope scope_;
  uns::testing::FakeBindings bindings_;
  uns::testing::FakeBlobs blobs_;
  uns::testing::FakeAttachmentWriter writer_;
  uns::Entry person_{.ulid = kPerson, .kind = uns::EntryKind::kHuman, .username = "alice"};
  // Declared last and so destroyed first, while the fakes it points to still exist.
  std::unique_ptr<EditExec> exec_;
};

// Compares code, message and result word.
#define EXPECT_ANSWER(r, c, m, w) \
  do {                            \
    const auto& r_ = (r);         \
    EXPECT_EQ(r_.code, c);        \
    EXPECT_EQ(r_.message, m);     \
    EXPECT_EQ(r_.result, w);      \
  } while (0)

}  // namespace nerra::edit::testing
