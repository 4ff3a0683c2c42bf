/*
 * Checks sealed envelopes and converts them to and from JSON without opening them. Parsing and
 * validation are separate steps: EnvelopeFromJSON accepts missing members, and Validate then
 * rejects what is incomplete.
 */
#include "secrets/secrets.h"

#include <boost/json.hpp>

#include "base/encoding.h"
#include "json/json.h"

namespace nerra::secrets {

Status Envelope::Validate() const {
  if (version != kEnvelopeVersion || algorithm != kAlgorithm || key_id.empty() ||
      ciphertext.empty()) {
    return Error::New("unsupported or incomplete sealed secret envelope");
  }
  Result<std::string> raw = Base64DecodeStrict(ciphertext);
  if (!raw.ok()) return Error::New("sealed secret ciphertext is not valid base64");
  // The limits apply to the decoded bytes, not to the base64 text. Exactly 48 bytes passes: that
  // is a box around an empty secret.
  if (raw->size() < kMinCiphertextBytes) {
    return Error::New("sealed secret ciphertext is truncated");
  }
  if (raw->size() > kMaxCiphertextBytes) {
    return Errorf("sealed secret ciphertext exceeds {} bytes", kMaxCiphertextBytes);
  }
  return OkStatus();
}

void Envelope::WriteJSON(json::Writer& w) const {
  w.BeginObject()
      .Member("version", version)
      .Member("algorithm", algorithm)
      .Member("key_id", key_id)
      .Member("ciphertext", ciphertext)
      .EndObject();
}

Result<Envelope> EnvelopeFromJSON(const boost::json::value& v) {
  // JSON null reads as an empty envelope, not as an error; its version 0 makes Validate refuse it.
  if (v.is_null()) return Envelope{};
  if (!v.is_object()) return Error::New("envelope: want object");
  const boost::json::object& o = v.get_object();
  Envelope e;
  NERRA_ASSIGN_OR_RETURN(std::optional<int64_t> version, json::GetInt(o, "version"));
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> algorithm, json::GetString(o, "algorithm"));
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> key_id, json::GetString(o, "key_id"));
  NERRA_ASSIGN_OR_RETURN(std::optional<std::string> ciphertext, json::GetString(o, "ciphertext"));
  // Missing members get the defaults that Validate rejects, so absence is reported there and not
  // here.
  e.version = version.value_or(0);
  e.algorithm = algorithm.value_or("");
  e.key_id = key_id.value_or("");
  e.ciphertext = ciphertext.value_or("");
  return e;
}

}  // namespace nerra::secrets
