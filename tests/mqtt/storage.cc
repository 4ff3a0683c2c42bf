/*
 * Turns the broker's stored records (sessions, messages, subscriptions and system counters) into
 * JSON text and back. Writer and reader of a type must use the same keys, because an absent key is
 * not an error: the field just keeps its value. Since many zero and empty fields are left out when
 * writing, reading should start from a fresh record, or old values survive. Reading parses the
 * text into an object and then copies field by field, so an error halfway leaves the earlier
 * fields already changed. System counters differ: system::Info writes and reads them itself, and
 * only two fields are added here.
 */
#include "mqtt/storage.h"

#include <boost/json.hpp>

#include "base/encoding.h"
#include "json/json.h"
#include "json/raw.h"

namespace nerra::mqtt::hooks::storage {
namespace {

namespace bj = boost::json;

// An empty value is written as null, which Reader::Bytes takes as "leave unchanged". Other values
// go out as base64, since they may hold bytes that are not valid text.
void WriteBytes(json::Writer& w, std::string_view key, const std::string& b) {
  w.Key(key);
  if (b.empty()) {
    w.Null();
  } else {
    w.Bytes(b);
  }
}

// An array of k and v pairs rather than an object keyed by name, because MQTT allows a user
// property to repeat and its order to matter.
void WriteUsers(json::Writer& w, std::string_view key,
                const std::vector<packets::UserProperty>& u) {
  w.Key(key).BeginArray();
  for (const auto& p : u) w.BeginObject().Member("k", p.key).Member("v", p.val).EndObject();
  w.EndArray();
}

// Typed readers over a parsed object: absent or null keys leave the field unchanged.
struct Reader {
  // Borrowed, not copied: the parsed value must outlive the reader and each pointer that Object
  // returns.
  const bj::object& obj;

  Status Str(std::string_view key, std::string& out) {
    NERRA_ASSIGN_OR_RETURN(auto v, json::GetString(obj, key));
    if (v) out = *v;
    return OkStatus();
  }
  // The opposite of WriteBytes: text that is not valid base64 is returned as an error.
  Status Bytes(std::string_view key, std::string& out) {
    NERRA_ASSIGN_OR_RETURN(auto v, json::GetString(obj, key));
    if (v) {
      NERRA_ASSIGN_OR_RETURN(out, Base64Decode(*v));
    }
    return OkStatus();
  }
  // Reads a 64-bit number and narrows it to the field's type, refusing what would not fit instead
  // of cutting it off.
  template <typename T>
  Status Int(std::string_view key, T& out) {
    NERRA_ASSIGN_OR_RETURN(auto v, json::GetInt(obj, key));
    if (v) {
      // The upper bound is compared unsigned so that it also works for a 64-bit unsigned field;
      // the test for a positive value keeps negative numbers from turning into huge ones there.
      // For an 8-bit unsigned field 255 passes, 256 fails the second test and -1 the first.
      if (*v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (*v > 0 && static_cast<uint64_t>(*v) > std::numeric_limits<T>::max())) {
        return Errorf("json: value of {} out of range", key);
      }
      out = static_cast<T>(*v);
    }
    return OkStatus();
  }
  Status Bool(std::string_view key, bool& out) {
    NERRA_ASSIGN_OR_RETURN(auto v, json::GetBool(obj, key));
    if (v) out = *v;
    return OkStatus();
  }
  // Replaces the whole list rather than adding to it. An empty array therefore clears it, while an
  // absent or null key keeps it.
  Status Users(std::string_view key, std::vector<packets::UserProperty>& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->value().is_null()) return OkStatus();
    if (!it->value().is_array()) return Errorf("json: field {} is not an array", key);
    // Cleared only once the field is known to be an array. A bad element further on still leaves
    // the list partly filled.
    out.clear();
    for (const auto& e : it->value().as_array()) {
      if (!e.is_object()) return Errorf("json: field {} holds a non-object", key);
      packets::UserProperty p;
      // Each pair is read by a reader of its own; a missing k or v gives an empty string.
      Reader r{e.as_object()};
      NERRA_RETURN_IF_ERROR(r.Str("k", p.key));
      NERRA_RETURN_IF_ERROR(r.Str("v", p.val));
      out.push_back(std::move(p));
    }
    return OkStatus();
  }
  // Three outcomes: a pointer to the nested object, a null pointer when the key is absent or null,
  // and an error for another type. Callers must test the pointer before using it.
  Result<const bj::object*> Object(std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->value().is_null()) return static_cast<const bj::object*>(nullptr);
    if (!it->value().is_object()) return Errorf("json: field {} is not an object", key);
    return &it->value().as_object();
  }
};

