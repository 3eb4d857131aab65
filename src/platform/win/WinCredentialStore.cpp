// The Windows Credential Manager as the credential store: each item is a generic credential of
// this user's logon session kept on this machine, with the owner-only credentials file standing
// in while the Credential Manager refuses (a logon without a profile or a credential store). A
// value larger than the Credential Manager keeps (2,560 bytes) is the file's, and a warning
// says so. The reconciling of the two is the same as with the desktop keyring on Linux
// (VaultCredentialStore).
//
// An item's credential is named "palvora:<application>:<name>" (the application named when
// the store was made), its user name is the item's name and its secret the value's UTF-8 bytes.
#include <windows.h>

#include <wincred.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "palvora/PalvoraPlatform.h"
#include "platform/AtomicFile.h"
#include "platform/KeyringStore.h"
#include "platform/VaultCredentialStore.h"
#include "platform/win/WinText.h"

namespace palvora::platform {

namespace {

// The most bytes the Credential Manager keeps as one secret (CRED_MAX_CREDENTIAL_BLOB_SIZE
// since Windows Vista; mingw-w64's header still gives the 512 of Windows XP).
constexpr std::size_t kMostSecretBytes = 5 * 512;

class CredentialManager : public detail::CredentialVault {
 public:
  // The Credential Manager when it answers for this logon session, else nullptr.
  static std::unique_ptr<CredentialManager> open(const std::string& application) {
    std::unique_ptr<CredentialManager> vault(new CredentialManager(application));
    // Reading a name nobody uses tells a store that answers from one that cannot.
    PCREDENTIALW found = nullptr;
    const std::wstring probe = vault->target("palvora-probe");
    if (::CredReadW(probe.c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      ::CredFree(found);
      return vault;
    }
    if (::GetLastError() == ERROR_NOT_FOUND) return vault;
    return nullptr;
  }

  bool failed() const override { return failed_; }

  Lookup lookup(const std::string& name) override {
    PCREDENTIALW found = nullptr;
    if (!::CredReadW(target(name).c_str(), CRED_TYPE_GENERIC, 0, &found)) {
      if (::GetLastError() == ERROR_NOT_FOUND) return {State::kMissing, {}};
      failed_ = true;
      return {State::kUnavailable, {}};
    }
    Lookup result{State::kFound, std::string(reinterpret_cast<const char*>(found->CredentialBlob),
                                             found->CredentialBlobSize)};
    ::CredFree(found);
    return result;
  }

  std::optional<std::string> cannotHold(const std::string& value) const override {
    if (value.size() <= kMostSecretBytes) return std::nullopt;
    return "too large for the Windows Credential Manager (" + std::to_string(value.size()) +
           " bytes; it keeps at most " + std::to_string(kMostSecretBytes) + ")";
  }

  bool store(const std::string& name, const std::string& value) override {
    if (cannotHold(value)) return false;  // the store keeps such a value in the file
    std::wstring targetName = target(name);
    std::wstring userName = detail::wideText(name);
    std::wstring comment =
        detail::wideText("Palvora credential " + name + " (" + application_ + ")");
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = targetName.data();
    credential.UserName = userName.data();
    credential.Comment = comment.data();
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(value.size());
    credential.CredentialBlob =
        reinterpret_cast<LPBYTE>(const_cast<char*>(value.empty() ? "" : value.data()));
    if (::CredWriteW(&credential, 0)) return true;
    failed_ = true;
    return false;
  }

  State erase(const std::string& name) override {
    if (::CredDeleteW(target(name).c_str(), CRED_TYPE_GENERIC, 0)) return State::kFound;
    if (::GetLastError() == ERROR_NOT_FOUND) return State::kMissing;
    failed_ = true;
    return State::kUnavailable;
  }

 private:
  explicit CredentialManager(std::string application) : application_(std::move(application)) {}

  std::wstring target(const std::string& name) const {
    return detail::wideText("palvora:" + application_ + ":" + name);
  }

  std::string application_;
  bool failed_ = false;
};

}  // namespace

std::shared_ptr<SecureCredentialStore> detail::makeDesktopCredentialStore(
    const std::filesystem::path& file) {
  std::string application = applicationName();
  if (std::unique_ptr<CredentialManager> vault = CredentialManager::open(application)) {
    log("Credentials: kept in the Windows Credential Manager");
    return makeVaultCredentialStore(
        std::move(vault), [application] { return CredentialManager::open(application); },
        "the Windows Credential Manager", file);
  }
  log("Credentials: kept in " + pathText(file) +
      " (the Windows Credential Manager does not answer)");
  return makeFileCredentialStore(file);
}

}  // namespace palvora::platform
