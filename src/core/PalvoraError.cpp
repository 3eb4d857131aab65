/*
 * Builds the error values the library reports and the exception type that carries one. Each create
 * function pairs a fixed domain string and number with a message, and withExchange and withKind
 * then add what is known about the HTTP exchange. Both return a changed copy and leave their
 * source as it was, so they can be chained in either order. What they add feeds retryable but
 * takes no part in equality.
 */
#include "palvora/PalvoraError.h"

#include <utility>

const char* const PalvoraLocalizedDescriptionKey = "localizedDescription";

namespace {

// Lets the factories below accept an unset value: a required-field error for one reads "(null) is
// required".
std::string text(const PalvoraError::Text& value) { return value ? *value : "(null)"; }

}  // namespace

PalvoraError::PalvoraError(std::string domain, int code, std::string message)
    : domain_(std::move(domain)), code_(code), message_(std::move(message)) {}

// Builds a new one-entry map on each call. The status, service message and detail set by
// withExchange are not in it.
std::map<std::string, std::string> PalvoraError::userInfo() const {
  return {{PalvoraLocalizedDescriptionKey, message_}};
}

// Replaces all three exchange fields together, so a second call discards what the first one set.
// Domain, code, message and kind carry over.
PalvoraError PalvoraError::withExchange(int httpStatus, std::string serviceMessage,
                                        std::string detail) const {
  PalvoraError copy = *this;
  copy.httpStatus_ = httpStatus;
  copy.serviceMessage_ = std::move(serviceMessage);
  copy.detail_ = std::move(detail);
  return copy;
}

// Decides from the kind, not the code, because errors with the same code can differ here: a
// refused connection and a cancelled request both have code 0, yet only the first may be retried.
bool PalvoraError::retryable() const {
  switch (kind_) {
    case Kind::Refused:
    case Kind::ConnectTimedOut:
    case Kind::Inactivity:
      return true;
    case Kind::Unreadable:
      return httpStatus_ == 0;  // cut short: no whole reply came
    case Kind::ServiceRefused:
      // Only these two statuses make a refusal worth repeating: 503 gives true, while 400 or 500
      // gives false.
      return httpStatus_ == 429 || httpStatus_ == 503;
    case Kind::None:
    case Kind::Deadline:
    case Kind::TooLarge:
    case Kind::Cancelled:
      break;
  }
  return false;
}

PalvoraError PalvoraError::withKind(Kind kind) const {
  PalvoraError copy = *this;
  copy.kind_ = kind;
  return copy;
}

// Two INVALID_REQUEST errors with statuses 400 and 500 are equal here, so compare the status or
// kind separately where the difference matters.
bool PalvoraError::operator==(const PalvoraError& other) const {
  return code_ == other.code_ && domain_ == other.domain_ && message_ == other.message_;
}

// cancelledError in core/Request.cpp uses the same domain and code with another message, so code 0
// alone does not prove a connection failure.
PalvoraError PalvoraError::createIOError() {
  return {"IO_EXCEPTION", 0, "Cannot connect to the server"};
}

PalvoraError PalvoraError::createREQUIRED_FIELDErrorWithString(const Text& field) {
  return {"REQUIRED_FIELD", 1, text(field) + " is required"};
}

PalvoraError PalvoraError::createINVALID_REQUESTError() {
  return {"INVALID_REQUEST", 2, "Invalid request"};
}

PalvoraError PalvoraError::createJSON_PUTErrorWithString(const Text& key, const Text& value) {
  return {"JSON_PUT_EXCEPTION", 3,
          "Error occurred while adding data. key : " + text(key) + " and value : " + text(value)};
}

PalvoraError PalvoraError::createJSON_GETErrorWithString(const Text& key) {
  return {"JSON_GET_EXCEPTION", 4, "Error occurred while getting data. key : " + text(key)};
}

PalvoraError PalvoraError::createNULLErrorWithString(const Text& name) {
  return {"NULL_EXCEPTION", 5, text(name) + " cannot be null"};
}

PalvoraError PalvoraError::createINVALID_DATA_TYPEErrorWithString(const Text& typeName) {
  return {"INVALID_DATA_TYPE", 6, "Data type : " + text(typeName) + " is invalid"};
}

PalvoraError PalvoraError::createINVALID_DATE_FORMATError() {
  return {"INVALID_DATE_FORMAT", 7, "Date format must be like yyyy-MM-dd'T'HH:mm:ss.SSS'Z'"};
}

PalvoraError PalvoraError::createINVALID_URLErrorWithString(const Text& url) {
  return {"INVALID_URL", 8, "Invalid URL : " + text(url)};
}

PalvoraError PalvoraError::createALREADY_REGISTERED_EMAILError() {
  return {"ALREADY_REGISTERED_EMAIL", 9, "The user has already registered"};
}

// The message is the caller's text with nothing added: an empty string stays empty and an unset
// one becomes "(null)".
PalvoraError PalvoraError::createNOT_REGISTERED_EMAILErrorWithString(const Text& message) {
  return {"NOT_REGISTERED_EMAIL", 10, text(message)};
}

PalvoraError PalvoraError::createEC_DISTANCEError() {
  return {"DISTANCE_EXEPTION", 11, "Distance must be greater than 0(zero)"};
}

PalvoraError PalvoraError::createFACEBOOK_SESSION_CLOSEDError() {
  return {"FACEBOOK_SESSION_CLOSED", 12, "Unknowen error! Facebook session closed."};
}

PalvoraError PalvoraError::createFACEBOOK_SESSION_FAILEDError() {
  return {"FACEBOOK_SESSION_FAILED", 13, "Unknowen error! Facebook session failed."};
}

PalvoraError PalvoraError::createFACEBOOK_APP_ID_EMPTYError() {
  return {"FACEBOOK_APP_ID_EMPTY", 14,
          "FacebookAppId cannot be nil. Please set it to PalvoraFacebookUtils before login."};
}

PalvoraError PalvoraError::createTWITTER_CONSUMER_EMPTYError() {
  return {"EC_TWITTER_CONSUMER_EMPTY", 15,
          "Twitter consumerkey and consumer secret cannot be nil. Please set them to "
          "PalvoraTwitterUtils before login."};
}

PalvoraError PalvoraError::createNO_TWITTER_ACCOUNTError() {
  return {"EC_NO_TWITTER_ACCOUNT", 16, "No Twitter Account integrated with this device."};
}

PalvoraError PalvoraError::createUSER_CANCEL_AUTHENTICATIONError() {
  return {"EC_USER_CANCEL_AUTHENTICATION", 17, "Authentication Canceled."};
}

// what() returns only the message; the stored copy keeps the code, kind and exchange for handlers
// that need them.
PalvoraException::PalvoraException(const PalvoraError& error)
    : std::runtime_error(error.message()), error_(error) {}