// Refuses arrays and plain values here, so the callers can use as_object without checking again.
Result<bj::value> ParseObject(std::string_view data) {
  NERRA_ASSIGN_OR_RETURN(bj::value v, json::Parse(data));
  if (!v.is_object()) return json::CannotUnmarshal("a non-object", "a record");
  return v;
}

}  // namespace

Result<std::string> MarshalBinary(const Client& c) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  // The will and properties objects are written even when they have no members, as "{}".
  w.Key("will").BeginObject();
  if (!c.Will.Payload.empty()) w.Key("payload").Bytes(c.Will.Payload);
  if (!c.Will.User.empty()) WriteUsers(w, "user", c.Will.User);
  if (!c.Will.TopicName.empty()) w.Member("topicName", c.Will.TopicName);
  // The braces widen the small integer so that it is written as a number, and would not compile if
  // the conversion could lose a value.
  if (c.Will.Flag) w.Member("flag", uint64_t{c.Will.Flag});
  if (c.Will.WillDelayInterval) w.Member("willDelayInterval", uint64_t{c.Will.WillDelayInterval});
  if (c.Will.Qos) w.Member("qos", uint64_t{c.Will.Qos});
  if (c.Will.Retain) w.Member("retain", true);
  w.EndObject();
  const auto& p = c.Properties;
  w.Key("properties").BeginObject();
  if (!p.AuthenticationData.empty()) w.Key("authenticationData").Bytes(p.AuthenticationData);
  if (!p.User.empty()) WriteUsers(w, "user", p.User);
  if (!p.AuthenticationMethod.empty()) w.Member("authenticationMethod", p.AuthenticationMethod);
  if (p.SessionExpiryInterval) w.Member("sessionExpiryInterval", uint64_t{p.SessionExpiryInterval});
  if (p.MaximumPacketSize) w.Member("maximumPacketSize", uint64_t{p.MaximumPacketSize});
  if (p.ReceiveMaximum) w.Member("receiveMaximum", uint64_t{p.ReceiveMaximum});
  if (p.TopicAliasMaximum) w.Member("topicAliasMaximum", uint64_t{p.TopicAliasMaximum});
  // An interval of zero is omitted above, so this flag is what keeps "given as zero" apart from
  // "not given" after a restore.
  if (p.SessionExpiryIntervalFlag) w.Member("sessionExpiryIntervalFlag", true);
  if (p.RequestProblemInfo) w.Member("requestProblemInfo", uint64_t{p.RequestProblemInfo});
  if (p.RequestProblemInfoFlag) w.Member("requestProblemInfoFlag", true);
  if (p.RequestResponseInfo) w.Member("requestResponseInfo", uint64_t{p.RequestResponseInfo});
  w.EndObject();
  // Stored as base64 like the payload, and present even when empty, as null. The reader must use
  // Bytes for it, not Str.
  WriteBytes(w, "username", c.Username);
  // From here on the fields are written even when empty or false, unlike those of the two nested
  // objects.
  w.Member("id", c.ID).Member("t", c.T).Member("remote", c.Remote).Member("listener", c.Listener);
  w.Member("protocolVersion", uint64_t{c.ProtocolVersion}).Member("clean", c.Clean);
  w.EndObject();
  return out;
}

