/*
 * Downloads an issuer's key-set document as text and leaves the parsing to its caller. FetchJWKS
 * checks the starting URL with AllowedKeySetURL, then loops: one request per hop, Resolve for a
 * redirect's target, and the same URL check before that target is requested. One monotonic
 * deadline covers the whole chain, so each request gets the time the earlier ones left.
 */
#include "tokenauth/fetch.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <chrono>

#include "base/text.h"
#include "base/time_source.h"
#include "config/config.h"
#include "net/http_client.h"

namespace nerra::tokenauth {
namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int64_t SteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             TimeSource::Real().MonotonicNow().time_since_epoch())
      .count();
}

// `location` resolved against `base`.
Result<std::string> Resolve(std::string_view base, std::string_view location) {
  // The base must be absolute, while the Location may be relative: /keys keeps the scheme and host
  // of the base.
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return Errorf("jwks fetch: unusable redirect location {}", Quote(location));
  boost::urls::url dest;
  if (auto r = boost::urls::resolve(*b, *ref, dest); !r) {
    return Errorf("jwks fetch: unusable redirect location {}", Quote(location));
  }
  return std::string(dest.buffer());
}

}  // namespace

bool AllowedKeySetURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || u->host().empty()) return false;
  if (EqualFoldASCII(u->scheme(), "https")) return true;
  if (!EqualFoldASCII(u->scheme(), "http")) return false;
  // IsLoopbackAddr is given host:port text, so port 0 is appended and an IPv6 address gets its
  // brackets: ::1 becomes [::1]:0.
  const std::string host = u->host_type() == boost::urls::host_type::ipv6
                               ? "[" + std::string(u->host_address()) + "]"
                               : std::string(u->host());
  return config::IsLoopbackAddr(host + ":0");
}

Result<std::string> FetchJWKS(net::HttpClient& client, std::string_view url, int64_t timeout_ns) {
  const int64_t deadline = SteadyNanos() + timeout_ns;
  std::string current(url);
  if (!AllowedKeySetURL(current)) {
    return Errorf("jwks fetch: {} is not an https URL", Quote(current));
  }
  for (int hop = 0;; ++hop) {
    const int64_t left = deadline - SteadyNanos();
    if (left <= 0) return net::ErrTimeout;
    net::ClientRequest req;
    req.url = current;
    req.timeout_ns = left;
    NERRA_ASSIGN_OR_RETURN(net::ClientResponse res, client.Do(std::move(req)));
    std::string_view location = res.headers.Get("Location");
    // A redirect status without a Location is not followed; it falls through to the status check
    // and fails like other answers that are not 200.
    if (IsRedirect(res.status) && !location.empty()) {
      // hop counts the redirects already followed, so with a limit of 10 the eleventh request may
      // still answer 200 but not redirect again.
      if (hop == kMaxRedirects) {
        return Errorf("jwks fetch: stopped after {} redirects from {}", kMaxRedirects, url);
      }
      NERRA_ASSIGN_OR_RETURN(current, Resolve(current, location));
      if (!AllowedKeySetURL(current)) {
        return Errorf("jwks fetch: redirect to {} refused — the key set is fetched over https only",
                      Quote(current));
      }
      continue;
    }
    if (res.status != 200) return Errorf("jwks fetch: HTTP {} from {}", res.status, url);
    if (res.body.size() > kMaxDocumentBytes) res.body.resize(kMaxDocumentBytes);
    return std::move(res.body);
  }
}

}  // namespace nerra::tokenauth
