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

#include "palvora/PalvoraPlatform.h"
#include "palvora/common/ThreadSafety.h"
#include "platform/AtomicFile.h"
#include "platform/KeyringStore.h"
#include "platform/VaultCredentialStore.h"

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

class Keyring : public detail::CredentialVault {
 public:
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

  ~Keyring() override { g_object_unref(service_); }
  Keyring(const Keyring&) = delete;
  Keyring& operator=(const Keyring&) = delete;

  // True once a call failed (the service vanished, or refused): the keyring is then opened
  // anew before its next use, since a restarted service knows nothing of this session.
  bool failed() const override { return failed_; }

  // The item's value. Locked items are not unlocked: they make the keyring unavailable.
  Lookup lookup(const std::string& name) override {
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
  bool store(const std::string& name, const std::string& value) override {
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
  State erase(const std::string& name) override {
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

}  // namespace

std::shared_ptr<SecureCredentialStore> detail::makeDesktopCredentialStore(
    const std::filesystem::path& file) {
  std::string application = applicationName();
  if (std::unique_ptr<Keyring> keyring = Keyring::open(application)) {
    log("Credentials: kept in the desktop keyring (Secret Service)");
    return makeVaultCredentialStore(
        std::move(keyring), [application] { return Keyring::open(application); },
        "the desktop keyring", file);
  }
  log("Credentials: kept in " + file.string() + " (no Secret Service on the session bus)");
  return makeFileCredentialStore(file);
}

}  // namespace palvora::platform
