// Every error factory against its code, domain and exact message.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "palvora/PalvoraError.h"

namespace {

// Pins down the error values that callers see. A table pairs each factory call with the code,
// domain and message it must give, and one loop builds every row and compares it. Further tests
// cover the cases the table leaves out: absent arguments, inequality, and the exception that wraps
// an error. The last test starts from a plain factory error, attaches an exchange and a kind to
// it, and checks how these two decide whether a retry is worthwhile.
struct FactoryCase {
  // Held as a call and not as a finished error, so the loop can build the same row twice and
  // compare the two values.
  std::function<PalvoraError()> make;
  int code;
  const char* domain;
  const char* message;
};

// Rows follow the codes, 0 to 17. Where a factory takes text, the expected message shows where it
// lands: "k" and "v" give "key : k and value : v".
const FactoryCase kFactories[] = {
    {[] { return PalvoraError::createIOError(); }, 0, "IO_EXCEPTION",
     "Cannot connect to the server"},
    {[] { return PalvoraError::createREQUIRED_FIELDErrorWithString("path"); }, 1, "REQUIRED_FIELD",
     "path is required"},
    {[] { return PalvoraError::createINVALID_REQUESTError(); }, 2, "INVALID_REQUEST",
     "Invalid request"},
    {[] { return PalvoraError::createJSON_PUTErrorWithString("k", "v"); }, 3, "JSON_PUT_EXCEPTION",
     "Error occurred while adding data. key : k and value : v"},
    {[] { return PalvoraError::createJSON_GETErrorWithString("createDate"); }, 4,
     "JSON_GET_EXCEPTION", "Error occurred while getting data. key : createDate"},
    {[] { return PalvoraError::createNULLErrorWithString("user"); }, 5, "NULL_EXCEPTION",
     "user cannot be null"},
    {[] { return PalvoraError::createINVALID_DATA_TYPEErrorWithString("X"); }, 6,
     "INVALID_DATA_TYPE", "Data type : X is invalid"},
    {[] { return PalvoraError::createINVALID_DATE_FORMATError(); }, 7, "INVALID_DATE_FORMAT",
     "Date format must be like yyyy-MM-dd'T'HH:mm:ss.SSS'Z'"},
    {[] { return PalvoraError::createINVALID_URLErrorWithString("x:y"); }, 8, "INVALID_URL",
     "Invalid URL : x:y"},
    {[] { return PalvoraError::createALREADY_REGISTERED_EMAILError(); }, 9,
     "ALREADY_REGISTERED_EMAIL", "The user has already registered"},
    {[] { return PalvoraError::createNOT_REGISTERED_EMAILErrorWithString(""); }, 10,
     "NOT_REGISTERED_EMAIL", ""},
    {[] { return PalvoraError::createEC_DISTANCEError(); }, 11, "DISTANCE_EXEPTION",
     "Distance must be greater than 0(zero)"},
    {[] { return PalvoraError::createFACEBOOK_SESSION_CLOSEDError(); }, 12,
     "FACEBOOK_SESSION_CLOSED", "Unknowen error! Facebook session closed."},
    {[] { return PalvoraError::createFACEBOOK_SESSION_FAILEDError(); }, 13,
     "FACEBOOK_SESSION_FAILED", "Unknowen error! Facebook session failed."},
    {[] { return PalvoraError::createFACEBOOK_APP_ID_EMPTYError(); }, 14, "FACEBOOK_APP_ID_EMPTY",
     "FacebookAppId cannot be nil. Please set it to PalvoraFacebookUtils before login."},
    {[] { return PalvoraError::createTWITTER_CONSUMER_EMPTYError(); }, 15,
     "EC_TWITTER_CONSUMER_EMPTY",
     "Twitter consumerkey and consumer secret cannot be nil. Please set them to "
     "PalvoraTwitterUtils before login."},
    {[] { return PalvoraError::createNO_TWITTER_ACCOUNTError(); }, 16, "EC_NO_TWITTER_ACCOUNT",
     "No Twitter Account integrated with this device."},
    {[] { return PalvoraError::createUSER_CANCEL_AUTHENTICATIONError(); }, 17,
     "EC_USER_CANCEL_AUTHENTICATION", "Authentication Canceled."},
};

TEST(PalvoraError, EveryFactoryGivesItsCodeDomainAndMessage) {
  for (const auto& c : kFactories) {
    PalvoraError e = c.make();
    // The loop sets no trace, so the domain is printed to tell which row failed.
    EXPECT_EQ(e.code(), c.code) << c.domain;
    EXPECT_EQ(e.domain(), c.domain);
    EXPECT_EQ(e.message(), c.message) << c.domain;
    auto info = e.userInfo();
    // ASSERT ends the whole test here, later rows included, so the lookup below never runs on an
    // empty map.
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info.at(PalvoraLocalizedDescriptionKey), c.message);
    EXPECT_EQ(e, c.make()) << "two calls give equal values";
  }
}