Status UnmarshalBinary(std::string_view data, Client& c) {
  // Empty text counts as "nothing stored" and succeeds without touching the record. The other
  // overloads do the same.
  if (data.empty()) return OkStatus();
  NERRA_ASSIGN_OR_RETURN(bj::value v, ParseObject(data));
  Reader r{v.as_object()};
  NERRA_ASSIGN_OR_RETURN(const bj::object* will, r.Object("will"));
  // Without a stored will the fields of c.Will stay as the caller set them.
  if (will) {
    Reader wr{*will};
    NERRA_RETURN_IF_ERROR(wr.Bytes("payload", c.Will.Payload));
    NERRA_RETURN_IF_ERROR(wr.Users("user", c.Will.User));
    NERRA_RETURN_IF_ERROR(wr.Str("topicName", c.Will.TopicName));
    NERRA_RETURN_IF_ERROR(wr.Int("flag", c.Will.Flag));
    NERRA_RETURN_IF_ERROR(wr.Int("willDelayInterval", c.Will.WillDelayInterval));
    NERRA_RETURN_IF_ERROR(wr.Int("qos", c.Will.Qos));
    NERRA_RETURN_IF_ERROR(wr.Bool("retain", c.Will.Retain));
  }
  NERRA_ASSIGN_OR_RETURN(const bj::object* props, r.Object("properties"));
  if (props) {
    Reader pr{*props};
    auto& p = c.Properties;
    NERRA_RETURN_IF_ERROR(pr.Bytes("authenticationData", p.AuthenticationData));
    NERRA_RETURN_IF_ERROR(pr.Users("user", p.User));
    NERRA_RETURN_IF_ERROR(pr.Str("authenticationMethod", p.AuthenticationMethod));
    NERRA_RETURN_IF_ERROR(pr.Int("sessionExpiryInterval", p.SessionExpiryInterval));
    NERRA_RETURN_IF_ERROR(pr.Int("maximumPacketSize", p.MaximumPacketSize));
    NERRA_RETURN_IF_ERROR(pr.Int("receiveMaximum", p.ReceiveMaximum));
    NERRA_RETURN_IF_ERROR(pr.Int("topicAliasMaximum", p.TopicAliasMaximum));
    NERRA_RETURN_IF_ERROR(pr.Bool("sessionExpiryIntervalFlag", p.SessionExpiryIntervalFlag));
    NERRA_RETURN_IF_ERROR(pr.Int("requestProblemInfo", p.RequestProblemInfo));
    NERRA_RETURN_IF_ERROR(pr.Bool("requestProblemInfoFlag", p.RequestProblemInfoFlag));
    NERRA_RETURN_IF_ERROR(pr.Int("requestResponseInfo", p.RequestResponseInfo));
  }
  NERRA_RETURN_IF_ERROR(r.Bytes("username", c.Username));
  NERRA_RETURN_IF_ERROR(r.Str("id", c.ID));
  NERRA_RETURN_IF_ERROR(r.Str("t", c.T));
  NERRA_RETURN_IF_ERROR(r.Str("remote", c.Remote));
  NERRA_RETURN_IF_ERROR(r.Str("listener", c.Listener));
  NERRA_RETURN_IF_ERROR(r.Int("protocolVersion", c.ProtocolVersion));
  NERRA_RETURN_IF_ERROR(r.Bool("clean", c.Clean));
  return OkStatus();
}

