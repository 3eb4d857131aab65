// The desktop credential store against a real gnome-keyring-daemon on a private session bus.
// tests/keyring/run.sh runs NoSessionBus with no bus at all, then the other groups inside
// dbus-run-session, where each test starts (and stops) its own daemon as its case needs:
// none (NoSecretService), an unlocked login keyring (Keyring), one the test locks
// (LockedKeyring), one the test stops and starts again (VanishedKeyring). HOME and the XDG
// directories are scratch ones: nothing here reaches the developer's own keyring or home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraUser.h"
#include "platform/KeyringStore.h"
#include "support/TestEnvironment.h"

namespace {

namespace platform = palvora::platform;
namespace fs = std::filesystem;
using palvora::testing::LogCapture;
using palvora::testing::TempDir;

// The items as the library keeps them: the contract with the keyring.
const SecretSchema* schema() {
  // The function-local static is built once, on the first call, and its address stays valid for
  // the whole run. The value-initialised `made` leaves the remaining attribute slots zeroed, and
  // libsecret takes the first slot with a null name as the end of the list.
  static const SecretSchema s = [] {
    SecretSchema made{};
    made.name = "org.palvora.Credential";
    // Without the DONT_MATCH_NAME flag, libsecret matches the schema name as well as the
    // attributes, so an item stored under another schema name would not be found even with equal
    // attributes.
    made.flags = SECRET_SCHEMA_NONE;
    made.attributes[0] = {"application", SECRET_SCHEMA_ATTRIBUTE_STRING};
    made.attributes[1] = {"name", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return made;
  }();
  return &s;
}

// Reads an item straight from the keyring (only while it is unlocked).
std::optional<std::string> keyringItem(const std::string& name) {
  // There are three outcomes: an error, no such item (null value and no error), or a value. An
  // error is recorded as a test failure and then returns nullopt, like an absent item. ADD_FAILURE
  // is used because the ASSERT macros return without a value and so cannot stand in a function
  // that returns one.
  GError* error = nullptr;
  // The attributes are variadic name and value pairs ended by a null pointer. Their names and
  // types must agree with schema(), which the compiler cannot check.
  gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "application",
                                             platform::applicationName().c_str(), "name",
                                             name.c_str(), nullptr);
  if (error) {
    ADD_FAILURE() << "keyring lookup failed: " << error->message;
    g_error_free(error);
  }
  if (!value) return std::nullopt;
  // The text is copied before secret_password_free releases libsecret's buffer. The copy ends at
  // the first NUL byte.
  std::string text = value;
  secret_password_free(value);
  return text;
}

// Stores an item behind the library's back, to set up a keyring that already holds something. It
// returns void because ASSERT_TRUE needs that; a failure here leaves only this function, and the
// calling test goes on.
void putKeyringItem(const std::string& name, const std::string& value) {
  GError* error = nullptr;
  gboolean stored = secret_password_store_sync(
      schema(), SECRET_COLLECTION_DEFAULT, "test item", value.c_str(), nullptr, &error,
      "application", platform::applicationName().c_str(), "name", name.c_str(), nullptr);
  ASSERT_TRUE(stored) << (error ? error->message : "");
}

// Returns a reference that the caller must release with g_object_unref, or null when there is no
// service or no default collection. Errors are not reported, so callers have to test for null.
SecretCollection* defaultCollection() {
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr);
  if (!service) return nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr);
  g_object_unref(service);
  return collection;
}

// False means either unlocked or not reachable at all, so only a true result tells something
// definite about the keyring.
bool defaultCollectionLocked() {
  SecretCollection* collection = defaultCollection();
  if (!collection) return false;
  bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked;
}

