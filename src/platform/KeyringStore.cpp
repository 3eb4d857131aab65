// The desktop keyring as the credential store: items kept in the Secret Service through
// libsecret when one answers on the session bus, the 0600 file otherwise.
//
// Items live in the default collection under the schema "org.palvora.Credential" with the
// attributes "application" (the application name when the store was made) and "name". Nothing
// here ever asks the user anything: the service object refuses every prompt (unlocking or
// creating a collection), so a locked, missing or vanished keyring makes the operation use the
// file instead. Items found in the file while the keyring answers are moved into it and the
// file is removed; an item both hold keeps the keyring's value, except the items this store
// itself wrote or removed while the keyring could not serve: those changes are newer and are
// applied to the keyring when it serves again.
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "palvora/common/ThreadSafety.h"
#include "palvora/PalvoraPlatform.h"
#include "platform/AtomicFile.h"
#include "platform/KeyringStore.h"

namespace palvora::platform {

namespace {

constexpr gint kCallTimeoutMs = 10000;  // each D-Bus call to the service

// --- A SecretService that never prompts ----------------------------------------------------

GVariant* refusePromptSync(SecretService*, SecretPrompt*, GCancellable*, const GVariantType*,
                           GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                      "the keyring asked for a prompt; prompts are refused");
  return nullptr;
}

void refusePromptAsync(SecretService* self, SecretPrompt*, const GVariantType*, GCancellable*,
                       GAsyncReadyCallback callback, gpointer userData) {
  GTask* task = g_task_new(self, nullptr, callback, userData);
  g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED,
                          "the keyring asked for a prompt; prompts are refused");
  g_object_unref(task);
}

GVariant* refusePromptFinish(SecretService*, GAsyncResult* result, GError** error) {
  return static_cast<GVariant*>(g_task_propagate_pointer(G_TASK(result), error));
}

void promptlessClassInit(gpointer klass, gpointer) {
  SecretServiceClass* service = SECRET_SERVICE_CLASS(klass);
  service->prompt_sync = refusePromptSync;
  service->prompt_async = refusePromptAsync;
  service->prompt_finish = refusePromptFinish;
}

GType promptlessServiceType() {
  static const GType type = g_type_register_static_simple(
      SECRET_TYPE_SERVICE, "PalvoraPromptlessSecretService", sizeof(SecretServiceClass),
      promptlessClassInit, sizeof(SecretService), nullptr, static_cast<GTypeFlags>(0));
  return type;
}

const SecretSchema* credentialSchema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.palvora.Credential";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

void clear(GError*& error) {
  if (error) g_error_free(error);
  error = nullptr;
}

// --- The keyring: the few Secret Service operations the store needs -------------------------

class Keyring {
 public:
  enum class State { kFound, kMissing, kUnavailable };
  struct Lookup {
    State state;
    std::string value;
  };