Result<std::string> MarshalBinary(const Message& m) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  const auto& p = m.Properties;
  w.Key("properties").BeginObject();
  if (!p.CorrelationData.empty()) w.Key("correlationData").Bytes(p.CorrelationData);
  // Zero or more numbers in their original order; an empty list leaves the key out.
  if (!p.SubscriptionIdentifier.empty()) {
    w.Key("subscriptionIdentifier").BeginArray();
    for (int64_t id : p.SubscriptionIdentifier) w.Int(id);
    w.EndArray();
  }
  if (!p.User.empty()) WriteUsers(w, "user", p.User);
  if (!p.ContentType.empty()) w.Member("contentType", p.ContentType);
  if (!p.ResponseTopic.empty()) w.Member("responseTopic", p.ResponseTopic);
  // The key is shorter than the field's name, and the reader looks for this exact spelling.
  if (p.MessageExpiryInterval) w.Member("messageExpiry", uint64_t{p.MessageExpiryInterval});
  if (p.TopicAlias) w.Member("topicAlias", uint64_t{p.TopicAlias});
  if (p.PayloadFormat) w.Member("payloadFormat", uint64_t{p.PayloadFormat});
  if (p.PayloadFormatFlag) w.Member("payloadFormatFlag", true);
  w.EndObject();
  // Written even when empty, as null.
  WriteBytes(w, "payload", m.Payload);
  if (!m.T.empty()) w.Member("t", m.T);
  if (!m.ID.empty()) w.Member("id", m.ID);
  if (!m.Client.empty()) w.Member("client", m.Client);
  if (!m.Origin.empty()) w.Member("origin", m.Origin);
  if (!m.TopicName.empty()) w.Member("topic_name", m.TopicName);
  // Each field of the fixed header is written, zeros and false included, so QoS 0 is explicit in
  // the text.
  w.Key("fixedheader").BeginObject();
  w.Member("remaining", int64_t{m.FixedHeader.remaining});
  w.Member("type", uint64_t{m.FixedHeader.type});
  w.Member("qos", uint64_t{m.FixedHeader.qos});
  w.Member("dup", m.FixedHeader.dup);
  w.Member("retain", m.FixedHeader.retain);
  w.EndObject();
  // A time or packet id of zero means unset and is left out.
  if (m.Created) w.Member("created", m.Created);
  if (m.Sent) w.Member("sent", m.Sent);
  if (m.PacketID) w.Member("packet_id", uint64_t{m.PacketID});
  w.EndObject();
  return out;
}

Status UnmarshalBinary(std::string_view data, Message& m) {
  if (data.empty()) return OkStatus();
  NERRA_ASSIGN_OR_RETURN(bj::value v, ParseObject(data));
  Reader r{v.as_object()};
  NERRA_ASSIGN_OR_RETURN(const bj::object* props, r.Object("properties"));
  if (props) {
    Reader pr{*props};
    auto& p = m.Properties;
    NERRA_RETURN_IF_ERROR(pr.Bytes("correlationData", p.CorrelationData));
    // Read by hand because Reader has no method for a list of integers. The rules are those of
    // Users: absent or null keeps the list, an array replaces it.
    auto it = props->find("subscriptionIdentifier");
    if (it != props->end() && !it->value().is_null()) {
      if (!it->value().is_array()) return Error::New("json: subscriptionIdentifier not an array");
      p.SubscriptionIdentifier.clear();
      for (const auto& e : it->value().as_array()) {
        // Boost.JSON may hold an integer in a signed or an unsigned form, so both are accepted. A
        // number such as 1.5 is held as a double and refused.
        if (!e.is_int64() && !e.is_uint64()) {
          return Error::New("json: subscriptionIdentifier holds a non-integer");
        }
        p.SubscriptionIdentifier.push_back(e.is_int64() ? e.as_int64()
                                                        : static_cast<int64_t>(e.as_uint64()));
      }
    }
    NERRA_RETURN_IF_ERROR(pr.Users("user", p.User));
    NERRA_RETURN_IF_ERROR(pr.Str("contentType", p.ContentType));
    NERRA_RETURN_IF_ERROR(pr.Str("responseTopic", p.ResponseTopic));
    NERRA_RETURN_IF_ERROR(pr.Int("messageExpiry", p.MessageExpiryInterval));
    NERRA_RETURN_IF_ERROR(pr.Int("topicAlias", p.TopicAlias));
    NERRA_RETURN_IF_ERROR(pr.Int("payloadFormat", p.PayloadFormat));
    NERRA_RETURN_IF_ERROR(pr.Bool("payloadFormatFlag", p.PayloadFormatFlag));
  }
  NERRA_RETURN_IF_ERROR(r.Bytes("payload", m.Payload));
  NERRA_RETURN_IF_ERROR(r.Str("t", m.T));
  NERRA_RETURN_IF_ERROR(r.Str("id", m.ID));
  NERRA_RETURN_IF_ERROR(r.Str("client", m.Client));
  NERRA_RETURN_IF_ERROR(r.Str("origin", m.Origin));
  NERRA_RETURN_IF_ERROR(r.Str("topic_name", m.TopicName));
  // The fixed header is optional when reading, although the writer includes it each time.
  NERRA_ASSIGN_OR_RETURN(const bj::object* fh, r.Object("fixedheader"));
  if (fh) {
    Reader fr{*fh};
    NERRA_RETURN_IF_ERROR(fr.Int("remaining", m.FixedHeader.remaining));
    NERRA_RETURN_IF_ERROR(fr.Int("type", m.FixedHeader.type));
    NERRA_RETURN_IF_ERROR(fr.Int("qos", m.FixedHeader.qos));
    NERRA_RETURN_IF_ERROR(fr.Bool("dup", m.FixedHeader.dup));
    NERRA_RETURN_IF_ERROR(fr.Bool("retain", m.FixedHeader.retain));
  }
  NERRA_RETURN_IF_ERROR(r.Int("created", m.Created));
  NERRA_RETURN_IF_ERROR(r.Int("sent", m.Sent));
  NERRA_RETURN_IF_ERROR(r.Int("packet_id", m.PacketID));
  return OkStatus();
}