void lockDefaultCollection() {
  SecretCollection* collection = defaultCollection();
  ASSERT_TRUE(collection);
  // The list only borrows the collection: g_list_free releases the list nodes, and the single
  // g_object_unref below gives back the reference from defaultCollection(). Both run before the
  // assertions, which may return early.
  GList* objects = g_list_append(nullptr, collection);
  GError* error = nullptr;
  secret_service_lock_sync(nullptr, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  // The streamed message is evaluated only when the comparison fails, so `error` is not
  // dereferenced while it is null. The next check asks for the state afresh, because a call that
  // ends without an error does not by itself prove that the collection was locked.
  ASSERT_EQ(error, nullptr) << error->message;
  ASSERT_TRUE(defaultCollectionLocked());
}

// The names of this process's threads.
std::multiset<std::string> threadNames() {
  // A multiset keeps repeated names, so a caller can ask for exactly one thread of a name. A
  // thread that ends between the listing and the read adds an empty name instead of stopping the
  // walk.
  std::multiset<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

// Every file under `root` whose bytes contain `secret`.
std::vector<fs::path> filesHolding(const fs::path& root, const std::string& secret) {
  std::vector<fs::path> found;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing. A root that cannot be opened gives the
  // end iterator, so the result is then empty, just as when no file matches.
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    // Skipping everything but regular files matters beyond speed: opening a FIFO for reading could
    // block the test.
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(secret) != std::string::npos) found.push_back(it->path());
  }
  return found;
}

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Whether anything owns the Secret Service name on the session bus.
bool secretServiceOwned() {
  GError* error = nullptr;
  // This is GLib's shared session connection, and opening it starts GLib's worker threads in this
  // process. A test that counts threads must take that into account.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // The question goes to the bus itself, not to the Secret Service name, so asking cannot cause
  // the service to be started. The call gives up after 5000 ms, and a reply of any type other than
  // "(b)" comes back as an error.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&error);
    return false;
  }
  // The "b" format writes a gboolean, which is an int, so the target must not be a C++ bool.
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A gnome-keyring-daemon of the test's own (secrets only, in the foreground, on the private
// bus), whose login keyring is unlocked with the password it reads on stdin; headless, its
// first start creates that keyring. Every wait is bounded and a failure says why.
class KeyringDaemon {
 public:
  // The limit applies to each wait separately. stop() can use it twice, once for the process to
  // exit and once for the name to be released, and a start() that times out calls stop() on top of
  // its own wait.
  static constexpr auto kWait = std::chrono::seconds(10);

  explicit KeyringDaemon(fs::path log) : log_(std::move(log)) {}
  ~KeyringDaemon() { stop(); }
  // The object owns a child process and stops it on destruction, so a copy would signal and reap
  // the same pid a second time.
  KeyringDaemon(const KeyringDaemon&) = delete;
  KeyringDaemon& operator=(const KeyringDaemon&) = delete;

