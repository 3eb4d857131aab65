/// @file
/// A user account: identity fields, registration and updates, sign-in and the current user.
///
/// Threads: one user object is used by one thread at a time; an operation in flight (its
/// background forms included) owns the object until it has delivered. Sign-in, logout and the
/// current user are process-wide: a sign-in on one thread changes the current user and token every
/// thread sees.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "palvora/PalvoraCallbackTarget.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraExport.h"
#include "palvora/PalvoraRequestHandle.h"
#include "palvora/PalvoraRequestOptions.h"

PALVORA_API_BEGIN

/// A user account: identity fields, registration, updates and sign-in.
///
/// \code
/// auto ann = PalvoraUser::init();
/// ann->setEmail(std::string("ann@example.org"));
/// ann->setPassword(std::string("correct horse battery"));
/// std::optional<PalvoraError> error;
/// if (ann->registerWithError(&error)) {
///   auto signedIn = PalvoraUser::loginWithEmail("ann@example.org", "correct horse battery", &error);
///   // signedIn is also PalvoraUser::getCurrentUser() until logout(), across restarts.
/// }
/// \endcode
class PalvoraUser : public std::enable_shared_from_this<PalvoraUser> {
 public:
  /// A text that may be absent (absent differs from empty).
  using Text = std::optional<std::string>;

  PalvoraUser() = default;
  virtual ~PalvoraUser() = default;
  /// A new user with every text field absent and both flags false (shared, for background forms).
  static std::shared_ptr<PalvoraUser> init() { return std::make_shared<PalvoraUser>(); }

  ///@{
  /// The e-mail address.
  const Text& email() const { return email_; }
  void setEmail(Text value) { email_ = std::move(value); }
  ///@}
  ///@{
  /// The password (kept only in the secure credential store).
  const Text& password() const { return password_; }
  void setPassword(Text value) { password_ = std::move(value); }
  ///@}
  ///@{
  /// The nickname.
  const Text& nickname() const { return nickname_; }
  void setNickname(Text value) { nickname_ = std::move(value); }
  ///@}
  ///@{
  /// The given name.
  const Text& name() const { return name_; }
  void setName(Text value) { name_ = std::move(value); }
  ///@}
  ///@{
  /// The family name.
  const Text& surname() const { return surname_; }
  void setSurname(Text value) { surname_ = std::move(value); }
  ///@}
  ///@{
  /// The Facebook id of an account signed in with Facebook.
  const Text& facebookId() const { return facebookId_; }
  void setFacebookId(Text value) { facebookId_ = std::move(value); }
  ///@}
  ///@{
  /// The Twitter screen name of an account signed in with Twitter.
  const Text& twitterUserName() const { return twitterUserName_; }
  void setTwitterUserName(Text value) { twitterUserName_ = std::move(value); }
  ///@}
  ///@{
  /// True when the sign-in created the account.
  bool isNewUser() const { return isNewUser_; }
  void setIsNewUser(bool value) { isNewUser_ = value; }
  ///@}
  /// True when the service gave the account its placeholder address.
  bool isGeneratedMail() const { return isGeneratedMail_; }
  ///@{
  /// The security token this user signed in with in this process; absent for users read
  /// from replies or restored from the store. Requests naming this user as owner carry it.
  const std::optional<std::string>& securityToken() const { return securityToken_; }
  void setSecurityToken(std::optional<std::string> token) { securityToken_ = std::move(token); }
  ///@}
  /// Sets isGeneratedMail.
  void setIsGeneratedMail(bool value) { isGeneratedMail_ = value; }

  /// "email : .. facebookId  : .. nickname : .. , name : ..  surname : ..  isNewUser : 0
  /// isGeneratedMail : 0 "
  virtual std::string description() const;

  /// Creates the account on the service; true when it was created.
  bool registerWithError(std::optional<PalvoraError>* error = nullptr);
  /// Profile update (when a nickname is set), then account update (when a password is set).
  bool update(std::optional<PalvoraError>* error = nullptr);
  /// Activates the account of `email`; true when the exchange completed.
  bool activateUserWithEmail(const std::string& email,
                             std::optional<PalvoraError>* error = nullptr);
  /// Deactivates the account of `email`; true when the exchange completed.
  bool deactivateUserWithEmail(const std::string& email,
                               std::optional<PalvoraError>* error = nullptr);
  /// Overwrites the mapped fields from a service person entry.
  void setUserWithDictionary(const nlohmann::json& dictionary);

