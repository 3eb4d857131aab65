// Content object model: how add stores each kind of value, the typed getters, description.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraPlatform.h"
#include "support/TestEnvironment.h"

namespace {

using nlohmann::json;
using palvora::testing::UnitTest;

class ContentModelTest : public UnitTest {};

// Going through a floating-point duration lets callers pass fractional and negative seconds. The
// cast to the clock's own tick drops what a tick cannot hold, so -1.5 is still one and a half
// seconds before 1970.
std::chrono::system_clock::time_point fromSeconds(double seconds) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(seconds)));
}

TEST_F(ContentModelTest, AddStoresEachKindAsItsRowSays) {
  // The value is built by a function inside the loop, so one table can mix native types that
  // PalvoraValue converts from. expectedData is the whole data() object, not one key, so a stray
  // extra key fails the row too.
  struct Case {
    const char* name;
    std::function<PalvoraValue()> value;
    json expectedData;
  };
  // A position stores nothing under "place" itself. It becomes three suffixed keys: a text padded
  // or cut to six decimals and the two coordinates as numbers, so -33.8688 gives "-33.868800" in
  // the text but stays -33.8688 as a number. A timestamp becomes UTC text in whole seconds,
  // rounded down rather than toward zero: -1.5 gives 23:59:58, not 23:59:59.
  const Case cases[] = {
      {"position",
       [] { return PalvoraGeoLocation::initWithLatitude(41.015137, 28.979530); },
       {{"place_palvora_mobile_loc", "41.015137,28.979530"},
        {"place_palvora_mobile_latitude", 41.015137},
        {"place_palvora_mobile_longitude", 28.979530}}},
      {"negative position, six decimals",
       [] { return PalvoraGeoLocation::initWithLatitude(-33.8688, 151.2093); },
       {{"place_palvora_mobile_loc", "-33.868800,151.209300"},
        {"place_palvora_mobile_latitude", -33.8688},
        {"place_palvora_mobile_longitude", 151.2093}}},
      {"map",
       [] {
         // The inner lists are pairs that start with a string, so nlohmann builds an object here
         // and not an array of arrays.
         return json{{"a", 1}, {"b", "ü"}};
       },
       {{"place", {{"a", 1}, {"b", "ü"}}}}},
      {"list",
       [] {
         return json::array({1, "x"});
       },
       {{"place", json::array({1, "x"})}}},
      {"text", [] { return "Ankara"; }, {{"place", "Ankara"}}},
      {"integer", [] { return std::int64_t{-7}; }, {{"place", -7}}},
      {"fraction", [] { return 2.5; }, {{"place", 2.5}}},
      {"boolean number", [] { return true; }, {{"place", true}}},
      {"bytes",
       [] {
         // Raw bytes are kept as a JSON binary value, which does not compare equal to an array of
         // the same numbers.
         return PalvoraValue::Bytes{1, 2, 255};
       },
       {{"place", json::binary({1, 2, 255})}}},
      {"timestamp",
       [] { return fromSeconds(1367850600); },
       {{"place", "2013-05-06 14:30:00 +0000"}}},
      {"timestamp with a fraction, before 1970",
       [] { return fromSeconds(-1.5); },
       {{"place", "1969-12-31 23:59:58 +0000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = PalvoraContent::initWithObjectName("Book");
    content->add("place", c.value());
    // nlohmann compares integers and fractions by value, but a boolean never equals a number, so
    // the "boolean number" row would fail if true were stored as 1.
    EXPECT_EQ(content->data(), c.expectedData);
    EXPECT_TRUE(content->mediaData().empty());
  }
}

// A position writes its suffixed keys only, so the text under the bare key survives both
// positions, while the second position overwrites the three entries of the first. addBool shares
// the key space with add and replaces the number 5 by the text "false".
TEST_F(ContentModelTest, LaterValuesReplaceEarlierOnesUnderTheSameKey) {
  auto content = PalvoraContent::initWithObjectName("Book");
  content->add("place", "kept");
  content->add("place", PalvoraGeoLocation::initWithLatitude(1, 2));
  content->add("place", PalvoraGeoLocation::initWithLatitude(3, 4));
  content->add("flag", 5);
  content->addBool("flag", false);
  EXPECT_EQ(content->data(), (json{{"place", "kept"},
                                   {"place_palvora_mobile_loc", "3.000000,4.000000"},
                                   {"place_palvora_mobile_latitude", 3.0},
                                   {"place_palvora_mobile_longitude", 4.0},
                                   {"flag", "false"}}));
}

TEST_F(ContentModelTest, PhotoGoesToMediaDataWithItsKey) {
  auto content = PalvoraContent::initWithObjectName("Book");
  auto photo = PalvoraMedia::initWithData({1, 2, 3});
  content->add("cover", photo);
  EXPECT_TRUE(content->data().empty());
  // This has to be fatal, because at("cover") below throws when the key is absent.
  ASSERT_EQ(content->mediaData().size(), 1u);
  EXPECT_EQ(content->mediaData().at("cover"), photo);
  // add writes the key into the photo object that the caller still holds.
  EXPECT_EQ(photo->key(), "cover");
}

TEST_F(ContentModelTest, UserValueAndSetOwnerSwitchToTheUserTokenAndStoreNothing) {
  // A shared user, a plain user value and setOwner must have the same effect: the client switches
  // to the stored user token, and neither data() nor owner() records the user that was passed.
  const std::function<void(PalvoraContent&)> calls[] = {
      [](PalvoraContent& c) { c.add("owner", PalvoraUser::init()); },
      [](PalvoraContent& c) { c.add("owner", PalvoraUser()); },
      [](PalvoraContent& c) { c.setOwner(PalvoraUser()); },
  };
  // The token is stored once, ahead of the loop, yet must be found in each round, so finish() has
  // to leave the credentials store as it is.
  ASSERT_TRUE(palvora::platform::credentials()->put("currentUserToken", "user-token"));
  for (const auto& call : calls) {
    PalvoraClient::finish();
    auto content = PalvoraContent::initWithObjectName("Book");
    call(*content);
    EXPECT_EQ(PalvoraClient::currentSecurityToken(), "user-token");
    EXPECT_TRUE(content->data().empty());
    EXPECT_TRUE(content->owner().is_null());
  }
}

TEST_F(ContentModelTest, AbsentValuesThrowInvalidDataTypeAndStoreNothing) {
  // The cast gives the null C string its own row beside the plain nullptr. Empty optionals, empty
  // shared pointers and JSON null must end in the same exception as a default PalvoraValue.
  const PalvoraValue absent[] = {
      PalvoraValue(),
      nullptr,
      static_cast<const char*>(nullptr),
      std::optional<std::string>(),
      std::shared_ptr<PalvoraMedia>(),
      std::shared_ptr<PalvoraUser>(),
      json(),
  };
  auto content = PalvoraContent::initWithObjectName("Book");
  // With a value already under the key, the check at the end of each round shows that a refused
  // add neither overwrites nor removes it.
  content->add("k", "before");
  for (const PalvoraValue& value : absent) {
    try {
      content->add("k", value);
      ADD_FAILURE() << "no exception";
    } catch (const PalvoraException& e) {
      EXPECT_EQ(e.name(), "INVALID_DATA_TYPE");
      EXPECT_EQ(e.reason(), "Data type : (null) is invalid");
      EXPECT_EQ(e.error(), PalvoraError::createINVALID_DATA_TYPEErrorWithString(std::nullopt));
    }
    EXPECT_EQ(content->data(), (json{{"k", "before"}}));
  }
}

TEST_F(ContentModelTest, MapsAndListsTheWriterCannotWriteAreRejected) {
  // The texts are not valid UTF-8: 0xFF and 0xFE never occur in it, and 0xC3 needs a continuation
  // byte after it. The other rows hold bytes inside a container, one of them two levels down, so
  // the check has to descend. Bytes passed directly to add are accepted instead.
  const json unwritable[] = {
      json{{"bad", std::string("\xff\xfe")}},
      json::array({std::string("ok"), std::string("\xc3")}),
      json{{"nested", {{"bytes", json::binary({1})}}}},
      json::array({json::binary({1})}),
  };
  auto content = PalvoraContent::initWithObjectName("Book");
  for (const json& value : unwritable) {
    // The type name labels the round because dump() throws on invalid UTF-8 with its default error
    // handling.
    SCOPED_TRACE(value.type_name());
    try {
      content->add("k", value);
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()), "");
    }
    // The same object serves all rows, so anything a refused value left behind would also show up
    // in later rounds.
    EXPECT_TRUE(content->data().empty());
  }
}

TEST_F(ContentModelTest, TypedGettersConvertEachStoredKind) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json stored;  // null: nothing stored
    std::optional<std::string> text;
    // One expected value serves both getInt and getLong, so getLong is held to the 32-bit range as
    // well.
    std::int32_t integer;
    bool flag;
    double number;
  };
  // Texts are read by their leading number. The integer reading stops at a dot or exponent while
  // the fractional one goes on, so "3.5e2x" gives 3 and 350. Hexadecimal and "inf" count as no
  // number and give 0. Integers out of range clamp, so "99999999999" becomes 2147483647. For the
  // flag, "true" and "YES" count but "yes" does not, and a number counts when its integer part is
  // 1: 1.5 is true, 2 is false.
  const Case cases[] = {
      {json(), std::nullopt, 0, false, 0},
      {"42abc", "42abc", 42, false, 42},
      {"abc", "abc", 0, false, 0},
      {"  -17.5x", "  -17.5x", -17, false, -17.5},
      {"+5", "+5", 5, false, 5},
      {"", "", 0, false, 0},
      {"99999999999", "99999999999", kMax, false, 99999999999.0},
      {"-99999999999", "-99999999999", kMin, false, -99999999999.0},
      {"3.5e2x", "3.5e2x", 3, false, 350},
      {"2e", "2e", 2, false, 2},
      {".5", ".5", 0, false, 0.5},
      {"0x10", "0x10", 0, false, 0},
      {"inf", "inf", 0, false, 0},
      {"1e999", "1e999", 1, false, inf},
      {"-1e-999", "-1e-999", -1, false, 0},
      {"true", "true", 0, true, 0},
      {"YES", "YES", 0, true, 0},
      {"yes", "yes", 0, false, 0},
      {7, "7", 7, false, 7},
      {1, "1", 1, true, 1},
      {2, "2", 2, false, 2},
      {3.9, "3.9", 3, false, 3.9},
      {-3.9, "-3.9", -3, false, -3.9},
      {1.5, "1.5", 1, true, 1.5},
      {4.0, "4", 4, false, 4},
      {1e20, "1e+20", kMax, false, 1e20},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615", kMax, false,
       1.8446744073709552e19},
      {true, "1", 1, true, 1},
      {false, "0", 0, false, 0},
      {json::array({1, 2}), "[1,2]", 0, false, 0},
      {json{{"a", "b"}}, "{\"a\":\"b\"}", 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored.dump());
    auto content = PalvoraContent::initWithObjectName("Book");
    // add throws on null, so the null row leaves the key unset and tests the defaults instead.
    if (!c.stored.is_null()) content->add("k", c.stored);
    EXPECT_EQ(content->getString("k"), c.text);
    EXPECT_EQ(content->getInt("k"), c.integer);
    EXPECT_EQ(content->getLong("k"), c.integer);
    EXPECT_EQ(content->getBool("k"), c.flag);
    EXPECT_EQ(content->getDouble("k"), c.number);
    // get hands back the stored JSON unconverted, unlike the typed getters above.
    EXPECT_EQ(content->get("k"), c.stored.is_null() ? std::nullopt : std::optional<json>(c.stored));
  }
}

