// A configure executor over the in-memory namespace ports, for the configure tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "configure/configure.h"
#include "json/json.h"
#include "uns/fakes.h"

namespace nerra::configure::testing {

// Default node of Topic and the node store_ is built with. The three ids differ only in their last
// character, so read a failed comparison to its end.
inline const std::string kNode = "01HZX3K8M2Q4R5S6T7V8W9XYZN";
inline const std::string kOther = "01HZX3K8M2Q4R5S6T7V8W9XYZO";
inline const std::string kConnector = "01HZX3K8M2Q4R5S6T7V8W9XYZC";
// 64 characters, the length of a SHA-256 in hex. The parentheses matter: braces would pick the
// initializer list and give the two characters "@a".
inline const std::string kDigest(64, 'a');

// Topic("_Constant", "p/c") gives "nerra/v1/_Constant/", then kNode, then "/p/c". The path goes in
// unchecked.
inline std::string Topic(std::string_view contract, std::string_view path,
                         std::string_view node = kNode) {
  return "nerra/v1/" + std::string(contract) + "/" + std::string(node) + "/" + std::string(path);
}
inline std::string Sig(std::string_view path) { return Topic("_Signal", path); }
inline std::string Elem(std::string_view path) { return Topic("_SystemElement", path); }
// The arguments are pasted in without JSON escaping, so a quote or backslash in them would make
// the payload unreadable.
inline std::string ElementPayload(std::string_view id, std::string_view name = "n") {
  return R"({"id":")" + std::string(id) + R"(","name":")" + std::string(name) + R"("})";
}
inline std::string ConstantPayload(std::string_view id) {
  return R"({"id":")" + std::string(id) + R"(","name":"c","data_type":"int64","value":7})";
}
// The default digest names a blob that a test must add itself if the blob has to be held.
inline std::string ResourcePayload(std::string_view id, std::string_view sha = kDigest) {
  return R"({"id":")" + std::string(id) +
         R"(","system_element_id":"E","filename":"f.pdf","content_type":"application/pdf",)"
         R"("size_bytes":3,"sha256":")" +
         std::string(sha) + R"("})";
}

// Element ids resolved from the store's retained elements at every call.
class StoreNamespace : public uns::Namespace {
 public:
  explicit StoreNamespace(uns::EntityStore* store) : store_(store) {}
  // Scans in store order and returns the path of the first element whose id matches. A failed scan
  // also gives nullopt, so the caller cannot tell it from an unknown id.
  std::optional<std::string> PathOf(std::string_view id) const override {
    auto all = store_->KVScanAll("_SystemElement");
    if (!all.ok()) return std::nullopt;
    for (const uns::KVRecord& r : *all) {
      auto v = json::Parse(r.payload);
      if (!v.ok() || !v->is_object()) continue;
      const auto* got = v->as_object().if_contains("id");
      // The kind is tested before get_string, which needs a string. An element whose id is a
      // number is passed over.
      if (got != nullptr && got->is_string() && got->get_string() == id) return r.path;
    }
    return std::nullopt;
  }

 private:
  // Borrowed, so the store must outlive this object.
  uns::EntityStore* store_;
};

class ConfigureTest : public ::testing::Test {
 protected:
  // A fresh executor over the same ports (a restart: nothing observed yet).
  std::unique_ptr<ConfigExec> NewExec(bool autobind = false) {
    Options o;
    o.store = &store_;
    o.bindings = &bindings_;
    o.elements = &namespace_;
    o.blobs = &blobs_;
    // The counter belongs to the fixture, so a second executor continues with ID2 after ID1
    // instead of handing out ID1 again.
    o.new_id = [this] { return "ID" + std::to_string(++ids_); };
    o.autobind_new = autobind;
    return std::make_unique<ConfigExec>(std::move(o));
  }

  engine::ExecResult Run(std::string_view verb, std::string_view payload,
                         const uns::Entry* actor = nullptr) {
    return exec_->Execute(uns::CommandContext{actor}, kContract, verb, payload);
  }

  // A connector enrolled at `element` (none when empty), named `name` (unnamed when empty).
  void EnrollConnector(std::string_view element, std::string_view name = "plc") {
    // Each call uses the same ulid, kConnector; only the element and the name vary.
    bindings_.Enroll(uns::Entry{.ulid = kConnector,
                                .pubkey = std::string(64, 'b'),
                                .kind = uns::EntryKind::kExternal,
                                .name = std::string(name),
                                .element = std::string(element)});
  }

  // The retained value of a topic, "" when none.
  std::string Held(std::string_view topic) { return store_.Get(topic).value_or(""); }

  uns::testing::FakeEntityStore store_{kNode};
  uns::testing::FakeBindings bindings_;
  StoreNamespace namespace_{&store_};
  uns::testing::FakeBlobs blobs_;
  int ids_ = 0;
  // Must stay the last member: its initializer runs NewExec, which takes the addresses of the
  // members above. Being last, it is also destroyed before the ports it points to.
  std::unique_ptr<ConfigExec> exec_ = NewExec();
};

// Expects an answer by code, result word and exact message.
#define EXPECT_ANSWER(r, want_code, want_result, want_message) \
  do {                                                         \
    const engine::ExecResult& got_ = (r);                      \
    EXPECT_EQ(got_.code, want_code) << got_.message;           \
    EXPECT_EQ(got_.result, want_result) << got_.message;       \
    EXPECT_EQ(got_.message, want_message);                     \
  } while (0)

}  // namespace nerra::configure::testing
