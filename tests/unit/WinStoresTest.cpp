// The file-backed stores and the credential store on Windows: what the stores make is private
// to the user (a protected access list), reparse points (symbolic links, junctions) under a
// store's name are refused as symbolic links are on POSIX systems, the default directories are
// under %LOCALAPPDATA% and %APPDATA%, UTF-8 names reach the system through the wide-character
// API, and credentials live in the Credential Manager with the owner-only file standing in.
#include <windows.h>

#include <wincred.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "palvora/PalvoraPlatform.h"
#include "platform/AtomicFile.h"
#include "platform/KeyringStore.h"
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

TEST_F(CredentialManagerStore, AValueTooLargeForItIsKeptInTheFile) {
  auto credentials = store();
  const std::string big(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'b');
  ASSERT_TRUE(credentials->put("big", big));
  EXPECT_FALSE(inCredentialManager("big"));
  EXPECT_EQ(platform::makeFileCredentialStore(file_)->read("big"), big);
  EXPECT_EQ(store()->read("big"), big);
  // A value it can hold again goes to the Credential Manager, and the file keeps no older one.
  ASSERT_TRUE(credentials->put("big", "small"));
  EXPECT_EQ(inCredentialManager("big"), "small");
  EXPECT_EQ(store()->read("big"), "small");
  EXPECT_FALSE(platform::makeFileCredentialStore(file_)->read("big"));
}

}  // namespace