// addBool stores a text, so getString gives "true" here, whereas a boolean stored through add
// reads back as "1".
TEST_F(ContentModelTest, AddBoolReadsBackThroughTheGetters) {
  auto content = PalvoraContent::initWithObjectName("Book");
  content->addBool("yes", true);
  content->addBool("no", false);
  EXPECT_TRUE(content->getBool("yes"));
  EXPECT_FALSE(content->getBool("no"));
  EXPECT_EQ(content->getString("yes"), "true");
  EXPECT_EQ(content->getString("no"), "false");
}

TEST_F(ContentModelTest, PositionReadsBackFromItsNumbersAndNeedsItsText) {
  auto content = PalvoraContent::initWithObjectName("Book");
  // The coordinates have more than six decimals. Read from the text entry they would come back as
  // 41.015137, so equality shows that the number entries are the source.
  content->add("here", PalvoraGeoLocation::initWithLatitude(41.01513712345, -28.97953054321));
  EXPECT_EQ(content->getPalvoraGeoLocation("here"),
            PalvoraGeoLocation::initWithLatitude(41.01513712345, -28.97953054321));

  // The text entry has to exist but its content is not parsed. The latitude goes through the usual
  // conversion from text, and the absent longitude reads as 0.
  content->add("texts_palvora_mobile_loc", "ignored");
  content->add("texts_palvora_mobile_latitude", "1.25");
  EXPECT_EQ(content->getPalvoraGeoLocation("texts"), PalvoraGeoLocation::initWithLatitude(1.25, 0));

  // Both numbers are present here, yet without the text entry there is no position.
  content->add("numbers_palvora_mobile_latitude", 1.0);
  content->add("numbers_palvora_mobile_longitude", 2.0);
  EXPECT_EQ(content->getPalvoraGeoLocation("numbers"), std::nullopt);
  EXPECT_EQ(content->getPalvoraGeoLocation("missing"), std::nullopt);
}