  /// Signs in with e-mail and password; the signed-in user, or nullptr.
  static std::shared_ptr<PalvoraUser> loginWithEmail(const std::string& email,
                                                     const std::string& password,
                                                     std::optional<PalvoraError>* error = nullptr);
  /// Signs in to the account tied to a Facebook id; the signed-in user, or nullptr.
  static std::shared_ptr<PalvoraUser> loginWithFacebookId(
      const std::string& facebookId, std::optional<PalvoraError>* error = nullptr);
  /// Social sign-in (creating the account on first use) by Facebook id and/or Twitter name.
  static std::shared_ptr<PalvoraUser> loginBySocialWithFacebookId(
      const Text& facebookId, const Text& twitterUserName, const Text& nickname, const Text& email,
      const Text& password, const Text& name, const Text& surname,
      std::optional<PalvoraError>* error = nullptr);
  /// Social sign-in by Facebook id alone.
  static std::shared_ptr<PalvoraUser> loginByFacebook(const Text& facebookId, const Text& nickname,
                                                      const Text& email, const Text& password,
                                                      const Text& name, const Text& surname,
                                                      std::optional<PalvoraError>* error = nullptr);
  /// Saves the record's security token and returns the user it describes.
  static std::shared_ptr<PalvoraUser> setCurrentUserWithDictionary(
      const nlohmann::json& dictionary, std::optional<PalvoraError>* error = nullptr);
  /// The stored current user as a new object, or nullptr when nobody is signed in.
  static std::shared_ptr<PalvoraUser> getCurrentUser();
  /// Removes the stored token, current-user record and social sign-in data.
  static void logout();

  /// Background forms: run on a worker, deliver on the main thread. The user must be owned by
  /// a shared pointer (init) and left alone until the delivery; the selector is ignored.
  using Target = std::shared_ptr<PalvoraCallbackTarget>;
  /// The error a background form delivers: absent on success.
  using Error = std::optional<PalvoraError>;
  ///@{
  /// registerWithError: delivers the error.
  void registerInBackgroundWithBlock(std::function<void(Error)> callback);
  void registerInBackgroundWithTarget(Target target, const std::string& selector);
  ///@}
  ///@{
  /// update: delivers the error.
  void updateInBackgroundWithBlock(std::function<void(Error)> callback);
  void updateInBackgroundWithTarget(Target target, const std::string& selector);
  ///@}
  /// loginWithEmail: delivers callBackLoginWithError(error, the signed-in user or null).
  static void loginInBackgroundWithTarget(Target target, const std::string& selector,
                                          const std::string& email, const std::string& password);
  ///@{
  /// The same forms, cancellable: each returns the handle of its operation (see
  /// PalvoraRequestHandle::cancel; a sign-in whose request went out may still sign the user in).
  PalvoraRequestHandle registerInBackgroundWithBlock(std::function<void(Error)> callback,
                                                     const PalvoraRequestOptions& options);
  PalvoraRequestHandle registerInBackgroundWithTarget(Target target, const std::string& selector,
                                                      const PalvoraRequestOptions& options);
  PalvoraRequestHandle updateInBackgroundWithBlock(std::function<void(Error)> callback,
                                                   const PalvoraRequestOptions& options);
  PalvoraRequestHandle updateInBackgroundWithTarget(Target target, const std::string& selector,
                                                    const PalvoraRequestOptions& options);
  static PalvoraRequestHandle loginInBackgroundWithTarget(Target target,
                                                          const std::string& selector,
                                                          const std::string& email,
                                                          const std::string& password,
                                                          const PalvoraRequestOptions& options);
  ///@}

 private:
  Text email_;
  Text password_;
  Text nickname_;
  Text name_;
  Text surname_;
  Text facebookId_;
  Text twitterUserName_;
  Text securityToken_;
  bool isNewUser_ = false;
  bool isGeneratedMail_ = false;
};

PALVORA_API_END
