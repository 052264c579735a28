#pragma once
// How a site's files should be served: the cache headers the publisher recommends (the nginx
// configuration in deploy/nginx sends them, `deploy` sets them on a bucket's files), and how a
// Cache-Control header that `verify` saw compares with them. Pure.

#include <optional>
#include <string>
#include <string_view>

namespace qm::publish {

// The pointer to the current release: any cache must ask the server again before it reuses its copy.
inline constexpr std::string_view kManifestCacheControl = "no-cache";
// Archived manifests: nothing depends on caching them.
inline constexpr std::string_view kArchiveCacheControl = "no-cache";
// Objects are named by their digest and never rewritten: cached anywhere, for a year.
inline constexpr std::string_view kObjectCacheControl = "public, max-age=31536000, immutable";

// The kind of file a header was seen on.
enum class Served { manifest, object };

// What goes wrong for players when a file of kind `what` is served with `cacheControl` (nullopt:
// without that header), in a few words; nullopt when it does what the recommended value does. A
// manifest may be cached for 60 seconds at most without asking the server again; an object must
// be cacheable by shared caches for a day at least.
std::optional<std::string> cachingProblem(Served what, const std::optional<std::string>& cacheControl);

}  // namespace qm::publish