  // Starts the daemon and waits until it owns the Secret Service name.
  ::testing::AssertionResult start() {
    if (pid_ > 0) return ::testing::AssertionFailure() << "the daemon is already running";
    // A foreign owner of the name would satisfy the wait loop below at once, and the test would
    // then run against a keyring it does not control.
    if (secretServiceOwned()) {
      return ::testing::AssertionFailure() << "something else owns the Secret Service name";
    }
    ::signal(SIGPIPE, SIG_IGN);  // a daemon that died at once must not end the test with it
    int in[2];
    // Close-on-exec keeps the daemon from inheriting the pipe's write end. If it held that end
    // itself, it would never see end of input on stdin after the parent closes its copy. The
    // adddup2 onto descriptor 0 yields a descriptor without the flag, so stdin survives the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // File actions run in the order they were added, so stderr is duplicated from stdout only
    // after stdout has been opened on the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    char* argv[] = {const_cast<char*>("gnome-keyring-daemon"), const_cast<char*>("--foreground"),
                    const_cast<char*>("--unlock"), const_cast<char*>("--components=secrets"),
                    nullptr};
    // posix_spawnp returns the error number itself rather than setting errno, which is why
    // `spawned` is what goes to strerror below.
    int spawned = ::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    if (spawned != 0) {
      ::close(in[1]);
      // The pid is unspecified after a failed spawn. Resetting it keeps stop() from signalling
      // some unrelated process.
      pid_ = -1;
      return ::testing::AssertionFailure()
             << "cannot start gnome-keyring-daemon (" << std::strerror(spawned)
             << "); scripts/setup installs it";
    }
    const std::string password = "palvora-keyring-test";
    // The 20 bytes fit in the pipe's buffer, so the write does not wait for the daemon to read. No
    // newline is sent; closing the write end marks the end of the password.
    [[maybe_unused]] ssize_t written = ::write(in[1], password.data(), password.size());
    ::close(in[1]);
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < deadline;) {
      if (secretServiceOwned()) {
        secret_service_disconnect();  // the test's own libsecret connects to this daemon anew
        return ::testing::AssertionSuccess();
      }
      int status = 0;
      // A daemon that died early is reported at once instead of after the full wait. waitpid has
      // reaped it here, so the pid is cleared: the system may reuse that number.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return ::testing::AssertionFailure()
               << "gnome-keyring-daemon exited (status " << status << "): " << fileText(log_);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopping first ends the process before its log is read into the message, and leaves the
    // object ready for another start().
    stop();
    return ::testing::AssertionFailure()
           << "gnome-keyring-daemon did not take the Secret Service name within 10 s: "
           << fileText(log_);
  }

  // Stops the daemon and waits until the name is released.
  ::testing::AssertionResult stop() {
    // Stopping twice is harmless, which lets a test stop the daemon itself and the destructor run
    // afterwards.
    if (pid_ <= 0) return ::testing::AssertionSuccess();
    ::kill(pid_, SIGTERM);
    bool exited = false;
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         !exited && std::chrono::steady_clock::now() < deadline;) {
      int status = 0;
      // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has been
      // reaped, so `exited` turns true exactly once.
      exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!exited) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // SIGKILL cannot be caught or ignored, so the blocking waitpid that follows it needs no
    // deadline.
    if (!exited) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    // Drops libsecret's cached service object, which belongs to the daemon that has just gone, so
    // that the next call looks for the service again.
    secret_service_disconnect();
    // The bus notices a closed connection on its own time, so the name can outlive the process
    // briefly. Without this wait, a start() right afterwards could be refused because the name
    // still looks owned.
    for (auto deadline = std::chrono::steady_clock::now() + kWait;
         std::chrono::steady_clock::now() < deadline;) {
      if (!secretServiceOwned()) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ::testing::AssertionFailure() << "the Secret Service name is still owned";
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// Each test names its own application, so its keyring items are its own.
class DesktopStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The suite and test names make the application name unique, for example
    // "palvora-keyring-test-Keyring-ThreadsShareOneStore". Because it is an attribute of each
    // item, tests sharing one login keyring do not see each other's tokens.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    platform::setApplicationName(std::string("palvora-keyring-test-") + info->test_suite_name() +
                                 "-" + info->name());
    // Only the path is set and nothing is created, so a test can take the file's existence as
    // proof that a store wrote it.
    file = dir.path() / "credentials" / "credentials.json";
  }
  void TearDown() override { palvora::testing::useScratchStorage(); }

  TempDir dir;
  fs::path file;
};

// --- No session bus -----------------------------------------------------------------------

using NoSessionBus = DesktopStoreTest;

// Checks the fallback with no bus address: values are stored with owner-only permissions, and a
// second store opened on the same path reads them back, which shows they are on disk and not just
// in memory.
TEST_F(NoSessionBus, TheFileStoreIsUsedAndGLibIsNeverStarted) {
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/keyring/run.sh";
  LogCapture log;
  auto store = platform::detail::makeDesktopCredentialStore(file);
  ASSERT_TRUE(store->put("currentUserToken", "file-token"));
  EXPECT_EQ(store->read("currentUserToken"), "file-token");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(platform::makeFileCredentialStore(file)->read("currentUserToken"), "file-token");
  // Exactly one line after a put and a read shows that the fallback is announced once and not on
  // each operation.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(mentions(log.lines(), "no Secret Service on the session bus"));
  // These threads belong to the whole process and would remain from earlier bus use. This body
  // therefore calls none of the keyring helpers, and the test needs a process in which nothing has
  // used the bus before.
  auto threads = threadNames();
  EXPECT_EQ(threads.count("gdbus"), 0u);
  EXPECT_EQ(threads.count("gmain"), 0u);
}

// --- A bus where nothing answers for the Secret Service ---------------------------------------

using NoSecretService = DesktopStoreTest;

