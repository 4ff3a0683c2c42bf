// Source-text views of the values inside a JSON document, for callers that must keep a sub-value
// byte for byte (a payload carried inside a command, numbers with the digits they were written
// with) instead of re-encoding it from a parsed tree.
//
// The views (KindOf to EncodeSortedRaw) expect a text that is valid JSON (checked with Parse
// first); on any other text their answer is unspecified, but they never read past the text. The
// checked forms (DecodeRawObject, CheckedCompact, StringValue) validate the text themselves and
// answer with Go's decoder messages.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace nerra::json {

// The kind of a value, told by its first byte.
enum class RawKind { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };
RawKind KindOf(std::string_view raw);
// "null", "bool", "number", "string", "array", "object" or "value": the word every decode error
// names a value's kind with.
std::string_view KindName(RawKind kind);
std::string_view KindName(std::string_view raw);  // KindName(KindOf(raw))

// The decode error for a value of the wrong kind, in Go's words: "json: cannot unmarshal <what>
// into <into>", `what` most often a KindName.
Error CannotUnmarshal(std::string_view what, std::string_view into);
// The `into` of a typed field: "field <field> of type <type>" (`field` as the caller spells it).
std::string FieldOfType(std::string_view field, std::string_view type);

// One member of an object: its key decoded, its value as written (no surrounding white space).
struct RawMember {
  std::string key;
  std::string_view value;
};

// The members of an object in the order written (duplicates kept); nullopt when `text` is not an
// object.
std::optional<std::vector<RawMember>> RawMembers(std::string_view text);
// The members of an object by key, the last of duplicate keys winning; nullopt when `text` is not
// an object.
std::optional<std::map<std::string, std::string_view, std::less<>>> RawMemberMap(
    std::string_view text);
// The value of member `key` as written, the last of duplicate keys winning; nullopt when `text`
// is not an object or has no such member. The view points into `text`.
std::optional<std::string_view> RawMemberValue(std::string_view text, std::string_view key);
// The elements of an array as written; nullopt when `text` is not an array.
std::optional<std::vector<std::string_view>> RawElements(std::string_view text);

// The decoded text of a string literal; nullopt when `raw` is not a string.
std::optional<std::string> RawString(std::string_view raw);

// The text without the white space between its tokens; strings are kept byte for byte.
std::string Compact(std::string_view text);

// An object as its members' texts, ordered by the bytes of the names (the order in which composed
// records write their members).
using RawObject = std::map<std::string, std::string, std::less<>>;

// An object with the given members, keys in ascending byte order (map order), each value
// compacted and otherwise as written, no white space.
std::string EncodeSortedRaw(const RawObject& members);

// Decodes one JSON object into its members. The literal null is the empty object; invalid UTF-8
// reads as U+FFFD; of members named twice the last one counts; values are compacted (white space
// outside strings removed; "<", ">", "&", U+2028 and U+2029 inside strings escaped), or kept as
// their source text when `verbatim`. Anything that is not exactly one JSON object (or null) is an
// error.
Result<RawObject> DecodeRawObject(std::string_view text, bool verbatim = false);

// Checks that `text` is exactly one JSON value; returns it compacted as DecodeRawObject does.
Result<std::string> CheckedCompact(std::string_view text);

// The decoded text of a string value: empty for an empty text or the literal null; an error when
// the value is not a JSON string.
Result<std::string> StringValue(std::string_view value);
// A member's string value: empty for an absent member or the literal null; an error when the
// value is not a JSON string.
Result<std::string> MemberString(const RawObject& obj, std::string_view key);
// A member read as a string where anything else counts as empty.
std::string LooseString(const RawObject& obj, std::string_view key);

}  // namespace nerra::json
