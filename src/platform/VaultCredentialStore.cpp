// The credential store over a system vault (the desktop keyring, the Windows Credential
// Manager), with the owner-only credentials file standing in while the vault cannot serve.
#include "platform/VaultCredentialStore.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "palvora/PalvoraPlatform.h"
#include "palvora/common/ThreadSafety.h"
#include "platform/AtomicFile.h"

namespace palvora::platform::detail {

namespace {

class VaultCredentialStore : public SecureCredentialStore {
 public:
  VaultCredentialStore(std::unique_ptr<CredentialVault> vault, VaultOpener reopen,
                       std::string vaultName, std::filesystem::path file)
      : vault_(std::move(vault)),
        reopen_(std::move(reopen)),
        vaultName_(std::move(vaultName)),
        file_(std::move(file)) {}

  bool put(const std::string& name, const std::string& value) override {
    palvora::detail::MutexLock lock(mutex_);
    reconcile();
    if (vault_) {
      if (std::optional<std::string> why = vault_->cannotHold(value)) {
        return keepInFile(name, value, *why);
      }
    }
    if (vault_ && vault_->store(name, value)) {
      vaultServes(true);
      changedInFile_.erase(name);
      // An older value left in the file (it could not all be moved) must not outlive this one.
      if (fileExists()) fileStore()->remove(name);
      return true;
    }
    vaultServes(false);
    if (!fileStore()->put(name, value)) return false;
    changedInFile_[name] = Change::kPut;
    return true;
  }

  std::optional<std::string> read(const std::string& name) override {
    palvora::detail::MutexLock lock(mutex_);
    reconcile();
    CredentialVault::Lookup found =
        vault_ ? vault_->lookup(name)
               : CredentialVault::Lookup{CredentialVault::State::kUnavailable, {}};
    if (found.state == CredentialVault::State::kFound) {
      vaultServes(true);
      return std::move(found.value);
    }
    if (found.state == CredentialVault::State::kUnavailable) vaultServes(false);
    if (!fileExists()) return std::nullopt;
    return fileStore()->read(name);
  }

  bool remove(const std::string& name) override {
    palvora::detail::MutexLock lock(mutex_);
    reconcile();
    CredentialVault::State erased =
        vault_ ? vault_->erase(name) : CredentialVault::State::kUnavailable;
    bool fileDone = !fileExists() || fileStore()->remove(name);
    if (erased == CredentialVault::State::kUnavailable) {
      // Still in the vault: erased there as soon as it serves again, and until then the file
      // (where it is gone) answers for it.
      vaultServes(false);
      changedInFile_[name] = Change::kRemoved;
      return false;
    }
    vaultServes(true);
    changedInFile_.erase(name);
    return fileDone;
  }

 private:
  // What this store did to an item while the vault could not serve.
  enum class Change { kPut, kRemoved };

  // Through the file layer, which takes any path the stores take (on Windows, longer than
  // MAX_PATH too).
  bool fileExists() const { return detail::entryExists(file_); }

  // Keeps a value the vault can never hold in the file, and removes the vault's older value
  // of the item (while the vault cannot serve, that removal waits for it, as a change made in
  // the file).
  bool keepInFile(const std::string& name, const std::string& value, const std::string& why)
      REQUIRES(mutex_) {
    const CredentialVault::State erased = vault_->erase(name);
    vaultServes(erased != CredentialVault::State::kUnavailable);
    if (!fileStore()->put(name, value)) return false;
    log(LogLevel::Warning,
        "Credentials: " + name + " is " + why + "; kept in " + detail::pathText(file_));
    if (erased == CredentialVault::State::kUnavailable) {
      changedInFile_[name] = Change::kPut;
    } else {
      changedInFile_.erase(name);
    }
    return true;
  }

  // A fresh file store each time, so it reads the file as it is now (it may have been moved
  // into the vault since).
  std::shared_ptr<SecureCredentialStore> fileStore() const {
    return makeFileCredentialStore(file_);
  }

  // Before each operation: opens the vault again after it failed, hands it the changes made
  // meanwhile, then moves what else the file holds.
  void reconcile() REQUIRES(mutex_) {
    if (!vault_ || vault_->failed()) vault_ = reopen_();
    if (!vault_) return;
    if (!applyChangesMadeInFile()) return;
    moveFileIntoVault();
  }

