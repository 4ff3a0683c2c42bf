// JSON objects as their members' source texts: what the edit executor decodes payloads into, so
// that a value it does not interpret (a number written 1.0, a nested object) is written back
// exactly as it came, only without white space.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nerra::edit {

// Member name to the member's value as compact JSON text. Ordered by the bytes of the names, which
// is the order in which composed records write their members.
using RawObject = std::map<std::string, std::string>;

// Decodes one JSON object into its members. The literal null is the empty object; invalid UTF-8
// reads as U+FFFD; of members named twice the last one counts; values are compacted (white space
// outside strings removed; "<", ">", "&", U+2028 and U+2029 inside strings escaped), or kept as
// their source text when `verbatim`. Anything that is not exactly one JSON object (or null) is an
// error.
Result<RawObject> DecodeRawObject(std::string_view text, bool verbatim = false);

// Checks that `text` is exactly one JSON value; returns it compacted as above.
Result<std::string> CompactJSON(std::string_view text);

// The object written with its members in name order and no white space.
std::string EncodeRawObject(const RawObject& obj);

// The JSON type of a compact value's text: "null", "bool", "number", "string", "array",
// "object"; empty for an empty text.
std::string_view RawKind(std::string_view value);

// A member's string value: empty for an absent member or the literal null; an error when the
// value is not a JSON string.
Result<std::string> RawString(const RawObject& obj, std::string_view key);
Result<std::string> RawStringValue(std::string_view value);

// A member read as a string where anything else counts as empty.
std::string LooseString(const RawObject& obj, std::string_view key);

// The JSON string literal of `s`.
std::string QuoteJSON(std::string_view s);

}  // namespace nerra::edit
