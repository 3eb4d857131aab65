#include "palvora/PalvoraCache.h"

#include <algorithm>

#include "core/CacheMemory.h"
#include "core/Engine.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraUser.h"
#include "user/LogoutHooks.h"

namespace platform = palvora::platform;

namespace {

constexpr const char* kEntryPrefix = "Cache_Path_";
constexpr const char* kCurrentUserKey = "currentUser";
// The secure credential item holding the stored current user's password.
constexpr const char* kCurrentUserPasswordItem = "currentUserPassword";

}  // namespace

std::string PalvoraCache::MD5(const std::string& text) { return platform::md5Hex(text); }

// The digest gives a name of fixed length and plain hex digits whatever the key holds, so a URL
// with slashes still makes one valid file name. The key cannot be read back from the name.
std::string PalvoraCache::entryFileName(const std::string& key) {
  return std::string(kEntryPrefix) + MD5(key) + ".txt";
}

bool PalvoraCache::addToCacheWithKey(const std::string& key, const std::optional<Bytes>& value) {
  if (!value) return false;
  return palvora::detail::writeEntry(platform::cacheDirectory(), entryFileName(key), *value);
}

std::optional<PalvoraCache::Bytes> PalvoraCache::getFromCacheWithKey(const std::string& key) {
  return palvora::detail::readEntry(platform::cacheDirectory(), entryFileName(key));
}

void PalvoraCache::clearCache() { palvora::detail::clearCacheEntries(platform::cacheDirectory()); }

namespace palvora::detail {

std::size_t clearCacheEntries(const std::shared_ptr<platform::CacheDirectory>& directory) {
  std::optional<std::vector<std::string>> names = listEntries(directory);
  if (!names) return 0;
  std::size_t kept = 0;
  for (const std::string& name : *names) {
    if (name.find(kEntryPrefix) == std::string::npos) continue;
    bool removed = removeEntry(directory, name);
    if (!removed) {
      // A write in progress renames its temporary file into place meanwhile: a name that is
      // no longer there is removed all the same.
      std::optional<std::vector<std::string>> now = directory->list();
      removed = now && std::find(now->begin(), now->end(), name) == now->end();
    }
    if (removed) {
      platform::log(platform::LogLevel::Debug, "Cache deleted success");
    } else {
      platform::log(platform::LogLevel::Warning, "Cache delete error");
      ++kept;
    }
  }
  return kept;
}

void storeCurrentUser(const Engine& engine, const PalvoraUser& user) {
  nlohmann::json record = nlohmann::json::object();
  if (user.email()) record["email"] = *user.email();
  if (user.nickname()) record["nickname"] = *user.nickname();
  if (user.name()) record["name"] = *user.name();
  if (user.surname()) record["surname"] = *user.surname();
  auto preferences = engine.preferences();
  preferences->set(kCurrentUserKey, record);
  if (user.password()) {
    engine.credentials()->put(kCurrentUserPasswordItem, *user.password());
  } else {
    engine.credentials()->remove(kCurrentUserPasswordItem);
  }
  preferences->flush();
}

std::shared_ptr<PalvoraUser> currentUserOf(const Engine& engine) {
  std::optional<nlohmann::json> record = engine.preferences()->get(kCurrentUserKey);
  if (!record || !record->is_object()) return nullptr;
  std::optional<std::string> password = engine.credentials()->read(kCurrentUserPasswordItem);
  if (record->empty() && !password) return nullptr;
  auto user = std::make_shared<PalvoraUser>();
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = record->find(key);
    if (it == record->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  user->setEmail(text("email"));
  user->setNickname(text("nickname"));
  user->setName(text("name"));
  user->setSurname(text("surname"));
  user->setPassword(password);
  return user;
}

void forgetCurrentUser(const Engine& engine) {
  auto preferences = engine.preferences();
  preferences->remove(kCurrentUserKey);
  engine.credentials()->remove(kCurrentUserPasswordItem);
  preferences->flush();
}

namespace {

// Runs one sign-out step; a failing store must not keep the later steps from running.
template <typename Step>
void attempt(Step step) {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

void signOutStoredUser(const Engine& engine) {
  attempt([&engine] { engine.credentials()->remove(kSecurityTokenItem); });
  attempt([&engine] { forgetCurrentUser(engine); });
  attempt([&engine] { engine.credentials()->remove(kTwitterAuthDataItem); });
  runLogoutHook();
}

}  // namespace palvora::detail

void PalvoraCache::addUserToCacheWithKey(const PalvoraUser& user) {
  palvora::detail::storeCurrentUser(*palvora::detail::defaultEngine(), user);
}

std::shared_ptr<PalvoraUser> PalvoraCache::getUserFromCacheWithKey() {
  return palvora::detail::currentUserOf(*palvora::detail::defaultEngine());
}

void PalvoraCache::deleteUserFromCache() {
  palvora::detail::forgetCurrentUser(*palvora::detail::defaultEngine());
}
