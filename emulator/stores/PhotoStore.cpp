/*
 * Carries a photo through two SQLite tables: uploaded bytes wait in photo_uploads until save, in
 * one transaction, moves them to photos under a new id. From then on the upload row is out of
 * play: find reads the photo's rows, and keepSize adds a row per further size next to the
 * original. A key works once, because save deletes the row it has just read.
 */
#include "stores/PhotoStore.h"

namespace palvora::emulator {

PhotoStore::PhotoStore(Store& store, const Clock& clock) : store_(store), clock_(clock) {
  // The key (id, variant) gives one row per size, which keepSize's replace depends on.
  store_.addSchema(
      "CREATE TABLE IF NOT EXISTS photo_uploads ("
      " key_hash TEXT PRIMARY KEY,"
      " app TEXT NOT NULL,"
      " owner TEXT NOT NULL,"
      " bytes BLOB NOT NULL,"
      " created_ms INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS photos ("
      " id TEXT NOT NULL,"
      " variant TEXT NOT NULL,"
      " app TEXT NOT NULL,"
      " bytes BLOB,"  // NULL: the same bytes as the original
      " PRIMARY KEY (id, variant));");
  store_.addAppTable("photo_uploads");
  store_.addAppTable("photos");
}

std::string PhotoStore::addUpload(const std::string& app, const std::string& owner,
                                  const Bytes& bytes) {
  std::string key = randomHex(16);
  const std::int64_t now = clock_.nowMs();
  store_.transaction([&] {
    // Expired uploads go when the next one arrives, so an old row can outlast its hour and save
    // tests the age again. The two tests meet exactly: a row 3600000 ms old is deleted here and
    // refused there.
    store_.exec("DELETE FROM photo_uploads WHERE created_ms <= ?", {now - kUploadLifetimeMs});
    // Only the digest is stored, so the returned key cannot be read back from the table.
    store_.exec(
        "INSERT INTO photo_uploads (key_hash, app, owner, bytes, created_ms) VALUES (?, ?, ?, ?, "
        "?)",
        {sha256Hex(key), app, owner, bytes, now});
  });
  return key;
}

std::optional<std::string> PhotoStore::save(const std::string& app, const std::string& owner,
                                            const std::string& key) {
  std::optional<std::string> id;
  store_.transaction([&] {
    std::optional<Bytes> bytes;
    std::string digest = sha256Hex(key);
    store_.exec(
        "SELECT bytes FROM photo_uploads WHERE key_hash = ? AND app = ? AND owner = ? AND "
        "created_ms > ?",
        {digest, app, owner, clock_.nowMs() - kUploadLifetimeMs},
        [&](const Row& row) { bytes = row.blob(0); });
    // Leaves the lambda, not save: id stays empty and the caller gets nullopt, the same answer for
    // a wrong key, application or owner.
    if (!bytes) return;
    store_.exec("DELETE FROM photo_uploads WHERE key_hash = ?", {digest});
    id = randomHex(16);
    store_.exec("INSERT INTO photos (id, variant, app, bytes) VALUES (?, ?, ?, ?)",
                {*id, std::string(kOriginal), app, *bytes});
  });
  return id;
}

std::optional<PhotoSize> PhotoStore::find(const std::string& id, const std::string& size) {
  PhotoSize found;
  bool known = false;
  // Rows may come in either order, since each is told apart by its variant. Asking for "org"
  // matches one row and fills only the original, leaving kept empty and sameAsOriginal false.
  store_.exec("SELECT variant, app, bytes FROM photos WHERE id = ? AND variant IN (?, ?)",
              {id, std::string(kOriginal), size}, [&](const Row& row) {
                const std::string which = row.text(0);
                if (which == kOriginal) {
                  known = true;
                  found.original = row.blob(2);
                  found.app = row.text(1);
                }
                if (which == size && which != kOriginal) {
                  if (row.isNull(2)) {
                    found.sameAsOriginal = true;
                  } else {
                    found.kept = row.blob(2);
                  }
                }
              });
  if (!known) return std::nullopt;
  return found;
}

void PhotoStore::keepSize(const std::string& app, const std::string& id, const std::string& size,
                          const std::optional<Bytes>& bytes) {
  SqlValue kept = bytes ? SqlValue(*bytes) : SqlValue(nullptr);
  // Making a size again replaces its row. The size must not be kOriginal, or the original's own
  // bytes would be overwritten.
  store_.exec("INSERT OR REPLACE INTO photos (id, variant, app, bytes) VALUES (?, ?, ?, ?)",
              {id, size, app, kept});
}

std::int64_t PhotoStore::count(const std::string& app) {
  return store_
      .queryInteger("SELECT count(*) FROM photos WHERE app = ? AND variant = ?",
                    {app, std::string(kOriginal)})
      .value_or(0);
}

std::vector<PhotoEntry> PhotoStore::newestFirst(const std::string& app, std::int64_t offset,
                                                std::int64_t limit) {
  std::vector<PhotoEntry> list;
  // Only original rows are listed, so kept sizes add no entries. SQLite gives a new row a rowid
  // above the largest present, hence the order, and length() reports the size without handing over
  // the bytes.
  store_.exec(
      "SELECT id, length(bytes) FROM photos WHERE app = ? AND variant = ?"
      " ORDER BY rowid DESC LIMIT ? OFFSET ?",
      {app, std::string(kOriginal), limit, offset}, [&](const Row& row) {
        list.push_back(PhotoEntry{row.text(0), row.integer(1)});
      });
  return list;
}

}  // namespace palvora::emulator
