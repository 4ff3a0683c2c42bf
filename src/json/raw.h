// Source-text views of the values inside a JSON document, for callers that must keep a sub-value
// byte for byte (a payload carried inside a command, numbers with the digits they were written
// with) instead of re-encoding it from a parsed tree.
//
// Every function here expects a text that is valid JSON (checked with Parse first); on any other
// text its answer is unspecified, but it never reads past the text.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nerra::json {

// The kind of a value, told by its first byte.
enum class RawKind { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };
RawKind KindOf(std::string_view raw);
// "null", "bool", "number", "string", "array", "object" or "value".
std::string_view KindName(RawKind kind);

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

// An object with the given members, keys in ascending byte order (map order), each value
// compacted and otherwise as written, no white space.
std::string EncodeSortedRaw(const std::map<std::string, std::string, std::less<>>& members);

}  // namespace nerra::json
