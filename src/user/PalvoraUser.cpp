/*
 * Fills a user's fields from a person entry of the service and renders them as one line of text.
 * registerWithError and update use the filling part to take over what the service answered.
 */
#include "palvora/PalvoraUser.h"

#include "core/Json.h"
#include "palvora/PalvoraMobileConstants.h"

using palvora::detail::member;

namespace {

std::string shown(const PalvoraUser::Text& value) { return value ? *value : "(null)"; }

// Keeps absent apart from present: a missing or null member becomes nullopt, so textOf is reached
// only with a real value.
PalvoraUser::Text textMember(const nlohmann::json* value) {
  if (!value || value->is_null()) return std::nullopt;
  return palvora::detail::textOf(value);
}

}  // namespace

std::string PalvoraUser::description() const {
  return "email : " + shown(email_) + " facebookId  : " + shown(facebookId_) +
         " nickname : " + shown(nickname_) + " , name : " + shown(name_) +
         "  surname : " + shown(surname_) + "  isNewUser : " + (isNewUser_ ? "1" : "0") +
         "  isGeneratedMail : " + (isGeneratedMail_ ? "1" : "0") + " ";
}

// Replaces instead of merging: an entry without a nickname clears nickname_. password_ is not
// touched.
void PalvoraUser::setUserWithDictionary(const nlohmann::json& dictionary) {
  const nlohmann::json* emails = member(dictionary, MC_PALVORA_USER_EMAILS);
  // The array and empty checks come before the index, so only an existing first element is
  // addressed.
  const nlohmann::json* first =
      emails && emails->is_array() && !emails->empty() ? &(*emails)[0] : nullptr;
  email_ = textMember(member(first, MC_PALVORA_USER_EMAIL_VALUE));
  facebookId_ = palvora::detail::textOf(member(dictionary, MC_PALVORA_USER_FACEBOOK_ID));
  nickname_ = textMember(member(dictionary, MC_PALVORA_USER_NICKNAME));
  const nlohmann::json* name = member(dictionary, MC_PALVORA_USER_NAME);
  name_ = textMember(member(name, MC_PALVORA_USER_GIVEN_NAME));
  surname_ = textMember(member(name, MC_PALVORA_USER_FAMILY_NAME));
  isNewUser_ = palvora::detail::boolOf(member(dictionary, MC_PALVORA_USER_IS_NEW));
  isGeneratedMail_ = palvora::detail::boolOf(member(dictionary, MC_PALVORA_USER_MAIL_GENERATED));
}
