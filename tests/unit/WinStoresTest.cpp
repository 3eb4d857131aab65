// The file-backed stores and the credential store on Windows: what the stores make is private
// to the user (a protected access list), reparse points (symbolic links, junctions) under a
// store's name are refused as symbolic links are on POSIX systems, the default directories are
// under %LOCALAPPDATA% and %APPDATA%, UTF-8 names reach the system through the wide-character
// API, and credentials live in the Credential Manager with the owner-only file standing in.
// Places deeper than MAX_PATH work as short ones do, and what another account owns is refused.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <wincred.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "palvora/PalvoraPlatform.h"
#include "platform/AtomicFile.h"
#include "platform/KeyringStore.h"
#include "platform/win/WinFiles.h"
#include "platform/win/WinText.h"
#include "support/System.h"
#include "unit/StoreKinds.h"

namespace {

using namespace palvora::testing::stores;
using palvora::testing::LogCapture;
using palvora::testing::TempDir;

// --- Access lists ---------------------------------------------------------------------------

TEST(WindowsStores, WhatTheStoresMakeIsPrivateToTheUser) {
  for (const auto& kind : kStores) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    ASSERT_TRUE(kind.write(dir.path(), "first"));
    EXPECT_EQ(palvora::testing::privacyProblem(dir.path() / kind.file, false), "");
    EXPECT_EQ(palvora::testing::privacyProblem(dir.path() / kind.directory, true), "");
    // A replacement is a new file, private again whatever the old one allowed.
    ASSERT_TRUE(kind.write(dir.path(), "second"));
    EXPECT_EQ(palvora::testing::privacyProblem(dir.path() / kind.file, false), "");
    EXPECT_EQ(kind.read(dir.path()), "second");
  }
}

// --- Reparse points -------------------------------------------------------------------------

// The reparse data of a junction (a mount point), as FSCTL_SET_REPARSE_POINT takes it.
struct MountPointData {
  DWORD tag;
  WORD dataLength;
  WORD reserved;
  WORD substituteOffset;
  WORD substituteLength;
  WORD printOffset;
  WORD printLength;
  wchar_t paths[1024];
};

// Makes `at` (absent) a junction to the directory `target`; false when the system cannot.
bool makeJunction(const fs::path& at, const fs::path& target) {
  if (!::CreateDirectoryW(at.c_str(), nullptr)) return false;
  HANDLE handle = ::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + fs::absolute(target).native();
  MountPointData data{};
  data.tag = IO_REPARSE_TAG_MOUNT_POINT;
  data.substituteLength = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  data.printOffset = static_cast<WORD>(data.substituteLength + sizeof(wchar_t));
  std::memcpy(data.paths, substitute.c_str(), data.substituteLength);
  data.dataLength = static_cast<WORD>(8 + data.printOffset + sizeof(wchar_t));
  DWORD returned = 0;
  const BOOL set = ::DeviceIoControl(handle, FSCTL_SET_REPARSE_POINT, &data, data.dataLength + 8,
                                     nullptr, 0, &returned, nullptr);
  ::CloseHandle(handle);
  return set != 0;
}