  // The keyring when a Secret Service answers on the session bus (a session is opened with
  // it), else nullptr.
  static std::unique_ptr<Keyring> open(const std::string& application) {
    if (!sessionBusKnown()) return nullptr;
    GError* error = nullptr;
    SecretService* service = secret_service_open_sync(promptlessServiceType(), nullptr,
                                                      SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    clear(error);
    if (!service) return nullptr;
    g_dbus_proxy_set_default_timeout(G_DBUS_PROXY(service), kCallTimeoutMs);
    // A session bus that goes away must not end the application (GLib's default for the
    // shared connection): the store then keeps to the file.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), FALSE);
    return std::unique_ptr<Keyring>(new Keyring(service, application));
  }

  ~Keyring() { g_object_unref(service_); }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // True once a call failed (the service vanished, or refused): the keyring is then opened
  // anew before its next use, since a restarted service knows nothing of this session.
  bool failed() const { return failed_; }

  // The item's value. Locked items are not unlocked: they make the keyring unavailable.
  Lookup lookup(const std::string& name) {
    GError* error = nullptr;
    Attributes attributes(application_, name);
    GList* items = secret_service_search_sync(
        service_, credentialSchema(), attributes.table,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    if (failedWith(error)) return {State::kUnavailable, {}};
    Lookup result{items ? State::kUnavailable : State::kMissing, {}};
    for (GList* i = items; i; i = i->next) {
      SecretItem* item = SECRET_ITEM(i->data);
      if (secret_item_get_locked(item)) continue;
      SecretValue* secret = secret_item_get_secret(item);
      if (!secret) continue;
      gsize length = 0;
      const gchar* bytes = secret_value_get(secret, &length);
      result = {State::kFound, std::string(bytes, length)};
      secret_value_unref(secret);
      break;
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

  // Stores the item in the default collection when it exists and is unlocked (making or
  // unlocking one would need a prompt); replaces an item of the same name.
  bool store(const std::string& name, const std::string& value) {
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service_, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    if (failedWith(error) || !collection) {
      if (collection) g_object_unref(collection);
      return false;
    }
    bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) return false;
    Attributes attributes(application_, name);
    SecretValue* secret =
        secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
    std::string label = "Palvora credential " + name + " (" + application_ + ")";
    gboolean stored = secret_service_store_sync(service_, credentialSchema(), attributes.table,
                                                SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                                nullptr, &error);
    secret_value_unref(secret);
    failedWith(error);
    return stored;
  }

  // Deletes every item of that name: kFound when one was deleted, kMissing when there was none.
  State erase(const std::string& name) {
    GError* error = nullptr;
    Attributes attributes(application_, name);
    GList* items = secret_service_search_sync(service_, credentialSchema(), attributes.table,
                                              SECRET_SEARCH_ALL, nullptr, &error);
    if (failedWith(error)) return State::kUnavailable;
    State state = items ? State::kFound : State::kMissing;
    for (GList* i = items; i; i = i->next) {
      if (!secret_item_delete_sync(SECRET_ITEM(i->data), nullptr, &error)) {
        state = State::kUnavailable;
      }
      failedWith(error);
    }
    g_list_free_full(items, g_object_unref);
    return state;
  }

 private:
  // The attributes naming one item; the table borrows the strings.
  struct Attributes {
    Attributes(const std::string& application, const std::string& name)
        : table(g_hash_table_new(g_str_hash, g_str_equal)) {
      g_hash_table_insert(table, const_cast<char*>("application"),
                          const_cast<char*>(application.c_str()));
      g_hash_table_insert(table, const_cast<char*>("name"), const_cast<char*>(name.c_str()));
    }
    ~Attributes() { g_hash_table_unref(table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table;
  };

  // Frees the error; true (and the keyring marked failed) when there was one.
  bool failedWith(GError*& error) {
    if (!error) return false;
    failed_ = true;
    clear(error);
    return true;
  }

  static bool sessionBusKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || *runtime != '/') return false;
    struct stat st {};
    return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
  }

  Keyring(SecretService* service, std::string application)
      : service_(service), application_(std::move(application)) {}

  SecretService* service_;
  std::string application_;
  bool failed_ = false;
};

// --- The store: the keyring, the file when the keyring cannot serve --------------------------

class DesktopCredentialStore : public SecureCredentialStore {
 public:
  DesktopCredentialStore(std::unique_ptr<Keyring> keyring, std::string application,
                         std::filesystem::path file)
      : keyring_(std::move(keyring)),
        application_(std::move(application)),
        file_(std::move(file)) {}

  bool put(const std::string& name, const std::string& value) override {
    palvora::detail::MutexLock lock(mutex_);
    reconcile();
    if (keyring_ && keyring_->store(name, value)) {
      keyringServes(true);
      changedInFile_.erase(name);
      // An older value left in the file (it could not all be moved) must not outlive this one.
      if (fileExists()) fileStore()->remove(name);
      return true;
    }
    keyringServes(false);
    if (!fileStore()->put(name, value)) return false;
    changedInFile_[name] = Change::kPut;
    return true;
  }

  std::optional<std::string> read(const std::string& name) override {
    palvora::detail::MutexLock lock(mutex_);
    reconcile();
    Keyring::Lookup found =
        keyring_ ? keyring_->lookup(name) : Keyring::Lookup{Keyring::State::kUnavailable, {}};
    if (found.state == Keyring::State::kFound) {
      keyringServes(true);
      return std::move(found.value);
    }
    if (found.state == Keyring::State::kUnavailable) keyringServes(false);
    if (!fileExists()) return std::nullopt;
    return fileStore()->read(name);
  }

  bool remove(const std::string& name) override {
    palvora::detail::MutexLock lock(mutex_);
    reconcile();
    Keyring::State erased = keyring_ ? keyring_->erase(name) : Keyring::State::kUnavailable;
    bool fileDone = !fileExists() || fileStore()->remove(name);
    if (erased == Keyring::State::kUnavailable) {
      // Still in the keyring: erased there as soon as it serves again, and until then the file
      // (where it is gone) answers for it.
      keyringServes(false);
      changedInFile_[name] = Change::kRemoved;
      return false;
    }
    keyringServes(true);
    changedInFile_.erase(name);
    return fileDone;
  }

 private:
  // What this store did to an item while the keyring could not serve.
  enum class Change { kPut, kRemoved };

  bool fileExists() const {
    struct stat st {};
    return ::lstat(file_.c_str(), &st) == 0;
  }

  // A fresh file store each time, so it reads the file as it is now (it may have been moved
  // into the keyring since).
  std::shared_ptr<SecureCredentialStore> fileStore() const {
    return makeFileCredentialStore(file_);
  }

  // Before each operation: opens the keyring again after it failed, hands it the changes made
  // meanwhile, then moves what else the file holds.
  void reconcile() REQUIRES(mutex_) {
    if (!keyring_ || keyring_->failed()) keyring_ = Keyring::open(application_);
    if (!keyring_) return;
    if (!applyChangesMadeInFile()) return;
    moveFileIntoKeyring();
  }

  // The items this store put into the file or removed while the keyring could not serve are
  // newer than the keyring's: they replace (or remove) its items. False when the keyring
  // cannot take them yet (they are kept for the next operation).
  bool applyChangesMadeInFile() REQUIRES(mutex_) {
    while (!changedInFile_.empty()) {
      auto change = changedInFile_.begin();
      const std::string& name = change->first;
      if (change->second == Change::kRemoved) {
        if (keyring_->erase(name) == Keyring::State::kUnavailable) return false;
      } else if (std::optional<std::string> value = fileStore()->read(name)) {
        if (!keyring_->store(name, *value)) return false;
        fileStore()->remove(name);
      }
      changedInFile_.erase(change);
    }
    return true;
  }

  // Moves every item of the credentials file into the keyring (an item the keyring already
  // holds keeps the keyring's value), then removes the file. Stops, keeping the file whole,
  // as soon as the keyring cannot take an item.
  void moveFileIntoKeyring() REQUIRES(mutex_) {
    if (!fileExists()) return;
    // Read as the file store reads it (no links, ours, bounded); anything else stays put.
    detail::StoredFile stored = detail::readStoredFile(file_, detail::kMaxStoreFileBytes);
    if (stored.status != detail::ReadStatus::Ok) return;
    nlohmann::json items =
        nlohmann::json::parse(stored.bytes.begin(), stored.bytes.end(), nullptr, false);
    if (!items.is_object()) return;
    std::size_t moved = 0, kept = 0;
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (!it.value().is_string()) continue;
      Keyring::Lookup held = keyring_->lookup(it.key());
      if (held.state == Keyring::State::kUnavailable) return;
      if (held.state == Keyring::State::kFound) {
        ++kept;
      } else if (keyring_->store(it.key(), it.value().get<std::string>())) {
        ++moved;
      } else {
        return;
      }
    }
    if (::unlink(file_.c_str()) == 0 && (moved || kept)) {
      log("Credentials: moved " + std::to_string(moved) +
          " item(s) from the credentials file into the desktop keyring (" + std::to_string(kept) +
          " it already held kept the keyring's value) and removed the file");
    }
  }

  // Says once when the keyring stops serving (locked, vanished) and once when it is back.
  void keyringServes(bool serves) REQUIRES(mutex_) {
    if (serves == keyringServes_) return;
    keyringServes_ = serves;
    if (serves) {
      log("Credentials: the desktop keyring answers again");
    } else {
      log(LogLevel::Warning,
          "Credentials: the desktop keyring is locked or unavailable; using " + file_.string());
    }
  }

  palvora::detail::Mutex mutex_;  // one operation at a time, keyring and file together
  std::unique_ptr<Keyring> keyring_ GUARDED_BY(mutex_);  // null while no service answers
  const std::string application_;
  const std::filesystem::path file_;
  std::map<std::string, Change> changedInFile_ GUARDED_BY(mutex_);
  bool keyringServes_ GUARDED_BY(mutex_) = true;
};

}  // namespace

std::shared_ptr<SecureCredentialStore> detail::makeDesktopCredentialStore(
    const std::filesystem::path& file) {
  std::string application = applicationName();
  if (std::unique_ptr<Keyring> keyring = Keyring::open(application)) {
    log("Credentials: kept in the desktop keyring (Secret Service)");
    return std::make_shared<DesktopCredentialStore>(std::move(keyring), std::move(application),
                                                    file);
  }
  log("Credentials: kept in " + file.string() + " (no Secret Service on the session bus)");
  return makeFileCredentialStore(file);
}

}  // namespace palvora::platform