Result<std::string> MarshalBinary(const Subscription& s) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  if (!s.T.empty()) w.Member("t", s.T);
  if (!s.ID.empty()) w.Member("id", s.ID);
  if (!s.Client.empty()) w.Member("client", s.Client);
  // The filter and the QoS are the two fields written whatever their value.
  w.Member("filter", s.Filter);
  if (s.Identifier) w.Member("identifier", s.Identifier);
  if (s.RetainHandling) w.Member("retain_handling", uint64_t{s.RetainHandling});
  w.Member("qos", uint64_t{s.Qos});
  if (s.RetainAsPublished) w.Member("retain_as_pub", true);
  if (s.NoLocal) w.Member("no_local", true);
  w.EndObject();
  return out;
}

Status UnmarshalBinary(std::string_view data, Subscription& s) {
  if (data.empty()) return OkStatus();
  NERRA_ASSIGN_OR_RETURN(bj::value v, ParseObject(data));
  Reader r{v.as_object()};
  // A flag that was false is absent from the text, so it comes back as false only if the given
  // record starts out that way.
  NERRA_RETURN_IF_ERROR(r.Str("t", s.T));
  NERRA_RETURN_IF_ERROR(r.Str("id", s.ID));
  NERRA_RETURN_IF_ERROR(r.Str("client", s.Client));
  NERRA_RETURN_IF_ERROR(r.Str("filter", s.Filter));
  NERRA_RETURN_IF_ERROR(r.Int("identifier", s.Identifier));
  NERRA_RETURN_IF_ERROR(r.Int("retain_handling", s.RetainHandling));
  NERRA_RETURN_IF_ERROR(r.Int("qos", s.Qos));
  NERRA_RETURN_IF_ERROR(r.Bool("retain_as_pub", s.RetainAsPublished));
  NERRA_RETURN_IF_ERROR(r.Bool("no_local", s.NoLocal));
  return OkStatus();
}

Result<std::string> MarshalBinary(const SystemInfo& si) {
  // The counters are already one JSON object. Its last brace is removed and the opening brace of a
  // second object is cut off, so that the two join: {"a":1} and {"t":"x","id":"y"} become
  // {"a":1,"t":"x","id":"y"}. The comma needs at least one counter before it, and the text must
  // end with the brace itself, not with a space or line break.
  std::string out = si.Info.ToJSON(false);
  out.pop_back();  // reopen the object to add t and id
  out += ",";
  std::string tail;
  // The two values go through a writer of their own so that quotes and control characters in them
  // are escaped.
  json::Writer tw(tail);
  tw.BeginObject().Member("t", si.T).Member("id", si.ID).EndObject();
  out += tail.substr(1);
  return out;
}

Status UnmarshalBinary(std::string_view data, SystemInfo& si) {
  if (data.empty()) return OkStatus();
  NERRA_ASSIGN_OR_RETURN(bj::value v, ParseObject(data));
  Reader r{v.as_object()};
  NERRA_RETURN_IF_ERROR(r.Str("t", si.T));
  NERRA_RETURN_IF_ERROR(r.Str("id", si.ID));
  // The counters are read from the same full text, which is thus parsed once here and handed on
  // whole. By now t and id are set, and they stay set if this step fails.
  return si.Info.FromJSON(data);
}

}  // namespace nerra::mqtt::hooks::storage