  // The items this store put into the file or removed while the vault could not serve are
  // newer than the vault's: they replace (or remove) its items. False when the vault
  // cannot take them yet (they are kept for the next operation).
  bool applyChangesMadeInFile() REQUIRES(mutex_) {
    while (!changedInFile_.empty()) {
      auto change = changedInFile_.begin();
      const std::string& name = change->first;
      if (change->second == Change::kRemoved) {
        if (vault_->erase(name) == CredentialVault::State::kUnavailable) return false;
      } else if (std::optional<std::string> value = fileStore()->read(name)) {
        if (vault_->cannotHold(*value)) {
          // The file keeps it; only the vault's older value has to go.
          if (vault_->erase(name) == CredentialVault::State::kUnavailable) return false;
        } else {
          if (!vault_->store(name, *value)) return false;
          fileStore()->remove(name);
        }
      }
      changedInFile_.erase(change);
    }
    return true;
  }

  // Moves every item of the credentials file into the vault (an item the vault already
  // holds keeps the vault's value), then removes the file. Stops, keeping the file whole,
  // as soon as the vault cannot take an item. An item the vault can never hold stays in the
  // file (only a put made it, and that put removed the vault's value, so the file's is the
  // newer one); the file then keeps it alone.
  void moveFileIntoVault() REQUIRES(mutex_) {
    if (!fileExists()) return;
    // Read as the file store reads it (no links, ours, bounded); anything else stays put.
    detail::StoredFile stored = detail::readStoredFile(file_, detail::kMaxStoreFileBytes);
    if (stored.status != detail::ReadStatus::Ok) return;
    nlohmann::json items =
        nlohmann::json::parse(stored.bytes.begin(), stored.bytes.end(), nullptr, false);
    if (!items.is_object()) return;
    std::size_t moved = 0, kept = 0;
    std::vector<std::string> settled;  // moved, or the vault's value kept
    std::vector<std::string> staying;  // too large for the vault
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (!it.value().is_string()) continue;
      const std::string& value = it.value().get_ref<const std::string&>();
      CredentialVault::Lookup held = vault_->lookup(it.key());
      if (held.state == CredentialVault::State::kUnavailable) return;
      if (vault_->cannotHold(value)) {
        if (held.state == CredentialVault::State::kFound &&
            vault_->erase(it.key()) == CredentialVault::State::kUnavailable) {
          return;
        }
        staying.push_back(it.key());
        continue;
      }
      if (held.state == CredentialVault::State::kFound) {
        ++kept;
      } else if (vault_->store(it.key(), value)) {
        ++moved;
      } else {
        return;
      }
      settled.push_back(it.key());
    }
    if (staying.empty()) {
      if (detail::removeFile(file_) == detail::RemoveStatus::Removed && (moved || kept)) {
        log("Credentials: moved " + std::to_string(moved) +
            " item(s) from the credentials file into " + vaultName_ + " (" + std::to_string(kept) +
            " it already held kept the vault's value)" + " and removed the file");
      }
      return;
    }
    if (settled.empty()) return;
    std::shared_ptr<SecureCredentialStore> file = fileStore();
    for (const std::string& name : settled) file->remove(name);
    log("Credentials: moved " + std::to_string(moved) + " item(s) from the credentials file into " +
        vaultName_ + " (" + std::to_string(kept) + " it already held kept the vault's value); " +
        std::to_string(staying.size()) + " too large for it stay in the file");
  }

  // Says once when the vault stops serving (locked, vanished) and once when it is back.
  void vaultServes(bool serves) REQUIRES(mutex_) {
    if (serves == vaultServes_) return;
    vaultServes_ = serves;
    if (serves) {
      log("Credentials: " + vaultName_ + " answers again");
    } else {
      log(LogLevel::Warning, "Credentials: " + vaultName_ + " is locked or unavailable; using " +
                                 detail::pathText(file_));
    }
  }

  palvora::detail::Mutex mutex_;  // one operation at a time, vault and file together
  std::unique_ptr<CredentialVault> vault_ GUARDED_BY(mutex_);  // null while no service answers
  const VaultOpener reopen_;
  const std::string vaultName_;
  const std::filesystem::path file_;
  std::map<std::string, Change> changedInFile_ GUARDED_BY(mutex_);
  bool vaultServes_ GUARDED_BY(mutex_) = true;
};

}  // namespace

std::shared_ptr<SecureCredentialStore> makeVaultCredentialStore(
    std::unique_ptr<CredentialVault> vault, VaultOpener reopen, std::string vaultName,
    const std::filesystem::path& file) {
  return std::make_shared<VaultCredentialStore>(std::move(vault), std::move(reopen),
                                                std::move(vaultName), file);
}

}  // namespace palvora::platform::detail
