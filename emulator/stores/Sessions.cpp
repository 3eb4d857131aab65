/*
 * Keeps sign-in sessions as rows keyed by a digest of the token, so the plain token leaves only
 * through issuing, and later calls hash what they are given to find its row.
 */
#include "stores/Sessions.h"

namespace palvora::emulator {

Sessions::Sessions(Store& store, const Clock& clock, std::int64_t ttlSeconds)
    : store_(store), clock_(clock), ttlMs_(ttlSeconds * 1000) {
  store_.addSchema(
      "CREATE TABLE IF NOT EXISTS sessions ("
      " token_hash TEXT PRIMARY KEY,"
      " app TEXT NOT NULL,"
      " user_id TEXT NOT NULL,"
      " created_ms INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS sessions_user ON sessions (app, user_id);");
  store_.addAppTable("sessions");
}

std::string Sessions::issueUserToken(const std::string& app, const std::string& userId) {
  std::string token = randomHex(32);
  const std::int64_t now = clock_.nowMs();
  // Expired rows of every application are purged here, while resolve only filters them out. Both
  // agree on the boundary: with a lifetime of 1000 ms at time 5000, a row created at 4000 is
  // deleted here, and resolve accepts 4001 or later.
  if (ttlMs_ > 0) store_.exec("DELETE FROM sessions WHERE created_ms <= ?", {now - ttlMs_});
  store_.exec("INSERT INTO sessions (token_hash, app, user_id, created_ms) VALUES (?, ?, ?, ?)",
              {sha256Hex(token), app, userId, now});
  return token;
}

std::optional<Session> Sessions::resolve(const std::string& token) {
  if (token.empty()) return std::nullopt;
  std::optional<Session> session;
  // A token lives ttlMs_ after it was issued and no longer; without a lifetime every token is
  // younger than the oldest possible time.
  std::int64_t oldest = ttlMs_ > 0 ? clock_.nowMs() - ttlMs_ + 1 : INT64_MIN;
  // The digest is the primary key, so the callback runs at most once.
  store_.exec("SELECT app, user_id FROM sessions WHERE token_hash = ? AND created_ms >= ?",
              {sha256Hex(token), oldest}, [&](const Row& row) {
                session = Session{row.text(0), row.text(1)};
              });
  return session;
}

bool Sessions::revoke(const std::string& token) {
  // An expired row not yet purged still counts as revoked.
  return store_.exec("DELETE FROM sessions WHERE token_hash = ?", {sha256Hex(token)}) > 0;
}

void Sessions::revokeUser(const std::string& app, const std::string& userId) {
  store_.exec("DELETE FROM sessions WHERE app = ? AND user_id = ?", {app, userId});
}

void Sessions::revokeOthers(const std::string& app, const std::string& userId,
                            const std::string& kept) {
  // If `kept` is not one of this user's tokens, all their sessions end.
  store_.exec("DELETE FROM sessions WHERE app = ? AND user_id = ? AND token_hash <> ?",
              {app, userId, sha256Hex(kept)});
}

}  // namespace palvora::emulator
