// Who calls through one of the node's doors, and what the verification of a person's bearer token
// found. The HTTP APIs' route guard and the replication door build a Caller per request; the MQTT
// service keeps a connected person's Verified in its session table (mqttsrv::HumanSession) and
// finds a machine or local service in the registry by the connection's user name. Here, in the
// package every door links, so that each may use it.
//
//   uns::Caller c{.entry = registry.ByPubkey(key)};            // a machine, by its certificate
//   uns::Caller p = uns::Caller::Human(std::move(verified));   // a person, by their token
//   if (p.human) Label(p.human->username);                     // the token's facts
//
// Who a record is written for is not a caller: that is an `Attribution` (`base/actor.h`).
// Plain values, no locks: a caller is built once per request or connection and then only read.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "uns/entry.h"

namespace nerra::uns {

// The expiry of a token that has none: 9999-12-31T23:59:59Z, the latest time every caller can
// write down.
inline constexpr Timestamp kNoExpiry{253402300799, 0};

// A bearer token that passed: the person's entry and the facts of the token that a later
// re-check of the session needs.
struct Verified {
  Entry entry;                      // kind "human"; ulid = the subject
  std::string sub;                  // `sub`, or the token definition's owner_sub
  std::string username;             // `preferred_username`, or the definition's owner_email
  Timestamp exp;                    // `exp`, or the definition's expiry (kNoExpiry: none)
  std::vector<std::string> scopes;  // a personal access token's scopes; empty for "oidc"
  std::string credential;           // "oidc" or "pat"
  std::string credential_id;        // a personal access token's id
  std::string credential_digest;    // its hashed_secret, to re-check the session later
};

// The authenticated caller of a door: exactly one of the administrator (the HTTP APIs' static
// token: no entry), an enrolled identity (a machine, a local service, a child node: `entry`
// only), or a person (`human`, with `entry` the entry its verification built, of kind "human",
// whose ULID is the token's subject).
struct Caller {
  bool admin = false;
  std::shared_ptr<const Entry> entry;
  std::shared_ptr<const Verified> human;
  std::string mount;  // a child node: the namespace path of its element at this node

  // The caller a verified token names; `entry` points into `human`.
  static Caller Human(Verified verified) {
    Caller c;
    c.human = std::make_shared<const Verified>(std::move(verified));
    c.entry = std::shared_ptr<const Entry>(c.human, &c.human->entry);
    return c;
  }
};

}  // namespace nerra::uns
