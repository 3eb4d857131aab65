// The cache stage: under the policy a request captured, the answer from the cache, or the
// reply from the network kept for later. For any installed directory, replies are written
// behind the caller through its write() and entries are remembered parsed (core/CacheMemory.h):
// recognised by the directory's stamp() when it gives one, by the bytes it hands back otherwise.
#include "core/CacheMemory.h"
#include "core/Json.h"
#include "core/stages/Stages.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraMobileConstants.h"

namespace palvora::detail::stages {

namespace {

// A reply worth keeping: a success status and a JSON object that is not the service's error.
bool isGoodJsonReply(const Reply& reply) {
  if (reply.http.status < 200 || reply.http.status > 299) return false;
  const nlohmann::json* json = reply.json();
  return json && json->is_object() && !member(*json, MC_CONTENT_ERROR);
}

Reply cached(const Request& request, const std::string& url, Bytes body) {
  Reply reply;
  reply.method = request.method;
  reply.url = url;
  reply.http.status = 200;
  reply.http.body = std::move(body);
  reply.fromCache = true;
  return reply;
}

// The entry of `key` when it holds a reply the operation can read. An entry that does not
// parse is a miss and is removed, so it cannot stand in for the network forever. A good entry
// is remembered parsed, so that the next hit on the same version of its file is not parsed
// again.
std::optional<Reply> cacheLookup(const Request& request, const std::string& key) {
  const std::shared_ptr<platform::CacheDirectory>& directory = request.cacheDirectory;
  const std::string name = PalvoraCache::entryFileName(key);
  if (std::shared_ptr<const ParsedEntry> remembered = rememberedEntry(directory, name)) {
    // No copy of the parsed reply here: the mapping copies what it keeps.
    Reply reply = cached(request, key, request.mapsParsedOnly ? Bytes() : remembered->bytes);
    reply.setRemembered(std::move(remembered));
    return reply;
  }
  std::optional<VersionedEntry> entry = readVersionedEntry(directory, name);
  if (!entry) return std::nullopt;
  // A directory that names no versions: an entry whose bytes are the ones remembered is not
  // parsed and mapped again.
  if (!entry->version) {
    if (std::shared_ptr<const ParsedEntry> same =
            rememberedWithBytes(directory, name, entry->bytes)) {
      Reply reply = cached(request, key, request.mapsParsedOnly ? Bytes() : same->bytes);
      reply.setRemembered(std::move(same));
      return reply;
    }
  }
  Reply reply = cached(request, key, std::move(entry->bytes));
  if (!isGoodJsonReply(reply)) {
    removeEntry(directory, name);
    return std::nullopt;
  }
  rememberEntry(directory, name, entry->version, reply.http.body, *reply.json());
  return reply;
}

// Keeps a good reply under `key`, written behind the caller (see storeEntryBehind).
void cacheStore(const Request& request, const std::string& key, const Reply& reply) {
  if (!reply.fromCache && isGoodJsonReply(reply)) {
    storeEntryBehind(request.cacheDirectory, PalvoraCache::entryFileName(key), reply.http.body);
  }
}

}  // namespace

Reply throughCache(Request& request, std::string url, const Send& send) {
  if (!request.cacheable) return send(std::move(url));
  // The cache key is the URL exactly as sent; the policy is the one captured.
  const std::int32_t policy = request.settings->cachePolicy;
  switch (policy) {
    case CacheTypeCacheOnly: {
      if (std::optional<Reply> hit = cacheLookup(request, url)) return std::move(*hit);
      Reply miss;
      miss.method = request.method;
      miss.url = url;
      miss.cacheMiss = true;
      return miss;
    }
    case CacheTypeCacheElseNetwork: {
      if (std::optional<Reply> hit = cacheLookup(request, url)) return std::move(*hit);
      Reply reply = send(std::move(url));
      cacheStore(request, reply.url, reply);
      return reply;
    }
    case CacheTypeNetworkElseCache: {
      Reply reply = send(std::move(url));
      // The cache stands in when the service could not answer; a refusal is reported.
      const bool unanswered =
          (!reply.http.received() && reply.http.failure != platform::TransportFailure::Cancelled) ||
          reply.http.status >= 500;
      if (unanswered) {
        if (std::optional<Reply> hit = cacheLookup(request, reply.url)) return std::move(*hit);
      }
      cacheStore(request, reply.url, reply);
      return reply;
    }
    default: {
      Reply reply = send(std::move(url));
      cacheStore(request, reply.url, reply);
      return reply;
    }
  }
}

}  // namespace palvora::detail::stages
