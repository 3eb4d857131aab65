// The stored current-user record: what is kept where, replacement, removal and restarts.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraUser.h"
#include "support/TestEnvironment.h"

namespace {

using Text = PalvoraUser::Text;
namespace platform = palvora::platform;

// The members are optional texts, and a member left as {} differs from one set to "": the first is
// missing from the stored record, the second is stored as an empty string. The cases fill the
// members by position, so a new member belongs at the end or every row shifts.
struct Record {
  Text email, password, nickname, name, surname;
};

// Unset members are passed to the setters as they are. The four values set last give the read-back
// checks something to catch: if the store kept any of them, the expectations of an unset identity
// or a false flag would fail.
PalvoraUser makeUser(const Record& r) {
  PalvoraUser user;
  user.setEmail(r.email);
  user.setPassword(r.password);
  user.setNickname(r.nickname);
  user.setName(r.name);
  user.setSurname(r.surname);
  // Identities and flags are not part of the record.
  user.setFacebookId("fb");
  user.setTwitterUserName("tw");
  user.setIsNewUser(true);
  user.setIsGeneratedMail(true);
  return user;
}

// A file that cannot be opened yields an empty string rather than an error, so a search for a
// non-empty text in it finds nothing.
std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every file at or under `root` whose bytes contain `needle`.
std::vector<std::string> filesContaining(const std::filesystem::path& root,
                                         const std::string& needle) {
  std::vector<std::string> found;
  // The directory iterator throws when given a plain file, so a single file is searched here. This
  // lets a test ask about the preferences file alone or about a whole tree.
  if (std::filesystem::is_regular_file(root)) {
    if (readFile(root).find(needle) != std::string::npos) found.push_back(root.string());
    return found;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && readFile(entry.path()).find(needle) != std::string::npos) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

class CurrentUserRecordTest : public palvora::testing::UnitTest {
 protected:
  std::filesystem::path preferencesFile() const {
    return dir->path() / "config" / "preferences.json";
  }
  // New store objects over the same files, as after a restart of the application.
  void restart() { platform::useStorageUnder(dir->path()); }
};

TEST_F(CurrentUserRecordTest, RecordReadsBackAfterARestartWithThePasswordKeptApart) {
  struct Case {
    const char* name;
    std::vector<Record> written;  // written in order; the last one is the record
    bool present;                 // whether a user reads back
    nlohmann::json preferences;   // "currentUser" in the preferences file
  };
  // "password only" and "nothing set" leave the same empty object in the preferences, yet only the
  // first reads back as a user, because its password is found elsewhere.
  const Case cases[] = {
      {"e-mail only", {{"a@x.io", {}, {}, {}, {}}}, true, {{"email", "a@x.io"}}},
      {"all five",
       {{"a@x.io", "s3cret-pw", "ann", "Ann", "Lee"}},
       true,
       {{"email", "a@x.io"}, {"nickname", "ann"}, {"name", "Ann"}, {"surname", "Lee"}}},
      {"password only", {{{}, "s3cret-pw", {}, {}, {}}}, true, nlohmann::json::object()},
      {"nothing set", {{{}, {}, {}, {}, {}}}, false, nlohmann::json::object()},
      {"empty texts are kept", {{"", {}, "", {}, {}}}, true, {{"email", ""}, {"nickname", ""}}},
      {"second replaces the first whole",
       {{"a@x.io", "s3cret-pw", "ann", "Ann", "Lee"}, {{}, {}, "bob", {}, {}}},
       true,
       {{"nickname", "bob"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is deleted between two writes. In the replacement case the second record has only
    // the nickname "bob", so the e-mail, both names and the password of the first must all be
    // gone.
    for (const auto& r : c.written) PalvoraCache::addUserToCacheWithKey(makeUser(r));
    restart();

    // Broken JSON becomes a discarded value instead of throwing here, but value() then throws
    // because it is not an object, so the test still fails.
    nlohmann::json onDisk = nlohmann::json::parse(readFile(preferencesFile()), nullptr, false);
    // A missing key gives null, which is not equal to an empty object, so even "nothing set" must
    // leave the key in the file.
    EXPECT_EQ(onDisk.value("currentUser", nlohmann::json()), c.preferences);
    // Taken with the next check, this places the password: exactly one file in the configuration
    // directory holds it, and that file is not the preferences file.
    EXPECT_EQ(filesContaining(preferencesFile().parent_path(), "s3cret-pw").size(),
              c.written.back().password ? 1u : 0u);
    EXPECT_TRUE(filesContaining(preferencesFile(), "s3cret-pw").empty());

    auto user = PalvoraCache::getUserFromCacheWithKey();
    ASSERT_EQ(user != nullptr, c.present);
    if (!user) continue;
    const Record& expected = c.written.back();
    EXPECT_EQ(user->email(), expected.email);
    EXPECT_EQ(user->password(), expected.password);
    EXPECT_EQ(user->nickname(), expected.nickname);
    EXPECT_EQ(user->name(), expected.name);
    EXPECT_EQ(user->surname(), expected.surname);
    EXPECT_FALSE(user->facebookId());
    EXPECT_FALSE(user->twitterUserName());
    EXPECT_FALSE(user->isNewUser());
    EXPECT_FALSE(user->isGeneratedMail());
    // Clears the record so that the next case starts without one. "nothing set" skips this step,
    // and the next write replaces its empty object.
    PalvoraCache::deleteUserFromCache();
  }
}

TEST_F(CurrentUserRecordTest, DeleteRemovesBothPartsDurably) {
  PalvoraCache::addUserToCacheWithKey(makeUser({"a@x.io", "s3cret-pw", "ann", {}, {}}));
  PalvoraCache::deleteUserFromCache();
  // Read once before the restart and once after it, so that a removal made only in memory, or only
  // in the files, would show.
  EXPECT_FALSE(PalvoraCache::getUserFromCacheWithKey());
  restart();
  EXPECT_FALSE(PalvoraCache::getUserFromCacheWithKey());
  EXPECT_TRUE(filesContaining(dir->path(), "s3cret-pw").empty());
  EXPECT_TRUE(filesContaining(dir->path(), "a@x.io").empty());
  // Removing when nothing is stored is harmless.
  PalvoraCache::deleteUserFromCache();
  EXPECT_FALSE(PalvoraCache::getUserFromCacheWithKey());
}

TEST_F(CurrentUserRecordTest, ForeignValuesUnderTheKeyAreNotAUser) {
  const nlohmann::json values[] = {
      "text", nlohmann::json::array({1}), 7, {{"email", 5}, {"nickname", "n"}}};
  for (const auto& value : values) {
    SCOPED_TRACE(value.dump());
    // Written straight to the preferences, past the cache class, since that class would not
    // produce such values. No password is stored in this test, so the outcome rests on this value
    // alone.
    platform::preferences()->set("currentUser", value);
    auto user = PalvoraCache::getUserFromCacheWithKey();
    if (value.is_object()) {
      // Members of the wrong kind read as unset; the others still come back.
      ASSERT_TRUE(user);
      EXPECT_FALSE(user->email());
      EXPECT_EQ(user->nickname(), "n");
    } else {
      EXPECT_FALSE(user);
    }
  }
}

}  // namespace
