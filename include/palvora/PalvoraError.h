/// @file
/// Errors reported by the library: an immutable value with a domain, a code and a message.
///
/// Threads: an error is an immutable value, safe to read and copy on any thread.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

/// The user-information key under which an error carries its message.
extern const char* const PalvoraLocalizedDescriptionKey;

/// An error: domain, code and message, an immutable value.
///
/// Besides its code, an error of a request says what kind of failure it was (kind()) and whether
/// sending the same request again can help (retryable()):
///
/// | kind | what happened | retryable |
/// |---|---|---|
/// | Refused | no connection could be made (refused, unreachable, host not found) | yes, after a
/// wait | | ConnectTimedOut | connecting took longer than the connect timeout | yes, after a wait |
/// | Inactivity | connected, then nothing moved for the inactivity limit | yes, for a read |
/// | Deadline | the whole request (every attempt) passed its deadline | no: give it a longer
/// deadline | | TooLarge | the reply was larger than the size cap | no: raise maxReplyBytes or ask
/// less | | Cancelled | the application cancelled it | no | | Unreadable | a reply came but cannot
/// be read: cut short (httpStatus() 0), or not the service's JSON | only when cut short | |
/// ServiceRefused | the service answered with a refusal; httpStatus() says which | only 429 and 503
/// (busy, unavailable) | | None | not a failure of an exchange (a field missing, a value JSON
/// cannot carry) | no: fix the input |
///
/// A write (create, update, delete, sign-in, push) that failed with Inactivity or Unreadable may
/// have reached the service: read back before writing again. The library itself retries only
/// reads (PalvoraClientOptions::maxAttempts).
class PalvoraError {
 public:
  /// A text that may be absent (absent differs from empty).
  using Text = std::optional<std::string>;

  /// What kind of failure an error is (see the table above).
  enum class Kind {
    None,             ///< not a failure of an exchange: a local check refused the input
    Refused,          ///< no connection: refused, unreachable, or the host not found
    ConnectTimedOut,  ///< connecting took longer than the connect timeout
    Inactivity,       ///< connected, then nothing moved for the inactivity limit
    Deadline,         ///< the overall deadline passed
    TooLarge,         ///< the reply exceeded the size cap
    Cancelled,        ///< the application cancelled the request
    Unreadable,       ///< a reply cut short, or one that is not the service's
    ServiceRefused,   ///< the service refused the request (httpStatus() says how)
  };

  /// Code 0, "IO_EXCEPTION": a request got no reply.
  static PalvoraError createIOError();
  /// Code 1, "REQUIRED_FIELD": "\<field> is required".
  static PalvoraError createREQUIRED_FIELDErrorWithString(const Text& field);
  /// Code 2, "INVALID_REQUEST".
  static PalvoraError createINVALID_REQUESTError();
  /// Code 3, "JSON_PUT_EXCEPTION": a value could not be written.
  static PalvoraError createJSON_PUTErrorWithString(const Text& key, const Text& value);
  /// Code 4, "JSON_GET_EXCEPTION": a reply member could not be read.
  static PalvoraError createJSON_GETErrorWithString(const Text& key);
  /// Code 5, "NULL_EXCEPTION": "\<name> cannot be null".
  static PalvoraError createNULLErrorWithString(const Text& name);
  /// Code 6, "INVALID_DATA_TYPE": a value of an unsupported type.
  static PalvoraError createINVALID_DATA_TYPEErrorWithString(const Text& typeName);
  /// Code 7, "INVALID_DATE_FORMAT".
  static PalvoraError createINVALID_DATE_FORMATError();
  /// Code 8, "INVALID_URL": "Invalid URL : \<url>".
  static PalvoraError createINVALID_URLErrorWithString(const Text& url);
  /// Code 9, "ALREADY_REGISTERED_EMAIL".
  static PalvoraError createALREADY_REGISTERED_EMAILError();
  /// Code 10, "NOT_REGISTERED_EMAIL": the service's own message.
  static PalvoraError createNOT_REGISTERED_EMAILErrorWithString(const Text& message);
  /// Code 11, "DISTANCE_EXEPTION": a circle search distance not above zero.
  static PalvoraError createEC_DISTANCEError();
  /// Code 12, "FACEBOOK_SESSION_CLOSED".
  static PalvoraError createFACEBOOK_SESSION_CLOSEDError();
  /// Code 13, "FACEBOOK_SESSION_FAILED".
  static PalvoraError createFACEBOOK_SESSION_FAILEDError();
  /// Code 14, "FACEBOOK_APP_ID_EMPTY".
  static PalvoraError createFACEBOOK_APP_ID_EMPTYError();
  /// Code 15, "EC_TWITTER_CONSUMER_EMPTY".
  static PalvoraError createTWITTER_CONSUMER_EMPTYError();
  /// Code 16, "EC_NO_TWITTER_ACCOUNT".
  static PalvoraError createNO_TWITTER_ACCOUNTError();
  /// Code 17, "EC_USER_CANCEL_AUTHENTICATION".
  static PalvoraError createUSER_CANCEL_AUTHENTICATIONError();

  /// An error with any domain, code and message, for errors that platform kits report.
  PalvoraError(std::string domain, int code, std::string message);

  /// The code's name, such as "IO_EXCEPTION".
  const std::string& domain() const { return domain_; }
  /// The numeric code.
  int code() const { return code_; }
  /// The human-readable message.
  const std::string& message() const { return message_; }
  /// The message under PalvoraLocalizedDescriptionKey.
  std::map<std::string, std::string> userInfo() const;

  /// The HTTP status of the reply that was refused, 0 when no HTTP reply arrived.
  int httpStatus() const { return httpStatus_; }
  /// The service's own message (its error.message), empty when it sent none.
  const std::string& serviceMessage() const { return serviceMessage_; }
  /// What happened in words (refused, timed out, too large, deadline, a status), with the
  /// method and URL; the values of st, apiKey and password are shown as ***.
  const std::string& detail() const { return detail_; }
  /// A copy carrying what the exchange said; domain, code and message stay.
  PalvoraError withExchange(int httpStatus, std::string serviceMessage, std::string detail) const;

  /// The kind of failure; None for an error no exchange caused.
  Kind kind() const { return kind_; }
  /// True when sending the same request again may succeed (see the table above).
  bool retryable() const;
  /// A copy of the given kind; domain, code and message stay.
  PalvoraError withKind(Kind kind) const;

  ///@{
  /// Compares domain, code and message only (not the kind or the exchange).
  bool operator==(const PalvoraError& other) const;
  bool operator!=(const PalvoraError& other) const { return !(*this == other); }
  ///@}

 private:
  std::string domain_;
  int code_;
  std::string message_;
  int httpStatus_ = 0;
  std::string serviceMessage_;
  std::string detail_;
  Kind kind_ = Kind::None;
};

/// The exception thrown when a content object is given a value it cannot store:
/// its name is the error's domain, its reason the error's message.
class PalvoraException : public std::runtime_error {
 public:
  /// The exception for `error`.
  explicit PalvoraException(const PalvoraError& error);

  /// The error's domain.
  const std::string& name() const { return error_.domain(); }
  /// The error's message.
  const std::string& reason() const { return error_.message(); }
  /// The error's user information.
  std::map<std::string, std::string> userInfo() const { return error_.userInfo(); }
  /// The error itself.
  const PalvoraError& error() const { return error_; }

 private:
  PalvoraError error_;
};

PALVORA_API_END
