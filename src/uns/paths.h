// Rules for the namespace paths and names that commands turn into topics.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace nerra::uns {

// The position-path rule: not empty; every "/"-separated segment non-empty, without "+" or "#"
// and without a control character (below U+0020, or U+007F).
Status ValidatePositionPath(std::string_view path);

// A path segment made from a free-form name (a connector tag's name): "/", "+", "#", space,
// every character below U+0020 and U+007F become "_", invalid UTF-8 bytes become U+FFFD, "_" is
// trimmed from both ends, and an empty result becomes "tag". The result always passes the
// position-path rule as one segment.
std::string Sanitize(std::string_view name);

// `s` with every byte that begins no valid UTF-8 sequence replaced by U+FFFD, as a Go JSON
// decoder reads the strings of a document; `s` itself when it is valid.
std::string ReplaceInvalidUTF8(std::string_view s);

}  // namespace nerra::uns