TEST_F(NoSecretService, TheFileStoreIsUsed) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run through tests/keyring/run.sh";
  // Confirms the precondition, since a service already on the bus would make this a different
  // case. The helper connects to the bus itself, so unlike the test above this one cannot count
  // GLib's threads.
  ASSERT_FALSE(secretServiceOwned());
  LogCapture log;
  auto store = platform::detail::makeDesktopCredentialStore(file);
  ASSERT_TRUE(store->put("currentUserToken", "file-token"));
  EXPECT_EQ(store->read("currentUserToken"), "file-token");
  EXPECT_EQ(platform::makeFileCredentialStore(file)->read("currentUserToken"), "file-token");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(mentions(log.lines(), "no Secret Service on the session bus"));
}

// --- A running daemon with an unlocked login keyring ---------------------------------------

class Keyring : public DesktopStoreTest {
 protected:
  void SetUp() override {
    DesktopStoreTest::SetUp();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs without its
    // daemon.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run through tests/keyring/run.sh";
    ASSERT_TRUE(daemon.start());
  }

  // As a member of the derived class, the daemon is built after `dir` and destroyed before it, so
  // the directory holding its log exists for as long as the process may write there.
  KeyringDaemon daemon{dir.path() / "daemon.log"};
};

TEST_F(Keyring, SignInKeepsTheTokenInTheKeyringNothingSecretOnDiskAndLogoutRemovesIt) {
  // The default store, where the configuration directory says, as an application gets it.
  const char* home = std::getenv("HOME");
  ASSERT_TRUE(home && std::getenv("XDG_CONFIG_HOME")) << "run through tests/keyring/run.sh";
  LogCapture log;
  auto transport = std::make_shared<palvora::testing::RecordingTransport>();
  platform::setTransport(transport);
  platform::setCacheDirectory(platform::makeFileCacheDirectory(dir.path() / "cache"));
  platform::setPreferences(platform::makeFilePreferencesStore(dir.path() / "preferences.json"));
  // Null leaves the choice of credential store to the platform, and that default is what this test
  // examines. The cache and the preferences go under `dir`, where the search for secrets below
  // also covers them.
  platform::setCredentials(nullptr);
  PalvoraClient::initWithApiKey("keyring-key");

  transport->replyJson(R"({"data":{"st":"keyring-token-1","email":"k@x.io","nickname":"kay"}})");
  ASSERT_TRUE(PalvoraUser::loginWithEmail("k@x.io", "secret-password-1"));
  EXPECT_EQ(keyringItem("currentUserToken"), "keyring-token-1");
  EXPECT_EQ(platform::credentials()->read("currentUserToken"), "keyring-token-1");
  EXPECT_TRUE(mentions(log.lines(), "kept in the desktop keyring"));
  EXPECT_FALSE(mentions(log.lines(), "locked or unavailable"));
  // Looks for both the session token and the password under HOME and the test's directory. The
  // search is for the plain bytes, so a keyring file that holds the token encrypted does not
  // count.
  for (const char* secret : {"keyring-token-1", "secret-password-1"}) {
    for (const fs::path& root : {fs::path(home), dir.path()}) {
      EXPECT_EQ(filesHolding(root, secret), std::vector<fs::path>{}) << secret;
    }
  }
  EXPECT_FALSE(
      fs::exists(platform::defaultConfigDirectoryPath() / "credentials" / "credentials.json"));
  // libsecret's threads, as the platform header says.
  auto threads = threadNames();
  std::string named;
  for (const auto& name : threads) named += " " + name;
  // The test's own helpers use GLib as well, but GLib runs one worker of each kind per process, so
  // the counts stay at one however many callers there are.
  EXPECT_EQ(threads.count("gdbus"), 1u) << named;
  EXPECT_EQ(threads.count("gmain"), 1u) << named;

  PalvoraUser::logout();
  // The first check asks the keyring directly and the second goes through the library, so a token
  // merely hidden by the store would still be caught.
  EXPECT_EQ(keyringItem("currentUserToken"), std::nullopt);
  EXPECT_EQ(platform::credentials()->read("currentUserToken"), std::nullopt);
  PalvoraClient::finish();
  // The transport is global and TearDown restores only the storage, so the recording transport is
  // replaced here before another test can meet it.
  platform::setTransport(platform::makeCurlTransport());
}

