/*
 * Keeps accounts in one SQLite table and turns its rows into Account values and back. The
 * constructor brings the table to its present shape before the other methods can run. Single
 * lookups by an identity column go through findBy; create checks the identities and inserts in one
 * transaction, while save rewrites the other fields of a row found by application and id. An
 * address is held in two forms: email, compared without regard to ASCII letter case, and
 * email_folded, which byEmailFolded and foldedTaken compare.
 */
#include "stores/AccountStore.h"

#include <utility>

namespace palvora::emulator {

namespace {

using Text = std::optional<std::string>;

// An absent value must become NULL, not "": the unique indexes let NULLs repeat, but two accounts
// of one application with an empty Facebook id would collide.
SqlValue sqlText(const Text& value) {
  if (!value) return nullptr;
  return *value;
}

Text rowText(const Row& row, int column) {
  if (row.isNull(column)) return std::nullopt;
  return row.text(column);
}

// accountFrom reads these by position, so a change of order or a new column in the middle must be
// matched there.
constexpr const char* kColumns =
    "id, email, nickname, name, surname, facebook_id, twitter_id, password_hash, active, "
    "created_ms";

Account accountFrom(const Row& row) {
  Account a;
  a.id = row.text(0);
  a.email = rowText(row, 1);
  a.nickname = row.text(2);
  a.name = rowText(row, 3);
  a.surname = rowText(row, 4);
  a.facebookId = rowText(row, 5);
  a.twitterId = rowText(row, 6);
  a.passwordHash = rowText(row, 7);
  a.active = row.integer(8) != 0;
  a.createdMs = row.integer(9);
  return a;
}

}  // namespace

AccountStore::AccountStore(Store& store, const Clock& clock) : store_(store), clock_(clock) {
  // Held through all the steps, so no other holder of the mutex comes between looking for the
  // column and adding it.
  StoreLock guard(store_.mutex());
  // E-mail addresses are unique per application regardless of letter case; NULLs (accounts
  // without an address) never collide.
  store_.addSchema(
      "CREATE TABLE IF NOT EXISTS accounts ("
      " app TEXT NOT NULL,"
      " id TEXT NOT NULL,"
      " email TEXT COLLATE NOCASE,"
      " nickname TEXT NOT NULL,"
      " name TEXT,"
      " surname TEXT,"
      " facebook_id TEXT,"
      " twitter_id TEXT,"
      " password_hash TEXT,"
      " active INTEGER NOT NULL DEFAULT 1,"
      " created_ms INTEGER NOT NULL,"
      " PRIMARY KEY (app, id));"
      "CREATE UNIQUE INDEX IF NOT EXISTS accounts_email ON accounts (app, email);"
      "CREATE UNIQUE INDEX IF NOT EXISTS accounts_facebook ON accounts (app, facebook_id);"
      "CREATE UNIQUE INDEX IF NOT EXISTS accounts_twitter ON accounts (app, twitter_id);");
  // Step 2: the folded address, added to tables made before it and filled in.
  bool hasFolded = false;
  // table_info gives one row per column with its name at position 1. The look is needed because
  // SQLite's ADD COLUMN fails on a column that exists; a table just created above lacks it too and
  // gets it here.
  store_.exec("PRAGMA table_info(accounts)", {},
              [&](const Row& row) { hasFolded = hasFolded || row.text(1) == "email_folded"; });
  if (!hasFolded) store_.addSchema("ALTER TABLE accounts ADD COLUMN email_folded TEXT;");
  // Comes after the column it names, and is not unique: older accounts may fold to the same text,
  // and a unique index could then not be built.
  store_.addSchema(
      "CREATE INDEX IF NOT EXISTS accounts_email_folded ON accounts (app, email_folded);");
  // The rows are collected first, so the table is not updated while the SELECT is still reading
  // it.
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> unfilled;
  store_.exec(
      "SELECT app, id, email FROM accounts WHERE email IS NOT NULL AND email_folded IS NULL", {},
      [&](const Row& row) {
        unfilled.push_back({{row.text(0), row.text(1)}, row.text(2)});
      });
  if (!unfilled.empty()) {
    store_.transaction([&] {
      for (const auto& [key, email] : unfilled) {
        // An address that cannot be folded is stored as it stands; left NULL, it would be picked
        // up again at each opening.
        store_.exec("UPDATE accounts SET email_folded = ? WHERE app = ? AND id = ?",
                    {foldedForComparison(email).value_or(email), key.first, key.second});
      }
    });
  }
  store_.addAppTable("accounts");
}

// The column name is spliced in because SQL parameters stand for values only. At most one row
// matches, since these columns are unique within an application. The column's NOCASE collation
// applies to email, so "ANN" finds "ann".
std::optional<Account> AccountStore::findBy(const std::string& app, const char* column,
                                            const std::string& value) {
  std::optional<Account> found;
  // `column` is one of the identity columns named below, never text from a request.
  store_.exec(
      std::string("SELECT ") + kColumns + " FROM accounts WHERE app = ? AND " + column + " = ?",
      {app, value}, [&](const Row& row) { found = accountFrom(row); });
  return found;
}

std::optional<Account> AccountStore::byEmail(const std::string& app, const std::string& email) {
  return findBy(app, "email", email);
}

std::optional<Account> AccountStore::byFacebookId(const std::string& app, const std::string& id) {
  return findBy(app, "facebook_id", id);
}

std::optional<Account> AccountStore::byTwitterId(const std::string& app, const std::string& id) {
  return findBy(app, "twitter_id", id);
}

std::optional<Account> AccountStore::byId(const std::string& app, const std::string& id) {
  return findBy(app, "id", id);
}

std::optional<Account> AccountStore::byEmailFolded(const std::string& app,
                                                   const std::string& email) {
  if (std::optional<Account> exact = byEmail(app, email)) return exact;
  std::optional<std::string> folded = foldedForComparison(email);
  if (!folded) return std::nullopt;
  std::vector<Account> found;
  // Two rows are enough to tell a single match from a collision.
  store_.exec(std::string("SELECT ") + kColumns +
                  " FROM accounts WHERE app = ? AND email_folded = ? LIMIT 2",
              {app, *folded}, [&](const Row& row) { found.push_back(accountFrom(row)); });
  if (found.size() != 1) return std::nullopt;  // none, or colliding accounts made before
  return found.front();
}

// An address that cannot be folded counts as not taken.
bool AccountStore::foldedTaken(const std::string& app, const std::string& email) {
  std::optional<std::string> folded = foldedForComparison(email);
  return folded && store_.queryInteger("SELECT 1 FROM accounts WHERE app = ? AND email_folded = ?",
                                       {app, *folded});
}

// Absent identities are skipped. No ids are compared, so for an account already stored its own row
// makes this true.
bool AccountStore::taken(const std::string& app, const Account& a) {
  return (a.email && byEmail(app, *a.email)) ||
         (a.facebookId && byFacebookId(app, *a.facebookId)) ||
         (a.twitterId && byTwitterId(app, *a.twitterId));
}

std::vector<Account> AccountStore::all(const std::string& app) {
  std::vector<Account> out;
  store_.exec(std::string("SELECT ") + kColumns + " FROM accounts WHERE app = ? ORDER BY rowid",
              {app}, [&](const Row& row) { out.push_back(accountFrom(row)); });
  return out;
}

// Check and insert share a transaction, so two callers cannot both find an address free. On a
// false return `a` is unchanged.
bool AccountStore::create(const std::string& app, Account& a, bool folded) {
  bool created = false;
  store_.transaction([&] {
    if (taken(app, a) || (folded && a.email && foldedTaken(app, *a.email))) return;
    a.id = "user-" + randomHex(8);
    a.createdMs = clock_.nowMs();
    Text foldedEmail;
    // Stored whether or not `folded` was asked for, so byEmailFolded also finds accounts made
    // without that check.
    if (a.email) foldedEmail = foldedForComparison(*a.email).value_or(*a.email);
    store_.exec(
        "INSERT INTO accounts (app, id, email, nickname, name, surname, facebook_id, twitter_id,"
        " password_hash, active, created_ms, email_folded) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
        " ?, ?)",
        {app, a.id, sqlText(a.email), a.nickname, sqlText(a.name), sqlText(a.surname),
         sqlText(a.facebookId), sqlText(a.twitterId), sqlText(a.passwordHash),
         std::int64_t{a.active ? 1 : 0}, a.createdMs, sqlText(foldedEmail)});
    created = true;
  });
  return created;
}

// A changed address, Facebook id or Twitter id in `a` is not written. When no row matches, nothing
// happens and nothing is reported.
void AccountStore::save(const std::string& app, const Account& a) {
  store_.exec(
      "UPDATE accounts SET nickname = ?, name = ?, surname = ?, password_hash = ?, active = ?"
      " WHERE app = ? AND id = ?",
      {a.nickname, sqlText(a.name), sqlText(a.surname), sqlText(a.passwordHash),
       std::int64_t{a.active ? 1 : 0}, app, a.id});
}

std::int64_t AccountStore::count(const std::string& app) {
  return store_.queryInteger("SELECT count(*) FROM accounts WHERE app = ?", {app}).value_or(0);
}

// The id breaks ties between accounts of the same millisecond, so successive pages neither repeat
// nor skip one while the table is unchanged.
std::vector<Account> AccountStore::newestFirst(const std::string& app, std::int64_t offset,
                                               std::int64_t limit) {
  std::vector<Account> out;
  store_.exec(std::string("SELECT ") + kColumns +
                  " FROM accounts WHERE app = ? ORDER BY created_ms DESC, id LIMIT ? OFFSET ?",
              {app, limit, offset}, [&](const Row& row) { out.push_back(accountFrom(row)); });
  return out;
}

}  // namespace palvora::emulator