bool isReparsePoint(const fs::path& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Wine 8 makes no reparse points: CreateSymbolicLinkW reports success without making a link,
// and FSCTL_SET_REPARSE_POINT is not implemented (a host symbolic link is followed by Wine
// itself and shows as a plain file). Each case then says so and is skipped.
const HostileFile kReparsePoints[] = {
    {"a symbolic link to a good file",
     [](const fs::path& file, const StoreKind&) {
       fs::path real = file.parent_path() / "elsewhere";
       fs::rename(file, real);
       ::CreateSymbolicLinkW(file.c_str(), real.c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
     },
     false},
    {"a junction to a directory",
     [](const fs::path& file, const StoreKind&) {
       fs::path target = file.parent_path() / "target";
       fs::create_directory(target);
       fs::remove(file);
       makeJunction(file, target);
     },
     false},
};

TEST(WindowsStores, ReparsePointsAreRefusedKeptAsideAndReplaced) {
  {
    TempDir probe;
    std::ofstream(probe.path() / "real") << "x";
    ::CreateSymbolicLinkW((probe.path() / "link").c_str(), (probe.path() / "real").c_str(),
                          SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    const bool links = isReparsePoint(probe.path() / "link");
    const bool junctions = makeJunction(probe.path() / "junction", probe.path());
    if (!links && !junctions) {
      GTEST_SKIP() << "this system makes no reparse points (Wine 8 reports a symbolic link made "
                      "without making one, and has no FSCTL_SET_REPARSE_POINT)";
    }
  }
  for (const auto& kind : kStores) {
    for (const auto& hostile : kReparsePoints) {
      TempDir scratch;
      // Only the kinds of reparse point this system can make are tried.
      ASSERT_TRUE(kind.write(scratch.path(), "good"));
      hostile.place(scratch.path() / kind.file, kind);
      if (!isReparsePoint(scratch.path() / kind.file)) continue;
      checkHostileFileRefused(kind, hostile);
    }
  }
}

// --- Paths longer than MAX_PATH ------------------------------------------------------------

TEST(WindowsStores, PathsReachTheSystemInTheirLongForm) {
  wchar_t current[MAX_PATH * 4];
  const DWORD length = ::GetCurrentDirectoryW(MAX_PATH * 4, current);
  ASSERT_GT(length, 0u);
  std::wstring here(current, length);
  if (here.back() != L'\\') here += L'\\';
  const std::wstring deep = L"C:\\" + std::wstring(300, L'd') + L"\\file";
  const struct {
    const wchar_t* what;
    std::wstring given;
    std::wstring expected;
  } cases[] = {
      {L"a drive path", L"C:\\a\\b", L"\\\\?\\C:\\a\\b"},
      {L"slashes, dot and dot-dot", L"C:/a/b/../c/./d", L"\\\\?\\C:\\a\\c\\d"},
      {L"a share", L"\\\\server\\share\\x", L"\\\\?\\UNC\\server\\share\\x"},
      {L"already prefixed", L"\\\\?\\C:\\a/b", L"\\\\?\\C:\\a/b"},
      {L"a device", L"\\\\.\\pipe\\x", L"\\\\.\\pipe\\x"},
      {L"relative to the current directory", L"rel\\x", L"\\\\?\\" + here + L"rel\\x"},
      {L"longer than MAX_PATH", deep, L"\\\\?\\" + deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::detail::utf8Text(c.what));
    EXPECT_EQ(platform::detail::systemPath(c.given), c.expected);
  }
}

// A root more than MAX_PATH characters deep, below a test directory.
fs::path deepBelow(const fs::path& root) {
  fs::path deep = root;
  for (int level = 0; deep.native().size() <= 300; ++level) {
    deep /= "level-" + std::to_string(level) + "-of-a-place-deeper-than-max-path";
  }
  return deep;
}

// Writes `bytes` at `file` (any length) as another program would.
void plantFile(const fs::path& file, const std::string& bytes) {
  std::ofstream(fs::path(platform::detail::systemPath(file)), std::ios::binary) << bytes;
}

TEST(WindowsStores, StoresWorkInAPlaceDeeperThanMaxPath) {
  for (const auto& kind : kStores) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const fs::path root = deepBelow(dir.path());
    ASSERT_GT((root / kind.file).native().size(), static_cast<std::size_t>(MAX_PATH));
    ASSERT_TRUE(kind.write(root, "first"));
    EXPECT_EQ(kind.read(root), "first");
    EXPECT_EQ(
        palvora::testing::privacyProblem(platform::detail::systemPath(root / kind.file), false),
        "");
    ASSERT_TRUE(kind.write(root, "second"));  // a replacement by a temporary file and a move
    EXPECT_EQ(kind.read(root), "second");
    if (kind.keepsDamaged) {
      // A damaged file down there is kept aside under its long name too.
      plantFile(root / kind.file, "{damaged");
      LogCapture log;
      EXPECT_FALSE(kind.read(root));
      fs::path kept = root / kind.file;
      kept += ".corrupt";
      EXPECT_EQ(platform::detail::readStoredFile(kept, 100).bytes,
                (platform::Bytes{'{', 'd', 'a', 'm', 'a', 'g', 'e', 'd'}));
      ASSERT_TRUE(kind.write(root, "third"));
      EXPECT_EQ(kind.read(root), "third");
    }
  }
  // The cache directory lists and removes its entries there.
  TempDir dir;
  auto cache = platform::makeFileCacheDirectory(deepBelow(dir.path()) / "cache");
  ASSERT_TRUE(cache->write("a", platform::Bytes{'1'}));
  ASSERT_TRUE(cache->write("b", platform::Bytes{'2'}));
  platform::detail::drainCacheWrites();
  std::optional<std::vector<std::string>> names = cache->list();
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(cache->stamp("a"));
  EXPECT_TRUE(cache->remove("a"));
  EXPECT_FALSE(cache->read("a"));
  EXPECT_EQ(cache->read("b"), platform::Bytes{'2'});
}

// --- Ownership ------------------------------------------------------------------------------

// A SID from its text, freed when the holder goes.
class Sid {
 public:
  explicit Sid(const wchar_t* text) { ::ConvertStringSidToSidW(text, &sid_); }
  ~Sid() { ::LocalFree(sid_); }
  Sid(const Sid&) = delete;
  Sid& operator=(const Sid&) = delete;
  PSID get() const { return sid_; }

 private:
  PSID sid_ = nullptr;
};

TEST(WindowsStores, OnlyWhatThisUserOwnsIsTheStoresToUse) {
  const Sid user(L"S-1-5-21-1000-2000-3000-1001");
  const Sid otherUser(L"S-1-5-21-1000-2000-3000-1002");
  const Sid administrators(L"S-1-5-32-544");
  const Sid system(L"S-1-5-18");
  const Sid anonymous(L"S-1-5-7");
  ASSERT_TRUE(user.get() && otherUser.get() && administrators.get() && system.get());
  unsigned char invalid[SECURITY_MAX_SID_SIZE] = {0xff};
  const struct {
    const char* what;
    PSID owner;
    PSID user;
    PSID defaultOwner;
    bool accepted;
  } cases[] = {
      {"the user's own", user.get(), user.get(), user.get(), true},
      {"the administrators', in an elevated process", administrators.get(), user.get(),
       administrators.get(), true},
      {"the user's, in an elevated process", user.get(), user.get(), administrators.get(), true},
      {"the administrators', in a process that is not elevated", administrators.get(), user.get(),
       user.get(), false},
      {"another user's", otherUser.get(), user.get(), user.get(), false},
      {"the system account's", system.get(), user.get(), user.get(), false},
      {"an unmapped account's (Wine's for another Unix user)", anonymous.get(), user.get(),
       user.get(), false},
      {"an invalid owner", invalid, user.get(), user.get(), false},
      {"any, when this process's account is unknown", user.get(), nullptr, nullptr, false},
      {"none (a volume without owners)", nullptr, user.get(), user.get(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(platform::detail::ownedByThisUser(c.owner, c.user, c.defaultOwner), c.accepted);
  }
}

// The owner's SID of `path`, as text ("" when it cannot be read).
std::string ownerOf(const fs::path& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  std::wstring name = platform::detail::systemPath(path);
  if (::GetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return "";
  }
  wchar_t* text = nullptr;
  std::string shown;
  if (::ConvertSidToStringSidW(owner, &text)) {
    shown = platform::detail::utf8Text(text);
    ::LocalFree(text);
  }
  ::LocalFree(descriptor);
  return shown;
}

// Gives `path` to another account; false when this system does not let the test. Windows sets
// an owner through the security API (with the restore privilege); Wine keeps no owner of its
// own (it reports the Unix owner of the file, another Unix user as S-1-5-7), so there the host
// changes the file's Unix owner (which needs root).
bool giveToAnotherAccount(const fs::path& path) {
  const std::string before = ownerOf(path);
  const Sid other(L"S-1-5-21-1000-2000-3000-1002");
  std::wstring name = platform::detail::systemPath(path);
  ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, other.get(),
                          nullptr, nullptr, nullptr);
  if (ownerOf(path) != before) return true;
  try {
    auto chown = palvora::testing::ChildProcess::start(
        {"/bin/sh", "-c", "chown 65534 \"$1\" && echo changed", "sh",
         palvora::testing::ChildProcess::pathForChild(path)});
    chown->awaitLine("changed", std::chrono::seconds(20));
  } catch (const std::exception&) {
    return false;
  }
  return ownerOf(path) != before;
}

// Gives `path` back to this user (Wine: the host's user).
void takeBack(const fs::path& path) {
  try {
    auto chown = palvora::testing::ChildProcess::start(
        {"/bin/sh", "-c", "chown \"$(id -u)\" \"$1\" && echo changed", "sh",
         palvora::testing::ChildProcess::pathForChild(path)});
    chown->awaitLine("changed", std::chrono::seconds(20));
  } catch (const std::exception&) {
  }
}

TEST(WindowsStores, WhatAnotherAccountOwnsIsRefused) {
  {
    TempDir probe;
    if (!giveToAnotherAccount(probe.path())) {
      GTEST_SKIP() << "this system lets the test give nothing to another account (Windows: no "
                      "restore privilege; Wine: not run as root); the decision is tested above";
    }
    takeBack(probe.path());
  }
  for (const auto& kind : kStores) {
    SCOPED_TRACE(kind.name);
    {
      // A directory of another account's: nothing is read from it or written into it.
      TempDir dir;
      const fs::path directory = (dir.path() / kind.directory).make_preferred();
      ASSERT_TRUE(kind.write(dir.path(), "first"));
      ASSERT_TRUE(giveToAnotherAccount(directory));
      LogCapture log;
      EXPECT_FALSE(kind.read(dir.path()));
      EXPECT_FALSE(kind.write(dir.path(), "second"));
      EXPECT_TRUE(logged(log.lines(), "refusing the directory " +
                                          platform::detail::pathText(directory) +
                                          ": it belongs to another user (S-1-"));
      takeBack(directory);
      EXPECT_EQ(kind.read(dir.path()), "first") << "its file was left as it was";
    }
    {
      // A file of another account's in a directory of ours is not read; the next write
      // replaces it with one of ours.
      TempDir dir;
      const fs::path file = dir.path() / kind.file;
      ASSERT_TRUE(kind.write(dir.path(), "first"));
      ASSERT_TRUE(giveToAnotherAccount(file));
      LogCapture log;
      EXPECT_FALSE(kind.read(dir.path()));
      EXPECT_TRUE(logged(log.lines(), "it belongs to another user (S-1-"));
      ASSERT_TRUE(kind.write(dir.path(), "second"));
      EXPECT_EQ(kind.read(dir.path()), "second");
    }
  }
}

// --- Default directories and names ----------------------------------------------------------

// Sets the variables and the application name for one test, and puts them back after it.
class DefaultDirectories : public ::testing::Test {
 protected:
  void SetUp() override {
    previousName_ = platform::applicationName();
    for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
      const char* value = std::getenv(name);
      previous_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  void TearDown() override {
    for (const auto& [name, value] : previous_) {
      palvora::testing::setEnvironment(name.c_str(), value ? value->c_str() : nullptr);
    }
    platform::setApplicationName(previousName_);
  }

 private:
  std::string previousName_;
  std::vector<std::pair<std::string, std::optional<std::string>>> previous_;
};

TEST_F(DefaultDirectories, CacheUnderLocalAppDataPreferencesUnderAppData) {
  TempDir local, roaming;
  palvora::testing::setEnvironment("LOCALAPPDATA",
                                   platform::detail::pathText(local.path()).c_str());
  palvora::testing::setEnvironment("APPDATA", platform::detail::pathText(roaming.path()).c_str());
  platform::setApplicationName("palvora-windows-test");
  EXPECT_EQ(platform::defaultCacheDirectoryPath(), local.path() / "palvora-windows-test");
  EXPECT_EQ(platform::defaultConfigDirectoryPath(), roaming.path() / "palvora-windows-test");

  // Characters a Windows name cannot hold never reach the path (nor climb out of it).
  platform::setApplicationName("a:b\\c/d*e");
  EXPECT_EQ(platform::defaultCacheDirectoryPath(), local.path() / "a_b_c_d_e");

  // A relative value is no directory of the user's: the known folder serves instead.
  palvora::testing::setEnvironment("LOCALAPPDATA", "relative\\dir");
  const fs::path fallback = platform::defaultCacheDirectoryPath();
  EXPECT_TRUE(fallback.is_absolute()) << fallback;
  EXPECT_EQ(fallback.filename(), "a_b_c_d_e");
}

TEST_F(DefaultDirectories, ACacheAndPreferencesDeeperThanMaxPathWork) {
  TempDir local, roaming;
  const fs::path deepLocal = deepBelow(local.path());
  const fs::path deepRoaming = deepBelow(roaming.path());
  palvora::testing::setEnvironment("LOCALAPPDATA", platform::detail::pathText(deepLocal).c_str());
  palvora::testing::setEnvironment("APPDATA", platform::detail::pathText(deepRoaming).c_str());
  platform::setApplicationName("palvora-windows-test");
  EXPECT_EQ(platform::defaultCacheDirectoryPath(), deepLocal / "palvora-windows-test");
  EXPECT_EQ(platform::defaultConfigDirectoryPath(), deepRoaming / "palvora-windows-test");

  auto cache = platform::makeFileCacheDirectory(platform::defaultCacheDirectoryPath());
  ASSERT_TRUE(cache->write("entry", platform::Bytes{'o', 'k'}));
  platform::detail::drainCacheWrites();
  EXPECT_EQ(cache->read("entry"), (platform::Bytes{'o', 'k'}));
  const fs::path prefs = platform::defaultConfigDirectoryPath() / "preferences.json";
  auto store = platform::makeFilePreferencesStore(prefs);
  store->set("k", "v");
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(platform::makeFilePreferencesStore(prefs)->get("k"), nlohmann::json("v"));
}

TEST_F(DefaultDirectories, Utf8NamesReachTheSystemThroughTheWideApi) {
  TempDir local;
  palvora::testing::setEnvironment("LOCALAPPDATA",
                                   platform::detail::pathText(local.path()).c_str());
  platform::setApplicationName("caf\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac");  // café-日本
  const fs::path cache = platform::defaultCacheDirectoryPath();
  EXPECT_EQ(cache, local.path() / L"caf\u00e9-\u65e5\u672c");

  auto directory = platform::makeFileCacheDirectory(cache);
  ASSERT_TRUE(directory->write("entry.txt", platform::Bytes{'o', 'k'}));
  EXPECT_TRUE(fs::is_regular_file(local.path() / L"caf\u00e9-\u65e5\u672c" / L"entry.txt"));
  EXPECT_EQ(directory->list(), std::vector<std::string>{"entry.txt"});
  EXPECT_EQ(directory->read("entry.txt"), (platform::Bytes{'o', 'k'}));

  // A store file below a UTF-8 directory, written and read back by another store object.
  const fs::path prefs = cache / platform::detail::textPath(
                                     "pr\xc3\xa9"
                                     "f\xc3\xa9rences.json");
  auto store = platform::makeFilePreferencesStore(prefs);
  store->set("k", "\xe2\x9c\x93");
  ASSERT_TRUE(store->flush());
  EXPECT_EQ(platform::makeFilePreferencesStore(prefs)->get("k"), nlohmann::json("\xe2\x9c\x93"));
  EXPECT_TRUE(fs::is_regular_file(cache / L"pr\u00e9f\u00e9rences.json"));
}

// --- The Credential Manager -----------------------------------------------------------------

// Each test names its own application, so its credentials are its own; they are removed after.
class CredentialManagerStore : public ::testing::Test {
 protected:
  void SetUp() override {
    previousName_ = platform::applicationName();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    application_ = std::string("palvora-credman-test-") + info->name() + "-" +
                   std::to_string(palvora::testing::currentProcessId());
    platform::setApplicationName(application_);
    file_ = dir_.path() / "credentials" / "credentials.json";
  }
  void TearDown() override {
    for (const char* name : {"token", "user", "big", "caf\xc3\xa9"}) {
      ::CredDeleteW(target(name).c_str(), CRED_TYPE_GENERIC, 0);
    }
    platform::setApplicationName(previousName_);
  }

  std::shared_ptr<platform::SecureCredentialStore> store() {
    return platform::detail::makeDesktopCredentialStore(file_);
  }

  // The contract with the Credential Manager: a generic credential named after the application.
  std::wstring target(const std::string& name) const {
    return platform::detail::textPath("palvora:" + application_ + ":" + name).native();
  }
  std::optional<std::string> inCredentialManager(const std::string& name) const {
    PCREDENTIALW found = nullptr;
    if (!::CredReadW(target(name).c_str(), CRED_TYPE_GENERIC, 0, &found)) return std::nullopt;
    std::string value(reinterpret_cast<const char*>(found->CredentialBlob),
                      found->CredentialBlobSize);
    ::CredFree(found);
    return value;
  }

  TempDir dir_;
  fs::path file_;

 private:
  std::string previousName_;
  std::string application_;
};

TEST_F(CredentialManagerStore, ItemsLiveInTheCredentialManagerNotInTheFile) {
  LogCapture log;
  auto credentials = store();
  EXPECT_TRUE(logged(log.lines(), "kept in the Windows Credential Manager"));
  const std::string unicode = "t\xc3\xb6k\xe2\x82\xac\xf0\x9f\x94\x91";  // tök€ and a key
  ASSERT_TRUE(credentials->put("token", unicode));
  ASSERT_TRUE(credentials->put("caf\xc3\xa9", "v"));
  EXPECT_EQ(inCredentialManager("token"), unicode);
  EXPECT_FALSE(fs::exists(file_)) << "nothing is written to the file while the vault serves";
  // Another store object (a restarted application) reads them back.
  EXPECT_EQ(store()->read("token"), unicode);
  EXPECT_EQ(store()->read("caf\xc3\xa9"), "v");
  EXPECT_FALSE(store()->read("user"));

  ASSERT_TRUE(credentials->put("token", "second"));
  EXPECT_EQ(inCredentialManager("token"), "second");
  ASSERT_TRUE(credentials->remove("token"));
  EXPECT_FALSE(inCredentialManager("token"));
  EXPECT_FALSE(store()->read("token"));
  EXPECT_TRUE(credentials->remove("never-stored"));
  EXPECT_FALSE(logged(log.lines(), "locked or unavailable"));
}

TEST_F(CredentialManagerStore, TheFilesItemsMoveIntoTheCredentialManager) {
  // What an earlier run kept in the file (the Credential Manager refused it then).
  ASSERT_TRUE(platform::makeFileCredentialStore(file_)->put("token", "from-file"));
  ASSERT_TRUE(platform::makeFileCredentialStore(file_)->put("user", "file-user"));
  ASSERT_TRUE(store()->put("user", "vault-user"));  // moves the file's token along
  EXPECT_EQ(inCredentialManager("token"), "from-file");
  EXPECT_EQ(inCredentialManager("user"), "vault-user");
  EXPECT_FALSE(fs::exists(file_)) << "the file is removed once its items moved";

  // An item both hold keeps the Credential Manager's value.
  ASSERT_TRUE(platform::makeFileCredentialStore(file_)->put("user", "stale"));
  LogCapture log;
  EXPECT_EQ(store()->read("user"), "vault-user");
  EXPECT_TRUE(logged(log.lines(), "(1 it already held"));
  EXPECT_FALSE(fs::exists(file_));
}

// The largest secret the Credential Manager keeps (CRED_MAX_CREDENTIAL_BLOB_SIZE of today's
// Windows; mingw-w64's header still has Windows XP's 512).
constexpr std::size_t kMostSecretBytes = 2560;

TEST_F(CredentialManagerStore, AValueTooLargeForItIsKeptInTheFileAndSaysSo) {
  auto credentials = store();
  // The largest value it keeps goes to the Credential Manager.
  const std::string largest(kMostSecretBytes, 'l');
  ASSERT_TRUE(credentials->put("big", largest));
  EXPECT_EQ(inCredentialManager("big"), largest);
  EXPECT_FALSE(fs::exists(file_));

  // One byte more is the file's: the warning says why, and the older value in the Credential
  // Manager is gone (it would otherwise be read instead of the newer one).
  const std::string big(kMostSecretBytes + 1, 'b');
  {
    LogCapture log;
    ASSERT_TRUE(credentials->put("big", big));
    EXPECT_TRUE(logged(log.lines(),
                       "big is too large for the Windows Credential Manager (2561 bytes; it "
                       "keeps at most 2560); kept in " +
                           platform::detail::pathText(file_)));
    EXPECT_FALSE(logged(log.lines(), "locked or unavailable"));
  }
  EXPECT_FALSE(inCredentialManager("big"));
  EXPECT_EQ(platform::makeFileCredentialStore(file_)->read("big"), big);
  EXPECT_EQ(credentials->read("big"), big);
  EXPECT_EQ(store()->read("big"), big);

  // The Credential Manager still serves every other item, and the file keeps only the large
  // one: an item an earlier run left in the file moves in beside it.
  ASSERT_TRUE(platform::makeFileCredentialStore(file_)->put("user", "from-file"));
  {
    LogCapture log;
    ASSERT_TRUE(credentials->put("token", "t"));
    EXPECT_TRUE(logged(log.lines(), "1 too large for it stay in the file"));
    EXPECT_FALSE(logged(log.lines(), "locked or unavailable"));
  }
  EXPECT_EQ(inCredentialManager("token"), "t");
  EXPECT_EQ(inCredentialManager("user"), "from-file");
  EXPECT_FALSE(platform::makeFileCredentialStore(file_)->read("user"));
  EXPECT_EQ(store()->read("big"), big);

  // A value it can hold again goes to the Credential Manager, and the file keeps no older one.
  ASSERT_TRUE(credentials->put("big", "small"));
  EXPECT_EQ(inCredentialManager("big"), "small");
  EXPECT_EQ(store()->read("big"), "small");
  EXPECT_FALSE(platform::makeFileCredentialStore(file_)->read("big"));
  // Removing the large value removes it from the file.
  ASSERT_TRUE(credentials->put("big", big));
  ASSERT_TRUE(credentials->remove("big"));
  EXPECT_FALSE(store()->read("big"));
  EXPECT_FALSE(platform::makeFileCredentialStore(file_)->read("big"));
}

TEST_F(CredentialManagerStore, TheFileServesInAPlaceDeeperThanMaxPath) {
  file_ = deepBelow(dir_.path()) / "credentials" / "credentials.json";
  const std::string big(kMostSecretBytes + 1, 'd');
  ASSERT_TRUE(store()->put("big", big));
  ASSERT_TRUE(store()->put("token", "t"));
  EXPECT_EQ(store()->read("big"), big);  // from the file
  EXPECT_EQ(inCredentialManager("token"), "t");
  ASSERT_TRUE(store()->remove("big"));
  EXPECT_FALSE(store()->read("big"));
  EXPECT_FALSE(platform::makeFileCredentialStore(file_)->read("big"));
}

}  // namespace
