// The record and last-value encodings written ahead of the offset are byte for byte what the
// JSON writer gives for the same members, whatever the text and payload bytes.
#include "store/codec.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "json/json.h"

namespace nerra::store::internal {
namespace {

// The record JSON built member by member with the JSON writer.
std::string WriterRecord(const Record& r, bool slo, uint64_t oo) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // Members must be added in the stored order, because the tests compare bytes. slo comes first
  // and is left out when false, never written as false.
  if (slo) w.Member("slo", true);
  w.Member("t", r.topic);
  w.Key("p").Bytes(r.payload);
  w.Member("ts", r.ts);
  if (!r.attribution.written_by.empty()) w.Member("wb", r.attribution.written_by);
  // oo splits the text in two: what precedes its digits is RecordText's Open and Head, what
  // follows them is Tail.
  w.Member("oo", oo);
  if (!r.attribution.actor.id.empty()) w.Member("aid", r.attribution.actor.id);
  if (!r.attribution.actor.label.empty()) w.Member("al", r.attribution.actor.label);
  if (!r.attribution.actor.KindName().empty()) w.Member("ak", r.attribution.actor.KindName());
  // An empty list leaves no ag member, but an empty string inside a list is still written as an
  // element.
  if (!r.attribution.actor.groups.empty()) {
    w.Key("ag").BeginArray();
    for (const auto& g : r.attribution.actor.groups) w.String(g);
    w.EndArray();
  }
  w.EndObject();
  return out;
}

// The last-value form carries no slo and no attribution, and puts the record's own offset o ahead
// of oo.
std::string WriterKV(const Record& r, uint64_t o, uint64_t oo) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Member("t", r.topic);
  w.Key("p").Bytes(r.payload);
  w.Member("ts", r.ts);
  w.Member("o", o);
  w.Member("oo", oo);
  w.EndObject();
  return out;
}

std::vector<Record> Records() {
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  std::vector<Record> out;
  for (size_t n = 0; n <= 5; ++n) {  // every base64 padding
    Record r;
    r.topic = "nerra/v1/_Metric/N1/p";
    // Each length takes different bytes: n = 1 gives byte 210, n = 5 gives bytes 50 to 54. Lengths
    // 0 to 5 meet each remainder modulo 3 twice.
    r.payload = all_bytes.substr(250 - n * 40, n);
    r.ts = static_cast<int64_t>(n);
    out.push_back(r);
  }
  Record full;
  // Mixes characters a JSON writer may escape with a lone 0xff, which is not valid UTF-8. The
  // slash after \xff ends the hex escape; a hex digit there would be read as part of it.
  full.topic = "nerra/v1/_AuditEvent/N1/\"q\\<&>\u2028\xff/e";
  full.payload = all_bytes;
  // The longest ts there is: 20 characters with its sign.
  full.ts = std::numeric_limits<int64_t>::min();
  full.attribution.written_by = "w\n\x01";
  full.attribution.actor.id = "a";
  full.attribution.actor.label = "l\u00e9";
  full.attribution.actor.kind = ActorKind::kHuman;
  full.attribution.actor.groups = {"g1", "", "g\"3"};
  out.push_back(full);
  Record some = full;
  some.attribution.written_by.clear();
  some.attribution.actor.label.clear();
  some.attribution.actor.groups = {"only"};
  some.ts = std::numeric_limits<int64_t>::max();
  out.push_back(some);
  // With no other attribution, ag directly follows oo, so Tail has to start correctly without wb,
  // aid, al or ak.
  Record groups_only;
  groups_only.topic = "t";
  groups_only.attribution.actor.groups = {"x"};
  out.push_back(groups_only);
  Record unlisted = some;
  unlisted.topic = "u";
  unlisted.attribution.actor.SetKind("robot");
  out.push_back(unlisted);
  return out;
}

TEST(RecordTextTest, MatchesTheJSONWriter) {
  // One, two and twenty digits, so RecordSize has to count the digits of oo rather than assume a
  // width.
  const uint64_t offsets[] = {1, 99, std::numeric_limits<uint64_t>::max()};
  for (const Record& r : Records()) {
    SCOPED_TRACE(r.topic + " / " + std::to_string(r.payload.size()));
    // One RecordText serves every slo and offset below, so nothing in it may depend on either.
    const RecordText text(r);
    for (bool slo : {false, true}) {
      for (uint64_t oo : offsets) {
        const std::string want = WriterRecord(r, slo, oo);
        EXPECT_EQ(text.RecordJSON(slo, oo), want);
        EXPECT_EQ(EncodeRecord(r, slo, oo), want);
        EXPECT_EQ(text.RecordSize(slo, oo), want.size());
        std::string parts(RecordText::Open(slo));
        parts.append(text.Head()).append(std::to_string(oo)).append(text.Tail());
        EXPECT_EQ(parts, want);
      }
    }
    EXPECT_EQ(text.KVJSON(7, 3), WriterKV(r, 7, 3));
    EXPECT_EQ(EncodeKV(r.topic, r.payload, r.ts, 7, 3), WriterKV(r, 7, 3));
    // What is written reads back as it was given.
    auto back = DecodeRecord(text.RecordJSON(true, 12), 40);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_TRUE(back->source_local_only);
    EXPECT_EQ(back->payload, r.payload);
    // The 12 comes from oo in the text, not from the 40 handed to DecodeRecord.
    EXPECT_EQ(back->origin_offset, 12u);
    EXPECT_EQ(back->ts, r.ts);
    EXPECT_EQ(back->attribution.actor, r.attribution.actor);
  }
}

TEST(RecordTextTest, AnActorKindOutsideTheKnownWordsReadsBackAsStored) {
  // The administrator's road stores any kind it is given; such a record keeps its word.
  const std::string stored =
      R"({"t":"t","p":"","ts":1,"wb":"admin","oo":3,"aid":"op","ak":"Robot","ag":["g"]})";
  auto back = DecodeRecord(stored, 3);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->attribution.actor.kind, ActorKind::kUnlisted);
  EXPECT_EQ(back->attribution.actor.KindName(), "Robot");
  // The payload is not copied: it stays empty, which matches the stored "p":"".
  Record again;
  again.topic = back->topic;
  again.ts = back->ts;
  again.attribution.written_by = back->attribution.written_by;
  again.attribution.actor = back->attribution.actor;
  EXPECT_EQ(EncodeRecord(again, false, 3), stored);
}

}  // namespace
}  // namespace nerra::store::internal
