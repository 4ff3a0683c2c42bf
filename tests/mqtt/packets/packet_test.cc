/*
 * Checks the packet value type, subscriptions and the keyed packet map by building a source
 * object, deriving a second one from it and looking at both. Changing one side afterwards shows
 * that copies share no mutable state with their source. Connect fields come into being when a
 * non-const packet is accessed through them, while reading through a const packet creates nothing.
 * The map is finally used by several threads at once.
 */
#include <gtest/gtest.h>

#include <thread>

#include "mqtt/packets/packets.h"

namespace nerra::mqtt::packets {
namespace {

TEST(PacketCopy, WhatPassesAndWhatIsCleared) {
  Packet src;
  src.fixed_header = {.remaining = 9, .type = Publish, .qos = 1, .dup = true, .retain = true};
  src.packet_id = 7;
  src.ignore = true;
  src.mods = {.max_size = 100, .disallow_problem_info = true, .allow_response_info = true};
  src.payload = "payload";
  src.topic_name = "a/b";
  src.origin = "client";
  src.created = 11, src.expiry = 22;
  src.reason_code = 0x10;
  src.protocol_version = 5;
  src.properties.topic_alias = 3;
  src.properties.topic_alias_flag = true;
  src.properties.user = {{"k", "v"}};
  src.filters = {{.filter = "x"}};

  Packet c = src.Copy(false);
  EXPECT_EQ(c.packet_id, 0);
  EXPECT_FALSE(c.fixed_header.dup);
  EXPECT_FALSE(c.ignore);
  EXPECT_FALSE(c.mods.disallow_problem_info);
  EXPECT_FALSE(c.mods.allow_response_info);
  EXPECT_EQ(c.mods.max_size, 100u);
  EXPECT_EQ(c.fixed_header.qos, 1);
  EXPECT_TRUE(c.fixed_header.retain);
  EXPECT_EQ(c.fixed_header.remaining, 9);
  EXPECT_EQ(c.properties.topic_alias, 0);
  EXPECT_FALSE(c.properties.topic_alias_flag);
  EXPECT_EQ(c.properties.user, src.properties.user);
  EXPECT_EQ(c.topic_name, "a/b");
  EXPECT_EQ(c.origin, "client");
  EXPECT_EQ(c.created, 11);
  EXPECT_EQ(c.expiry, 22);
  EXPECT_EQ(c.reason_code, 0x10);
  EXPECT_EQ(c.protocol_version, 5);

  // The argument of Copy decides whether the packet ID and the topic alias with its flag come
  // along: true keeps 7 and 3, false above gave 0 and 0.
  Packet t = src.Copy(true);
  EXPECT_EQ(t.packet_id, 7);
  EXPECT_EQ(t.properties.topic_alias, 3);
  EXPECT_TRUE(t.properties.topic_alias_flag);

  // The copy owns its bytes; the payload is immutable and shared, so a change is a new one.
  c.payload += "!";
  c.properties.user[0].val = "w";
  EXPECT_EQ(c.payload, "payload!");
  EXPECT_EQ(src.payload, "payload");
  EXPECT_EQ(src.properties.user[0].val, "v");
}

// In the copy each flag follows whether its value is non-empty, whatever the source flag said:
// true with an empty password turns false, and an unset flag with the username "u" turns true.
TEST(PacketCopy, CredentialFlagsFollowTheValues) {
  Packet src;
  src.connect->password_flag = true;  // but no password
  src.connect->username = "u";        // but no flag
  Packet c = src.Copy(false);
  EXPECT_FALSE(c.connect->password_flag);
  EXPECT_TRUE(c.connect->username_flag);
  EXPECT_EQ(c.connect->username, "u");
}

// The connect fields live apart from the packet but behave as its own value: absent, they read
// as empty and compare equal to empty ones; a copy (plain or Copy) owns them; a move takes them.
TEST(PacketConnect, IsAValueOfThePacket) {
  const Packet none;
  EXPECT_FALSE(none.connect.has_value());
  EXPECT_EQ(none.connect->username, "");
  EXPECT_FALSE(none.connect.has_value());  // reading through a const packet makes nothing
  Packet empty;
  // Going through -> on a non-const packet creates the fields even though the stored 0 equals the
  // default. Equality still treats both packets as the same, and Copy hands back no fields.
  empty.connect->keepalive = 0;
  EXPECT_TRUE(empty.connect.has_value());
  EXPECT_EQ(empty, none);
  EXPECT_FALSE(empty.Copy(true).connect.has_value());

  Packet src;
  src.fixed_header.type = Connect;
  src.connect->client_identifier = "c";
  src.connect->will_topic = "w";
  // The loop variable is a value because the elements of a braced list are const, and the body
  // changes the client identifier.
  for (Packet copy : {Packet(src), src.Copy(true)}) {
    EXPECT_EQ(copy.connect->client_identifier, "c");
    EXPECT_EQ(copy.connect->will_topic, "w");
    copy.connect->client_identifier = "d";
    EXPECT_EQ(src.connect->client_identifier, "c");
    EXPECT_NE(copy, src);
  }
  Packet assigned;
  assigned = src;
  EXPECT_EQ(assigned, src);
  Packet moved = std::move(assigned);
  EXPECT_EQ(moved.connect->client_identifier, "c");
}

TEST(SubscriptionMerge, GathersIdentifiersWithoutTouchingTheReceiver) {
  Subscription s{.filter = "a/b", .identifier = 0, .qos = 1};
  Subscription n{.filter = "a/+", .identifier = 5, .qos = 2, .no_local = true};
  // Merge keeps the receiver's filter and here takes the higher qos. The identifiers map is keyed
  // by filter, and the receiver's own pair goes in even with identifier 0.
  Subscription m = s.Merge(n);
  ASSERT_TRUE(m.identifiers.has_value());
  EXPECT_EQ(*m.identifiers, (std::map<std::string, int64_t>{{"a/b", 0}, {"a/+", 5}}));
  EXPECT_EQ(m.qos, 2);
  EXPECT_TRUE(m.no_local);
  EXPECT_EQ(m.filter, "a/b");
  EXPECT_FALSE(s.identifiers.has_value());

  Subscription again = m.Merge({.filter = "#", .identifier = 0, .qos = 0});
  EXPECT_EQ(again.identifiers->size(), 2u) << "identifier 0 adds nothing";
  EXPECT_EQ(again.qos, 2);
  Subscription third = m.Merge({.filter = "#", .identifier = 9});
  EXPECT_EQ(third.identifiers->at("#"), 9);
  EXPECT_EQ(m.identifiers->count("#"), 0u);
}

TEST(Packets, KeyedMap) {
  Packets ps;
  EXPECT_EQ(ps.Len(), 0u);
  EXPECT_FALSE(ps.Get("none").has_value());
  ps.Delete("none");
  Packet a{.topic_name = "first"};
  Packet b{.topic_name = "second"};
  ps.Add("k", a);
  ps.Add("k", b);
  EXPECT_EQ(ps.Len(), 1u);
  EXPECT_EQ(ps.Get("k")->topic_name, "second");
  ps.Add("j", a);
  auto all = ps.GetAll();
  ps.Delete("k");
  EXPECT_EQ(all.size(), 2u) << "a snapshot does not follow later changes";
  EXPECT_EQ(ps.Len(), 1u);

  // Readers and writers at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The map is shared by reference, but t is captured by value because the loop changes it. It
    // prefixes the keys, so threads contend for the map and not for the same entry.
    threads.emplace_back([&ps, t] {
      for (int i = 0; i < 500; ++i) {
        std::string key = std::to_string(t) + "/" + std::to_string(i % 10);
        ps.Add(key, Packet{.topic_name = key});
        (void)ps.Get(key);
        (void)ps.GetAll();
        if (i % 3 == 0) ps.Delete(key);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Four threads with ten keys each leave at most 40 entries, and "j" remains from the steps
  // above, which gives 41.
  EXPECT_LE(ps.Len(), 41u);
}

TEST(Packet, FormatID) {
  EXPECT_EQ(Packet{}.FormatID(), "0");
  EXPECT_EQ(Packet{.packet_id = 65535}.FormatID(), "65535");
  EXPECT_EQ(PacketName(Publish), "Publish");
  EXPECT_EQ(PacketName(99), "Unknown");
}

}  // namespace
}  // namespace nerra::mqtt::packets
