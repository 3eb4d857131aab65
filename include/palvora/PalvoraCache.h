/// @file
/// The local response cache (one file per request URL) and the stored current-user record.
///
/// Threads: every call may run on any thread at the same time as any other. Entries are replaced
/// atomically (a reader sees the old or the new reply, never a torn one). The cache policy
/// (PalvoraClient::setCacheType) and the stored current user are process-wide.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

/// Cache policies for cache-enabled sends (values of PalvoraClient::setCacheType).
enum CacheType : std::int32_t {
  CacheTypeDefault = 0,           ///< network only; replies are stored
  CacheTypeCacheOnly = 1,         ///< cache only; a miss gives no body and no error
  CacheTypeNetworkOnly = 2,       ///< as CacheTypeDefault
  CacheTypeCacheElseNetwork = 3,  ///< cache first, network on a miss
  CacheTypeNetworkElseCache = 4,  ///< network first, the cache when the request fails
};

class PalvoraUser;

/// The response cache and the stored current-user record (all static).
class PalvoraCache {
 public:
  /// Raw bytes.
  using Bytes = std::vector<std::uint8_t>;

  /// Stores `value` as the entry of `key`; false when nothing was written (absent value included).
  static bool addToCacheWithKey(const std::string& key, const std::optional<Bytes>& value);
  /// The entry of `key`, or absent on a miss.
  static std::optional<Bytes> getFromCacheWithKey(const std::string& key);
  /// Removes every response cache file, logging each removal.
  static void clearCache();
  /// The file name of a key's entry: "Cache_Path_" + MD5 of the key + ".txt".
  static std::string entryFileName(const std::string& key);
  /// MD5 of the text's UTF-8 bytes as 32 lower-case hexadecimal digits.
  static std::string MD5(const std::string& text);

  /// Stores the signed-in user's record (the password only in the secure credential store).
  static void addUserToCacheWithKey(const PalvoraUser& user);
  /// The stored current user as a new object, or nullptr when none is stored.
  static std::shared_ptr<PalvoraUser> getUserFromCacheWithKey();
  /// Removes the stored current-user record and its password item.
  static void deleteUserFromCache();
};

PALVORA_API_END
