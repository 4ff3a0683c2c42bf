// Persistence records for the broker's tests: how a storage hook may save the broker's sessions,
// subscriptions, in-flight and retained messages and statistics, and hand them back at start. The
// records themselves are the broker's (mqtt/stored.h); this gives each a JSON form.
//
//   std::string text = *storage::MarshalBinary(record);
//   storage::Client back;
//   NERRA_RETURN_IF_ERROR(storage::UnmarshalBinary(text, back));
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "mqtt/stored.h"

namespace nerra::mqtt::hooks::storage {

using ClientWill = StoredClientWill;
using ClientProperties = StoredClientProperties;
using Client = StoredClient;
using MessageProperties = StoredMessageProperties;
using Message = StoredMessage;
using Subscription = StoredSubscription;
using SystemInfo = StoredSystemInfo;

// The JSON form of a record: fields in the record's order, byte lists as standard base64 (null
// when empty), user properties as {"k", "v"} objects, keys left out when empty where the record
// says so.
Result<std::string> MarshalBinary(const Client& c);
Result<std::string> MarshalBinary(const Message& m);
Result<std::string> MarshalBinary(const Subscription& s);
Result<std::string> MarshalBinary(const SystemInfo& s);

// Reads a JSON form into the record: an empty input is no error and changes nothing; keys the
// record does not know are ignored and absent keys leave their fields as they were.
Status UnmarshalBinary(std::string_view data, Client& c);
Status UnmarshalBinary(std::string_view data, Message& m);
Status UnmarshalBinary(std::string_view data, Subscription& s);
Status UnmarshalBinary(std::string_view data, SystemInfo& s);

}  // namespace nerra::mqtt::hooks::storage