// An absent argument still gives a complete message, with "(null)" in its place. Where the
// argument is the entire message, "(null)" is all that remains.
TEST(PalvoraError, AbsentArgumentsPrintAsNull) {
  EXPECT_EQ(PalvoraError::createINVALID_DATA_TYPEErrorWithString(std::nullopt).message(),
            "Data type : (null) is invalid");
  EXPECT_EQ(PalvoraError::createJSON_PUTErrorWithString("k", std::nullopt).message(),
            "Error occurred while adding data. key : k and value : (null)");
  EXPECT_EQ(PalvoraError::createNOT_REGISTERED_EMAILErrorWithString(std::nullopt).message(),
            "(null)");
}

TEST(PalvoraError, DistinctKindsAreNotEqual) {
  EXPECT_NE(PalvoraError::createIOError(), PalvoraError::createINVALID_REQUESTError());
  // Both errors come from one factory and differ only in the argument, so comparing the code and
  // domain alone would not be enough for ==.
  EXPECT_NE(PalvoraError::createREQUIRED_FIELDErrorWithString("a"),
            PalvoraError::createREQUIRED_FIELDErrorWithString("b"));
}

// The exception takes its name from the error's domain, and both its reason and what() from the
// message.
TEST(PalvoraException, CarriesNameReasonAndUserInformation) {
  PalvoraError error = PalvoraError::createINVALID_DATA_TYPEErrorWithString(std::nullopt);
  try {
    throw PalvoraException(error);
  } catch (const PalvoraException& e) {
    EXPECT_EQ(e.name(), "INVALID_DATA_TYPE");
    EXPECT_EQ(e.reason(), "Data type : (null) is invalid");
    // what() returns a C string, so the text has to be compared; EXPECT_EQ would compare pointers.
    EXPECT_STREQ(e.what(), "Data type : (null) is invalid");
    EXPECT_EQ(e.userInfo(), error.userInfo());
  }
}

}  // namespace

// Whether retrying can help follows the kind and, for a refusal, the status; the kind and the
// exchange do not take part in ==.
TEST(PalvoraError, RetryableFollowsTheKindAndTheStatus) {
  using Kind = PalvoraError::Kind;
  struct Case {
    Kind kind;
    int status;
    bool retryable;
  };
  // The kind alone does not settle every row. Unreadable can be retried with status 0 but not with
  // 200, and ServiceRefused can with 429 or 503 but not with 500, so server errors are not
  // retryable as a class.
  const Case cases[] = {
      {Kind::None, 0, false},
      {Kind::Refused, 0, true},
      {Kind::ConnectTimedOut, 0, true},
      {Kind::Inactivity, 0, true},
      {Kind::Deadline, 0, false},
      {Kind::TooLarge, 0, false},
      {Kind::Cancelled, 0, false},
      {Kind::Unreadable, 0, true},
      {Kind::Unreadable, 200, false},
      {Kind::ServiceRefused, 400, false},
      {Kind::ServiceRefused, 401, false},
      {Kind::ServiceRefused, 429, true},
      {Kind::ServiceRefused, 500, false},
      {Kind::ServiceRefused, 503, true},
  };
  for (const Case& c : cases) {
    // Prints the kind as its number, then the status, which tells apart rows sharing a kind.
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.status));
    PalvoraError error =
        PalvoraError::createIOError().withExchange(c.status, "", "detail").withKind(c.kind);
    EXPECT_EQ(error.kind(), c.kind);
    EXPECT_EQ(error.retryable(), c.retryable);
    EXPECT_EQ(error, PalvoraError::createIOError());
  }
  // A factory by itself leaves the kind at None, which is not retryable, as in the first row; a
  // kind has to be attached afterwards with withKind.
  EXPECT_EQ(PalvoraError::createINVALID_REQUESTError().kind(), Kind::None);
  EXPECT_FALSE(PalvoraError::createINVALID_REQUESTError().retryable());
}
