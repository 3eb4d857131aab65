/*
 * Issues single-use tokens and uses them up, storing only the SHA-256 digest of each key. The
 * caller gets the key itself from issue and must present it to consume with the same application,
 * path and action.
 */
#include "stores/ActionTokenStore.h"

namespace palvora::emulator {

ActionTokenStore::ActionTokenStore(Store& store, const Clock& clock)
    : store_(store), clock_(clock) {
  store_.addSchema(
      "CREATE TABLE IF NOT EXISTS action_tokens ("
      " key_hash TEXT PRIMARY KEY,"
      " app TEXT NOT NULL,"
      " path TEXT NOT NULL,"
      " action TEXT NOT NULL,"
      " created_ms INTEGER NOT NULL);");
  store_.addAppTable("action_tokens");
}

std::string ActionTokenStore::issue(const std::string& app, const std::string& path,
                                    const std::string& action) {
  const std::int64_t now = clock_.nowMs();
  std::string key = randomHex(16);
  store_.write([&] {
    store_.exec("DELETE FROM action_tokens WHERE created_ms <= ?", {now - kLifetimeMs});
    store_.exec(
        "INSERT INTO action_tokens (key_hash, app, path, action, created_ms) VALUES (?, ?, ?, ?, "
        "?)",
        {sha256Hex(key), app, path, action, now});
  });
  return key;
}

// One DELETE both checks and uses up the token, so a key presented twice succeeds once. The limit
// agrees with the cleanup in issue: at an age of exactly 3600000 ms the token is void.
bool ActionTokenStore::consume(const std::string& app, const std::string& key,
                               const std::string& path, const std::string& action) {
  return store_.exec(
             "DELETE FROM action_tokens WHERE key_hash = ? AND app = ? AND path = ? AND action = ?"
             " AND created_ms > ?",
             {sha256Hex(key), app, path, action, clock_.nowMs() - kLifetimeMs}) > 0;
}

}  // namespace palvora::emulator
