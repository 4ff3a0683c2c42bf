// The sealed secret envelope: a secret as a local service deposits it, already sealed to its
// recipient (an anonymous public-key box to the key named by `key_id`). The node checks the
// envelope's form and size, stores it and hands it back; it never opens it and holds no key
// that could.
#pragma once

#include <boost/json/fwd.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nerra::json {
class Writer;
}

namespace nerra::secrets {

inline constexpr int64_t kEnvelopeVersion = 1;
inline constexpr std::string_view kAlgorithm = "nacl-box-seal-x25519-xsalsa20-poly1305";
inline constexpr size_t kMinCiphertextBytes = 48;  // the box's overhead: 32-byte key + 16-byte tag
inline constexpr size_t kMaxCiphertextBytes = 65536;

// JSON {"version", "algorithm", "key_id", "ciphertext"}, members in this order.
struct Envelope {
  int64_t version = 0;
  std::string algorithm;
  std::string key_id;      // names the recipient key; never interpreted here
  std::string ciphertext;  // standard base64 with padding

  // Version 1, the one algorithm, a key id, and a ciphertext that decodes (strict standard
  // base64, line breaks skipped) to 48 to 65536 bytes.
  Status Validate() const;

  void WriteJSON(json::Writer& w) const;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Reads an envelope object. Unknown members are ignored; a member of another JSON type, or a
// value that is not an object, is an error. Nothing is validated here (see Validate).
Result<Envelope> EnvelopeFromJSON(const boost::json::value& v);

}  // namespace nerra::secrets
