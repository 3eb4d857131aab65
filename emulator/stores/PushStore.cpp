/*
 * Keeps devices, groups, memberships and sends in four tables tied together by application and by
 * plain names, with no foreign keys, so the methods themselves keep the rows consistent.
 * Registering and unregistering change several tables and therefore run in a transaction. Sends
 * are stored with their lists as JSON text, which is parsed again when they are read.
 */
#include "stores/PushStore.h"

namespace palvora::emulator {

namespace {

using Json = nlohmann::json;

// Parses without exceptions: text that is not JSON comes back as a JSON string holding it, so one
// bad column does not fail a whole listing. For example ["a"] gives an array, while abc gives the
// string "abc".
Json parsed(const std::string& text) {
  Json value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json(text) : value;
}

// The order must match the column numbers in sendFrom; both send listings select these columns.
constexpr const char* kSendColumns = "id, message, channels, device_groups, sent_ms, results";

PushSend sendFrom(const Row& row) {
  return PushSend{row.text(0),         row.text(1),    parsed(row.text(2)),
                  parsed(row.text(3)), row.integer(4), parsed(row.text(5))};
}

}  // namespace

PushStore::PushStore(Store& store, const Clock& clock) : store_(store), clock_(clock) {
  // The seq of push_groups records the order of creation, which groups() and device() sort by. The
  // index on (app, seq) lets the send listings walk one application's sends in order without
  // sorting.
  store_.addSchema(
      "CREATE TABLE IF NOT EXISTS push_devices ("
      " app TEXT NOT NULL,"
      " reg_id TEXT NOT NULL,"
      " channel TEXT NOT NULL,"
      " registered_ms INTEGER NOT NULL,"
      " PRIMARY KEY (app, reg_id));"
      "CREATE TABLE IF NOT EXISTS push_groups ("
      " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
      " app TEXT NOT NULL,"
      " name TEXT NOT NULL,"
      " UNIQUE (app, name));"
      "CREATE TABLE IF NOT EXISTS push_memberships ("
      " app TEXT NOT NULL,"
      " reg_id TEXT NOT NULL,"
      " group_name TEXT NOT NULL,"
      " PRIMARY KEY (app, reg_id, group_name));"
      "CREATE TABLE IF NOT EXISTS push_sends ("
      " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
      " app TEXT NOT NULL,"
      " id TEXT NOT NULL,"
      " message TEXT NOT NULL,"
      " channels TEXT NOT NULL,"
      " device_groups TEXT NOT NULL,"
      " sent_ms INTEGER NOT NULL,"
      " results TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS push_sends_app ON push_sends (app, seq)");
  store_.addAppTable("push_devices");
  store_.addAppTable("push_groups");
  store_.addAppTable("push_memberships");
  store_.addAppTable("push_sends");
}

void PushStore::registerDevice(const std::string& app, const std::string& regId,
                               const std::string& channel,
                               const std::optional<std::vector<std::string>>& groups) {
  store_.transaction([&] {
    // A known device changes only its channel. Its date stays, so registering again does not move
    // it up in devicesNewestFirst.
    store_.exec(
        "INSERT INTO push_devices (app, reg_id, channel, registered_ms) VALUES (?, ?, ?, ?)"
        " ON CONFLICT (app, reg_id) DO UPDATE SET channel = excluded.channel",
        {app, regId, channel, clock_.nowMs()});
    // No list and an empty list differ: nullopt stops here, while an empty list goes on to delete
    // every membership and adds none.
    if (!groups) return;
    store_.exec("DELETE FROM push_memberships WHERE app = ? AND reg_id = ?", {app, regId});
    for (const std::string& group : *groups) {
      // An existing group is left alone and so keeps its seq and its place in the order. Names
      // repeated in the list are harmless: a, b, a gives two memberships. The group row is needed
      // as well as the membership, because device() joins the two.
      store_.exec("INSERT OR IGNORE INTO push_groups (app, name) VALUES (?, ?)", {app, group});
      store_.exec(
          "INSERT OR IGNORE INTO push_memberships (app, reg_id, group_name) VALUES (?, ?, ?)",
          {app, regId, group});
    }
  });
}

bool PushStore::unregisterDevice(const std::string& app, const std::string& regId) {
  int removed = 0;
  store_.transaction([&] {
    removed = store_.exec("DELETE FROM push_devices WHERE app = ? AND reg_id = ?", {app, regId});
    // Without this, a device registered again later without a group list would get its old
    // memberships back.
    store_.exec("DELETE FROM push_memberships WHERE app = ? AND reg_id = ?", {app, regId});
  });
  return removed > 0;
}

std::vector<std::string> PushStore::groups(const std::string& app) {
  std::vector<std::string> names;
  store_.exec("SELECT name FROM push_groups WHERE app = ? ORDER BY seq", {app},
              [&](const Row& row) { names.push_back(row.text(0)); });
  return names;
}

std::optional<PushDevice> PushStore::device(const std::string& app, const std::string& regId) {
  // Held across both statements, so that another thread taking this lock cannot change the device
  // or its groups between them.
  StoreLock guard(store_.mutex());
  std::optional<PushDevice> device;
  store_.exec("SELECT channel, registered_ms FROM push_devices WHERE app = ? AND reg_id = ?",
              {app, regId}, [&](const Row& row) {
                device = PushDevice{regId, row.text(0), row.integer(1), {}};
              });
  if (!device) return std::nullopt;
  // The join is there for the order: memberships hold only the group's name, and its seq is in
  // push_groups.
  store_.exec(
      "SELECT m.group_name FROM push_memberships m JOIN push_groups g"
      " ON g.app = m.app AND g.name = m.group_name"
      " WHERE m.app = ? AND m.reg_id = ? ORDER BY g.seq",
      {app, regId}, [&](const Row& row) { device->groups.push_back(row.text(0)); });
  return device;
}

std::int64_t PushStore::countDevices(const std::string& app, const std::string& channel,
                                     const std::optional<std::vector<std::string>>& groups) {
  if (!groups) {
    return store_
        .queryInteger("SELECT COUNT(*) FROM push_devices WHERE app = ? AND channel = ?",
                      {app, channel})
        .value_or(0);
  }
  // EXISTS counts a device once however many of the groups it is in: a member of both a and b adds
  // one for the list a, b. The names are bound as one JSON array that json_each unfolds, so the
  // statement is the same for any number of them. An empty list matches no device, unlike nullopt,
  // which counts the whole channel.
  return store_
      .queryInteger(
          "SELECT COUNT(*) FROM push_devices d WHERE d.app = ? AND d.channel = ? AND EXISTS"
          " (SELECT 1 FROM push_memberships m WHERE m.app = d.app AND m.reg_id = d.reg_id"
          " AND m.group_name IN (SELECT value FROM json_each(?)))",
          {app, channel, jsonText(Json(*groups))})
      .value_or(0);
}

void PushStore::recordSend(const std::string& app, const PushSend& send) {
  // A null deviceGroups is written as an empty array, so that readers get an array back rather
  // than a JSON null.
  store_.exec(
      "INSERT INTO push_sends (app, id, message, channels, device_groups, sent_ms, results)"
      " VALUES (?, ?, ?, ?, ?, ?, ?)",
      {app, send.id, send.message, jsonText(send.channels),
       jsonText(send.deviceGroups.is_null() ? Json::array() : send.deviceGroups), send.sentMs,
       jsonText(send.results)});
}

std::vector<PushSend> PushStore::lastSends(const std::string& app, std::int64_t limit) {
  std::vector<PushSend> list;
  // The inner query picks the newest rows and the outer one turns them round. With sends 1 to 5
  // and a limit of 2, it picks 5 and 4 and returns 4, then 5.
  store_.exec(std::string("SELECT ") + kSendColumns +
                  " FROM (SELECT * FROM push_sends WHERE app = ? ORDER BY seq DESC LIMIT ?)"
                  " ORDER BY seq",
              {app, limit}, [&](const Row& row) { list.push_back(sendFrom(row)); });
  return list;
}

std::int64_t PushStore::deviceCount(const std::string& app) {
  return store_.queryInteger("SELECT count(*) FROM push_devices WHERE app = ?", {app}).value_or(0);
}

std::int64_t PushStore::sendCount(const std::string& app) {
  return store_.queryInteger("SELECT count(*) FROM push_sends WHERE app = ?", {app}).value_or(0);
}

std::vector<PushDevice> PushStore::devicesNewestFirst(const std::string& app, std::int64_t offset,
                                                      std::int64_t limit) {
  std::vector<PushDevice> list;
  // Each device's groups come as one JSON array in a single column, so a page takes one statement
  // and LIMIT counts devices, not memberships. The reg_id settles equal dates, which keeps the
  // order the same from page to page.
  store_.exec(
      "SELECT d.reg_id, d.channel, d.registered_ms,"
      " (SELECT json_group_array(group_name) FROM (SELECT group_name FROM push_memberships m"
      "  WHERE m.app = d.app AND m.reg_id = d.reg_id ORDER BY group_name LIMIT 100))"
      " FROM push_devices d WHERE d.app = ? ORDER BY d.registered_ms DESC, d.reg_id"
      " LIMIT ? OFFSET ?",
      {app, limit, offset}, [&](const Row& row) {
        PushDevice device{row.text(0), row.text(1), row.integer(2), {}};
        Json groups = parsed(row.text(3));
        // parsed can return a string instead of an array, so both the array and its elements are
        // checked before get, which would throw on another type.
        if (groups.is_array()) {
          for (const Json& name : groups) {
            if (name.is_string()) device.groups.push_back(name.get<std::string>());
          }
        }
        list.push_back(std::move(device));
      });
  return list;
}

std::vector<std::pair<std::string, std::int64_t>> PushStore::groupSizes(const std::string& app,
                                                                        std::int64_t limit) {
  std::vector<std::pair<std::string, std::int64_t>> sizes;
  // Counting in a subquery keeps groups without members in the list with 0; a plain join would
  // drop them. Such groups occur, since unregistering a device leaves its groups in place.
  store_.exec(
      "SELECT g.name, (SELECT count(*) FROM push_memberships m WHERE m.app = g.app AND"
      " m.group_name = g.name) FROM push_groups g WHERE g.app = ? ORDER BY g.name LIMIT ?",
      {app, limit}, [&](const Row& row) { sizes.emplace_back(row.text(0), row.integer(1)); });
  return sizes;
}

std::vector<PushSend> PushStore::sendsNewestFirst(const std::string& app, std::int64_t offset,
                                                  std::int64_t limit) {
  std::vector<PushSend> list;
  // Pages are cut by offset, so a send recorded between two calls moves the rest down by one, and
  // the next page can begin with the last send of the page before.
  store_.exec(std::string("SELECT ") + kSendColumns +
                  " FROM push_sends WHERE app = ? ORDER BY seq DESC LIMIT ? OFFSET ?",
              {app, limit, offset}, [&](const Row& row) { list.push_back(sendFrom(row)); });
  return list;
}

}  // namespace palvora::emulator
