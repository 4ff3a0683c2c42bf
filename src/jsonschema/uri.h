// URI references as schemas use them: resolution against a base (RFC 3986, section 5) and
// fragments. Internal to the validator.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace nerra::jsonschema::uri {

// `ref` resolved against the absolute URI `base`.
std::string Resolve(std::string_view base, std::string_view ref);

// {uri without fragment, fragment (percent-decoded)}; the fragment is empty when absent.
std::pair<std::string, std::string> SplitFragment(std::string_view uri);

// True when `s` has a scheme ("urn:", "https:", ...).
bool IsAbsolute(std::string_view s);

std::string PercentDecode(std::string_view s);

}  // namespace nerra::jsonschema::uri