TEST_F(ContentModelTest, PhotoAndUserReadBackFromData) {
  auto content = PalvoraContent::initWithObjectName("Book");
  content->add("cover", "http://cdn/p/org");
  content->add("email", "a@b.c");
  content->add("nickname", 12);
  content->add("surname", "S");

  auto photo = content->getPalvoraMedia("cover");
  EXPECT_EQ(photo->key(), "cover");
  EXPECT_EQ(photo->url(), "http://cdn/p/org");
  // An unknown key still yields a photo object that carries the key and has no address, so callers
  // test url() and not the pointer.
  auto none = content->getPalvoraMedia("nothing");
  EXPECT_EQ(none->key(), "nothing");
  EXPECT_EQ(none->url(), std::nullopt);

  // The key plays no part: the user is assembled from the object's own entries such as "email" and
  // "nickname", with the number 12 converted to text.
  auto user = content->getPalvoraUser("ignored");
  EXPECT_EQ(user->email(), "a@b.c");
  EXPECT_EQ(user->nickname(), "12");
  EXPECT_EQ(user->surname(), "S");
  EXPECT_EQ(user->password(), std::nullopt);
  EXPECT_EQ(user->name(), std::nullopt);
}

TEST_F(ContentModelTest, DescriptionLayout) {
  auto content = PalvoraContent::initWithObjectName("N");
  // The double blanks and the trailing blank belong to the expected layout, and an absent path or
  // date prints as (null).
  EXPECT_EQ(content->description(),
            "Data : {} ObjectName  : N Path : (null) , createDate : (null)  updateDate : (null) ");
  content->add("t", "x");
  content->setPath("/p");
  EXPECT_EQ(content->description(),
            "Data : {\"t\":\"x\"} ObjectName  : N Path : /p , createDate : (null)  updateDate : "
            "(null) ");
}

TEST_F(ContentModelTest, NewObjectHasOnlyItsName) {
  auto content = PalvoraContent::initWithObjectName("Book");
  EXPECT_EQ(content->objectName(), "Book");
  EXPECT_EQ(content->path(), std::nullopt);
  EXPECT_EQ(content->createDate(), std::nullopt);
  EXPECT_EQ(content->updateDate(), std::nullopt);
  // data() starts as an empty object, while content(), owner() and contentType() start as null.
  // After a reply has been mapped, a field that could not be read is an empty object instead, so
  // null means no reply has been mapped yet.
  EXPECT_TRUE(content->data().is_object() && content->data().empty());
  EXPECT_TRUE(content->content().is_null());
  EXPECT_TRUE(content->owner().is_null());
  EXPECT_TRUE(content->contentType().is_null());
}

}  // namespace