// The file is filled through the plain file store first, as an earlier run without a keyring would
// leave it. The read comes before the check that the file is gone, so the test holds whether the
// move happens on construction or on first use.
TEST_F(Keyring, AnExistingFileMovesIntoTheKeyringAndIsRemoved) {
  auto old = platform::makeFileCredentialStore(file);
  ASSERT_TRUE(old->put("currentUserToken", "moved-token"));
  ASSERT_TRUE(old->put("authData", R"({"oauth_token":"t"})"));
  LogCapture log;
  auto store = platform::detail::makeDesktopCredentialStore(file);
  EXPECT_EQ(store->read("currentUserToken"), "moved-token");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(keyringItem("currentUserToken"), "moved-token");
  EXPECT_EQ(keyringItem("authData"), R"({"oauth_token":"t"})");
  EXPECT_TRUE(mentions(log.lines(), "moved 2 item(s)"));
  EXPECT_TRUE(mentions(log.lines(), "(0 it already held"));
}

// The same name exists on both sides with different values. The file's one item is counted as
// already held, giving 0 moved and 1 held, and its value is dropped along with the file.
TEST_F(Keyring, WhenBothHoldATokenTheKeyringWinsAndTheFileIsRemoved) {
  putKeyringItem("currentUserToken", "keyring-token");
  ASSERT_TRUE(platform::makeFileCredentialStore(file)->put("currentUserToken", "file-token"));
  LogCapture log;
  auto store = platform::detail::makeDesktopCredentialStore(file);
  EXPECT_EQ(store->read("currentUserToken"), "keyring-token");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(keyringItem("currentUserToken"), "keyring-token");
  EXPECT_TRUE(mentions(log.lines(), "moved 0 item(s)"));
  EXPECT_TRUE(mentions(log.lines(), "(1 it already held"));
}

