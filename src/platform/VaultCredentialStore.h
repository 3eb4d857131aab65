// The default credential store's logic, shared by the platforms: items live in the system's
// vault (the desktop keyring on Linux, the Credential Manager on Windows) while it serves, and
// in the owner-only credentials file while it cannot. Nothing is lost either way: items found
// in the file while the vault serves move into it and the file is removed; an item both hold
// keeps the vault's value, except the items this store itself wrote or removed while the vault
// could not serve: those changes are newer and are applied to the vault when it serves again.
// One log line says when the vault stops serving and one when it is back. A value the vault can
// never keep (too large for it) is kept in the file, with a line that says so; the vault's older
// value of that item is removed, so that it cannot outlive the new one.
//
// Threads: one operation at a time (the store's mutex covers the vault and the file together).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform::detail {

// The few operations the store needs from a system vault. Items are named within the
// application the vault was opened for.
class CredentialVault {
 public:
  enum class State { kFound, kMissing, kUnavailable };
  struct Lookup {
    State state;
    std::string value;
  };

  virtual ~CredentialVault() = default;
  // True once a call failed: the vault is then opened anew before its next use.
  virtual bool failed() const = 0;
  // The item's value; kUnavailable when the vault cannot say (locked, gone).
  virtual Lookup lookup(const std::string& name) = 0;
  // Stores the item, replacing one of the same name; false when the vault refused.
  virtual bool store(const std::string& name, const std::string& value) = 0;
  // Why the vault can never keep `value` (it is larger than the vault takes), or nullopt. Such
  // a value is the credentials file's to keep; the vault is not at fault.
  virtual std::optional<std::string> cannotHold(const std::string& value) const {
    (void)value;
    return std::nullopt;
  }
  // Deletes the item: kFound when one was deleted, kMissing when there was none.
  virtual State erase(const std::string& name) = 0;
};

// Opens the vault again (null while it cannot be opened).
using VaultOpener = std::function<std::unique_ptr<CredentialVault>()>;

// The store over `vault` (opened; `reopen` opens it again after a failure), with the file
// store at `file` standing in. `vaultName` names the vault in log lines ("the desktop keyring").
std::shared_ptr<SecureCredentialStore> makeVaultCredentialStore(
    std::unique_ptr<CredentialVault> vault, VaultOpener reopen, std::string vaultName,
    const std::filesystem::path& file);

}  // namespace palvora::platform::detail
