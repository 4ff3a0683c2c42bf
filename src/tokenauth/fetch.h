// The key-set fetch: one GET of the issuer's key-set document over HTTPS.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nerra::net {
class HttpClient;
}

namespace nerra::tokenauth {

// The most of a key-set document that is read; a longer body is cut there (and then fails to
// parse).
inline constexpr size_t kMaxDocumentBytes = 1 << 20;
inline constexpr int64_t kFetchTimeoutNanos = 10'000'000'000;
inline constexpr int kMaxRedirects = 10;

// True for an https URL, or an http URL whose host is a loopback address or "localhost": where
// the key set may come from, and where a redirect may lead.
bool AllowedKeySetURL(std::string_view url);

// GETs `url` with `client`, following at most 10 redirects (301, 302, 303, 307, 308) to allowed
// URLs, all within `timeout_ns`; answers at most the first 1 MiB of a 200 answer's body (the
// client's own response cap refuses a longer body beyond that cap). Any other status fails with
// "jwks fetch: HTTP %d from %s". Blocks: call it from a task thread or the blocking pool.
Result<std::string> FetchJWKS(net::HttpClient& client, std::string_view url,
                              int64_t timeout_ns = kFetchTimeoutNanos);

}  // namespace nerra::tokenauth