TEST_F(Keyring, PutReplacesReadsBackAndRemoveDeletes) {
  auto store = platform::detail::makeDesktopCredentialStore(file);
  // The explicit length is the full byte count: 4 for "line", 1 for the newline, 6 for "break" and
  // its space, 8 for the quoted word, 1 for a space and 2 for the UTF-8 letter make 22.
  const std::string awkward = std::string("line\nbreak \"quoted\" \xc3\xa9", 22);
  ASSERT_TRUE(store->put("currentUserToken", "first"));
  ASSERT_TRUE(store->put("currentUserToken", awkward));
  EXPECT_EQ(store->read("currentUserToken"), awkward);
  EXPECT_EQ(keyringItem("currentUserToken"), awkward);
  EXPECT_TRUE(store->remove("currentUserToken"));
  EXPECT_TRUE(store->remove("currentUserToken"));  // removing what is absent succeeds
  EXPECT_EQ(store->read("currentUserToken"), std::nullopt);
  EXPECT_EQ(keyringItem("currentUserToken"), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(Keyring, ThreadsShareOneStore) {
  auto store = platform::detail::makeDesktopCredentialStore(file);
  constexpr int kThreads = 4, kRounds = 5;
  std::vector<std::thread> threads;
  // Each thread writes only its own element, so the counters need no lock, and they are read only
  // after every join. The index `t` is captured by value because the loop goes on changing it
  // while the threads run.
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string name = "item-" + std::to_string(t);
      for (int round = 0; round < kRounds; ++round) {
        const std::string value = name + "-value-" + std::to_string(round);
        if (!store->put(name, value) || store->read(name) != value) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  for (int t = 0; t < kThreads; ++t) {
    // After five rounds, numbered 0 to 4, the last value must have won: thread 2 leaves
    // "item-2-value-4" under "item-2".
    EXPECT_EQ(keyringItem("item-" + std::to_string(t)),
              "item-" + std::to_string(t) + "-value-" + std::to_string(kRounds - 1));
  }
  EXPECT_FALSE(fs::exists(file));
}

// --- The keyring locked (by the test): never a prompt, the file serves, nothing is lost --------

using LockedKeyring = Keyring;

// Two items go in while the keyring is open, one to be overwritten and one to be removed after the
// lock. The checks read through stores and not with keyringItem(), which works only on an unlocked
// keyring.
TEST_F(LockedKeyring, OperationsUseTheFileAndTheKeyringStaysLocked) {
  auto store = platform::detail::makeDesktopCredentialStore(file);
  ASSERT_TRUE(store->put("currentUserToken", "before-lock"));
  ASSERT_TRUE(store->put("authData", "kept-in-keyring"));
  ASSERT_FALSE(fs::exists(file));
  lockDefaultCollection();

  LogCapture log;
  ASSERT_TRUE(store->put("currentUserToken", "while-locked"));
  EXPECT_EQ(store->read("currentUserToken"), "while-locked");
  EXPECT_EQ(platform::makeFileCredentialStore(file)->read("currentUserToken"), "while-locked");
  // A removal cannot reach the locked item: it reports failure and the store answers absent.
  EXPECT_FALSE(store->remove("authData"));
  EXPECT_EQ(store->read("authData"), std::nullopt);
  // A new store (a restarted application) still finds the keyring and reads the file.
  EXPECT_EQ(platform::detail::makeDesktopCredentialStore(file)->read("currentUserToken"),
            "while-locked");
  EXPECT_TRUE(defaultCollectionLocked()) << "something unlocked the keyring";
  EXPECT_TRUE(mentions(log.lines(), "locked or unavailable"));
  // The old token was never copied out: the file received only what was put while the keyring was
  // locked.
  EXPECT_EQ(filesHolding(dir.path(), "before-lock"), std::vector<fs::path>{});
}

// --- The daemon gone (stopped by the test) and back ------------------------------------------

using VanishedKeyring = Keyring;

// One `store` object lives through the stop and the restart, so the test covers recovery within a
// running application, not only at its start.
TEST_F(VanishedKeyring, TheFileServesWhileItIsGoneAndItsChangesReachTheKeyringWhenItIsBack) {
  auto store = platform::detail::makeDesktopCredentialStore(file);
  ASSERT_TRUE(store->put("currentUserToken", "before-vanish"));
  ASSERT_TRUE(store->put("authData", "in-the-keyring"));
  ASSERT_FALSE(fs::exists(file));
  ASSERT_TRUE(daemon.stop());

  LogCapture log;
  ASSERT_TRUE(store->put("currentUserToken", "after-vanish"));
  EXPECT_EQ(store->read("currentUserToken"), "after-vanish");
  EXPECT_EQ(platform::makeFileCredentialStore(file)->read("currentUserToken"), "after-vanish");
  EXPECT_FALSE(store->remove("authData"));  // the keyring could not be asked
  EXPECT_EQ(store->read("authData"), std::nullopt);
  EXPECT_TRUE(mentions(log.lines(), "locked or unavailable"));
  {
    // A new store finds no service and keeps to the file.
    LogCapture again;
    EXPECT_EQ(platform::detail::makeDesktopCredentialStore(file)->read("currentUserToken"),
              "after-vanish");
    EXPECT_TRUE(mentions(again.lines(), "no Secret Service on the session bus"));
  }

  // Back (the login keyring from its file, unlocked): what changed meanwhile reaches it.
  ASSERT_TRUE(daemon.start());
  LogCapture back;
  // This read is the store's first use since the daemon returned, and the direct keyring checks
  // after it depend on the catch-up it brings about. "after-vanish" replaces the keyring's older
  // "before-vanish": a change made during the outage wins, whereas an old file found beside a
  // keyring item loses.
  EXPECT_EQ(store->read("currentUserToken"), "after-vanish");
  EXPECT_EQ(keyringItem("currentUserToken"), "after-vanish");
  // The removal returned false while the daemon was away, yet it was remembered and is carried out
  // now. Otherwise "in-the-keyring" would reappear.
  EXPECT_EQ(keyringItem("authData"), std::nullopt);
  EXPECT_EQ(store->read("authData"), std::nullopt);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(mentions(back.lines(), "answers again"));
}

}  // namespace
