// Holds every published constant to its exact wire value.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>

#include "core/BuildSettings.h"
#include "palvora/palvora.h"

namespace {

// One row of the table the tests below walk through. The three pointers refer to string constants
// that live as long as the program, so rows are cheap to copy and own nothing.
struct ConstantCase {
  const char* name;
  // Taken from the published header, so a change there shows up here.
  const char* actual;
  // Typed out again by hand instead of being derived from the constant. A row that used the
  // constant on both sides would compare it with itself and could never fail.
  const char* expected;
};

// The base address in the expected column is a macro joined to the path by literal concatenation,
// so PALVORA_SERVICE_BASE_URL must expand to a string literal. A build that points at another
// server therefore still passes: only the path is fixed here. Values may repeat, names may not:
// UC_PATH, MC_PATH, MC_CONTENT_PATH and MC_OWNER_PATH are all "path", yet each has its own row, so
// one can change without the others. A new constant needs a row here and a higher count in the
// tests below.
const ConstantCase kConstants[] = {
    {"UC_HTTP_POST", UC_HTTP_POST, "POST"},
    {"UC_HTTP_GET", UC_HTTP_GET, "GET"},
    {"MC_METHOD_GET", MC_METHOD_GET, "GET"},
    {"MC_METHOD_POST", MC_METHOD_POST, "POST"},
    {"UC_DEFAULT_PALVORA_URL", UC_DEFAULT_PALVORA_URL, PALVORA_SERVICE_BASE_URL "/social/rest"},
    {"UC_CDN_DOMAIN", UC_CDN_DOMAIN, PALVORA_SERVICE_BASE_URL "/cdn"},
    {"UC_PALVORA_DOMAIN", UC_PALVORA_DOMAIN, PALVORA_DOMAIN},
    {"UC_REST_RPC", UC_REST_RPC, PALVORA_SERVICE_BASE_URL "/social/rpc"},
    {"UC_REST_LOGIN_USER", UC_REST_LOGIN_USER, PALVORA_SERVICE_BASE_URL "/social/rpc"},
    {"UC_CREATE_ACTION_TOKEN_URL", UC_CREATE_ACTION_TOKEN_URL, PALVORA_SERVICE_BASE_URL "/social/rest/content/createActionToken?"},
    {"UC_CREATE_CONTENT_URL", UC_CREATE_CONTENT_URL, PALVORA_SERVICE_BASE_URL "/social/rest/content/createContent"},
    {"UC_UPDATE_CONTENT_URL", UC_UPDATE_CONTENT_URL, PALVORA_SERVICE_BASE_URL "/social/rest/content/updateContent"},
    {"UC_DELETE_CONTENT_URL", UC_DELETE_CONTENT_URL, PALVORA_SERVICE_BASE_URL "/social/rest/content/deleteContent"},
    {"UC_SEARCH_CONTENT_URL", UC_SEARCH_CONTENT_URL, PALVORA_SERVICE_BASE_URL "/social/rest/content/search"},
    {"UC_GET_CONTENT_URL", UC_GET_CONTENT_URL, PALVORA_SERVICE_BASE_URL "/social/rest/content/get?"},
    {"UC_LOCATION_SEARCH_CONTENT_URL", UC_LOCATION_SEARCH_CONTENT_URL, PALVORA_SERVICE_BASE_URL "/social/rest/content/locationSearch"},
    {"UC_REST_FACEBOOK_LOGIN", UC_REST_FACEBOOK_LOGIN, PALVORA_SERVICE_BASE_URL "/social/rest/site/facebookLogin"},
    {"UC_REST_TWITTER_LOGIN", UC_REST_TWITTER_LOGIN, PALVORA_SERVICE_BASE_URL "/social/rest/site/twitterLogin"},
    {"UC_REST_REGISTER_USER_URL", UC_REST_REGISTER_USER_URL, PALVORA_SERVICE_BASE_URL "/social/rest/site/register"},
    {"UC_REST_PEOPLE_PROFILE_UPDATE_URL", UC_REST_PEOPLE_PROFILE_UPDATE_URL, PALVORA_SERVICE_BASE_URL "/social/rest/people/profileUpdate"},
    {"UC_REST_PEOPLE_ACCOUNT_UPDATE", UC_REST_PEOPLE_ACCOUNT_UPDATE, PALVORA_SERVICE_BASE_URL "/social/rest/people/accountUpdate"},
    {"UC_REST_PEOPLE_SEARCH", UC_REST_PEOPLE_SEARCH, PALVORA_SERVICE_BASE_URL "/social/rest/people/search"},
    {"URL_REGISTER", URL_REGISTER, PALVORA_SERVICE_BASE_URL "/lumivold/app/push/register"},
    {"URL_UNREGISTER", URL_UNREGISTER, PALVORA_SERVICE_BASE_URL "/lumivold/app/push/unregister"},
    {"URL_REGISTER_DEVICE", URL_REGISTER_DEVICE, PALVORA_SERVICE_BASE_URL "/lumivold/app/push/registerDevice"},
    {"URL_UNREGISTER_DEVICE", URL_UNREGISTER_DEVICE, PALVORA_SERVICE_BASE_URL "/lumivold/app/push/unregisterDevice"},
    {"URL_GET_DEVICE_GROUPS", URL_GET_DEVICE_GROUPS, PALVORA_SERVICE_BASE_URL "/lumivold/app/push/getDeviceGroups"},
    {"URL_GET_DEVICE_DETAIL", URL_GET_DEVICE_DETAIL, PALVORA_SERVICE_BASE_URL "/lumivold/app/push/getDeviceDetails"},
    {"URL_SEND_NOTIFICATION", URL_SEND_NOTIFICATION, PALVORA_SERVICE_BASE_URL "/lumivold/app/push/sendPush"},
    {"UC_UPLOAD_URL", UC_UPLOAD_URL, PALVORA_SERVICE_BASE_URL "/photo/app/upload/entry"},
    {"UC_SWF_URL", UC_SWF_URL, PALVORA_SERVICE_BASE_URL "/cdn/app/upload/swfUpl"},
    {"UC_SAVE_PHOTO_URL", UC_SAVE_PHOTO_URL, PALVORA_SERVICE_BASE_URL "/photo/app/upload/save"},
    {"UC_UPLOAD_URL_PARAMS_CONTENT_PATH", UC_UPLOAD_URL_PARAMS_CONTENT_PATH, "contentPath"},
    {"UC_UPLOAD_URL_PARAMS_OPENSOCIAL_VIEWER_ID", UC_UPLOAD_URL_PARAMS_OPENSOCIAL_VIEWER_ID, "opensocial_viewer_id"},
    {"UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN", UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN, "opensocial_palvora_domain"},
    {"UC_UPLOAD_URL_PARAMS_OPENSOCIAL_APP_ID", UC_UPLOAD_URL_PARAMS_OPENSOCIAL_APP_ID, "opensocial_app_id"},
    {"UC_UPLOAD_URL_PARAMS_ST", UC_UPLOAD_URL_PARAMS_ST, "st"},
    {"UC_SWF_URL_PARAMS_UPLOAD_TYPE", UC_SWF_URL_PARAMS_UPLOAD_TYPE, "uploadType_site_domain"},
    {"UC_SAVE_PHOTO_URL_PARAMS_ALBUM", UC_SAVE_PHOTO_URL_PARAMS_ALBUM, "album"},
    {"UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH", UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH, "uploadedPhotoHash"},
    {"UC_SAVE_PHOTO_URL_PARAMS_CDN_DOMAIN", UC_SAVE_PHOTO_URL_PARAMS_CDN_DOMAIN, "cdnDomain"},
    {"UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_APP_ID", UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_APP_ID, "opensocial_app_id"},
    {"UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN", UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN, "opensocial_palvora_domain"},
    {"UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_VIEWER_ID", UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_VIEWER_ID, "opensocial_viewer_id"},
    {"UC_SAVE_PHOTO_URL_PARAMS_ST", UC_SAVE_PHOTO_URL_PARAMS_ST, "st"},
    {"UC_SAVE_PHOTO_URL_PARAMS_PRIVACY", UC_SAVE_PHOTO_URL_PARAMS_PRIVACY, "privacy"},
    {"UC_PHOTO_URL_PARAMS_CDN_DOMAIN", UC_PHOTO_URL_PARAMS_CDN_DOMAIN, "cdnDomain"},
    {"UC_SITE", UC_SITE, "site"},
    {"UC_DOMAIN", UC_DOMAIN, "domain"},
    {"UC_PATH", UC_PATH, "path"},
    {"UC_ALBUM_LIST", UC_ALBUM_LIST, "albumList"},
    {"UC_UPLOAD_KEY", UC_UPLOAD_KEY, "uploadKey"},
    {"UC_PARAMS_SPLITTER", UC_PARAMS_SPLITTER, "&"},
    {"UC_SERVICE_NAME", UC_SERVICE_NAME, "palvora-lumivold"},
    {"UC_CONTENT_TYPE_NAME", UC_CONTENT_TYPE_NAME, "palvora-lumivold:lumivold"},
    {"UC_CREATE_ACTION_NAME", UC_CREATE_ACTION_NAME, "palvora-lumivold:create-lumivold"},
    {"UC_UPDATE_ACTION_NAME", UC_UPDATE_ACTION_NAME, "palvora-lumivold:update-lumivold"},
    {"UC_API_CONTENT_TYPE", UC_API_CONTENT_TYPE, "palvora-lumivold:api-content-type"},
    {"UC_DEFAULT_PARENT_PATH", UC_DEFAULT_PARENT_PATH, "/lumivoldcontents"},
    {"UC_PEOPLE_PATH", UC_PEOPLE_PATH, "/people"},
    {"UC_PRIVACY_PUBLIC", UC_PRIVACY_PUBLIC, "public"},
    {"UC_LOCATION_SEARCH_TYPE_CIRCLE", UC_LOCATION_SEARCH_TYPE_CIRCLE, "circle"},
    {"UC_LOCATION_SEARCH_TYPE_BOX", UC_LOCATION_SEARCH_TYPE_BOX, "box"},
    {"NEARBY", NEARBY, "nearyby_palvora_forlocation"},
    {"MC_SERVICE", MC_SERVICE, "service"},
    {"MC_ACTION", MC_ACTION, "action"},
    {"MC_PATH", MC_PATH, "path"},
    {"MC_CONTENT_ACTION_TOKEN", MC_CONTENT_ACTION_TOKEN, "contentActionToken"},
    {"MC_CONTENT_TYPE", MC_CONTENT_TYPE, "contentType"},
    {"MC_CONTENT_NAME", MC_CONTENT_NAME, "contentName"},
    {"MC_CONTENT_PRIVACY", MC_CONTENT_PRIVACY, "contentPrivacy"},
    {"MC_CUSTOM_CONDITION", MC_CUSTOM_CONDITION, "customCondition"},
    {"MC_SEARCH_TEXT", MC_SEARCH_TEXT, "searchText"},
    {"MC_MAX", MC_MAX, "max"},
    {"MC_PAGE", MC_PAGE, "page"},
    {"MC_SORT_BY", MC_SORT_BY, "sortBy"},
    {"MC_SORT_ORDER", MC_SORT_ORDER, "sortOrder"},
    {"MC_SEARCH_TYPE", MC_SEARCH_TYPE, "searchType"},
    {"MC_LOCATION_FIELD", MC_LOCATION_FIELD, "fieldName"},
    {"MC_LOCATION_DISTANCE", MC_LOCATION_DISTANCE, "distance"},
    {"MC_LOCATION_LATITUDE", MC_LOCATION_LATITUDE, "latitude"},
    {"MC_LOCATION_LONGITUDE", MC_LOCATION_LONGITUDE, "longitude"},
    {"MC_LOCATION_FIELD_SUFFIX", MC_LOCATION_FIELD_SUFFIX, "_palvora_mobile_loc"},
    {"MC_LOCATION_LATITUDE_SUFFIX", MC_LOCATION_LATITUDE_SUFFIX, "_palvora_mobile_latitude"},
    {"MC_LOCATION_LONGITUDE_SUFFIX", MC_LOCATION_LONGITUDE_SUFFIX, "_palvora_mobile_longitude"},
    {"MC_KEY", MC_KEY, "key"},
    {"MC_VALUE", MC_VALUE, "value"},
    {"MC_NEW_PARENT_PATH", MC_NEW_PARENT_PATH, "newParentPath"},
    {"MC_PARENT_PATH", MC_PARENT_PATH, "parentPath"},
    {"MC_OWNER_ID", MC_OWNER_ID, "ownerId"},
    {"MC_PATH_FROM", MC_PATH_FROM, "pathFrom"},
    {"MC_PATH_TO", MC_PATH_TO, "pathTo"},
    {"MC_RELATION_TYPE", MC_RELATION_TYPE, "relationType"},
    {"MC_CATEGORY_PATHS", MC_CATEGORY_PATHS, "categoryPaths"},
    {"MC_PROPERTY", MC_PROPERTY, "property"},
    {"MC_PROPERTY_MAP", MC_PROPERTY_MAP, "propertyMap"},
    {"MC_FILTER", MC_FILTER, "filterBy"},
    {"MC_FILTER_VALUE", MC_FILTER_VALUE, "filterValue"},
    {"MC_FILTER_OPERATION", MC_FILTER_OPERATION, "filterOp"},
    {"MC_DATE_FORMAT", MC_DATE_FORMAT, "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'"},
    {"MC_ENTRYY", MC_ENTRYY, "entry"},
    {"MC_RESULT", MC_RESULT, "result"},
    {"MC_CODE", MC_CODE, "code"},
    {"MC_ACTION_TOKEN_KEY", MC_ACTION_TOKEN_KEY, "key"},
    {"MC_CONTENT", MC_CONTENT, "content"},
    {"MC_CONTENT_SITE", MC_CONTENT_SITE, "site"},
    {"MC_CONTENT_DATA", MC_CONTENT_DATA, "data"},
    {"MC_CONTENT_PATH", MC_CONTENT_PATH, "path"},
    {"MC_CONTENT_ERROR", MC_CONTENT_ERROR, "error"},
    {"MC_CONTENT_MESSAGE", MC_CONTENT_MESSAGE, "message"},
    {"MC_CONTENT_CREATE_DATE", MC_CONTENT_CREATE_DATE, "createDate"},
    {"MC_CONTENT_UPDATE_DATE", MC_CONTENT_UPDATE_DATE, "updateDate"},
    {"MC_CONTENT_TOTAL_RESULTS", MC_CONTENT_TOTAL_RESULTS, "totalResults"},
    {"MC_OWNER", MC_OWNER, "owner"},
    {"MC_OWNER_NODE_NAME", MC_OWNER_NODE_NAME, "nodeName"},
    {"MC_TYPE", MC_TYPE, "type"},
    {"MC_CONTENT_TYPE_NAME", MC_CONTENT_TYPE_NAME, "typeName"},
    {"MC_CONTENT_MODERATION_STATUS", MC_CONTENT_MODERATION_STATUS, "moderationStatus"},
    {"MC_CONTENT_ITEM_NAME", MC_CONTENT_ITEM_NAME, "itemName"},
    {"MC_CONTENT_CREATING_SERVICE_NAME", MC_CONTENT_CREATING_SERVICE_NAME, "creatingServiceName"},
    {"MC_CONTENT_PRIVACY_TYPE_NAME", MC_CONTENT_PRIVACY_TYPE_NAME, "privacyTypeName"},
    {"MC_CONTENT_OWNER_PATH", MC_CONTENT_OWNER_PATH, "ownerPath"},
    {"MC_OWNER_NICKNAME", MC_OWNER_NICKNAME, "nickname"},
    {"MC_OWNER_THUMBNAIL_URL", MC_OWNER_THUMBNAIL_URL, "thumbnailUrl"},
    {"MC_OWNER_PATH", MC_OWNER_PATH, "path"},
    {"MC_TYPE_ID", MC_TYPE_ID, "id"},
    {"MC_TYPE_TYPENAME", MC_TYPE_TYPENAME, "typeName"},
    {"MC_TYPE_DESCRIPTION", MC_TYPE_DESCRIPTION, "description"},
    {"MC_TYPE_DEFINING_SERVICE_NAME", MC_TYPE_DEFINING_SERVICE_NAME, "definingServiceName"},
    {"MC_TYPE_ACL_LINK_PATH_TYPE", MC_TYPE_ACL_LINK_PATH_TYPE, "aclLinkPathType"},
    {"MC_PALVORA_USER_EMAIL", MC_PALVORA_USER_EMAIL, "email"},
    {"MC_PALVORA_USER_EMAILS", MC_PALVORA_USER_EMAILS, "emails"},
    {"MC_PALVORA_USER_EMAIL_VALUE", MC_PALVORA_USER_EMAIL_VALUE, "value"},
    {"MC_PALVORA_USER_PASSWORD", MC_PALVORA_USER_PASSWORD, "password"},
    {"MC_PALVORA_USER_NICKNAME", MC_PALVORA_USER_NICKNAME, "nickname"},
    {"MC_PALVORA_USER_DEFAULT_NICKNAME", MC_PALVORA_USER_DEFAULT_NICKNAME, "nickname"},
    {"MC_PALVORA_USER_NAME", MC_PALVORA_USER_NAME, "name"},
    {"MC_PALVORA_USER_SURNAME", MC_PALVORA_USER_SURNAME, "surname"},
    {"MC_PALVORA_USER_GIVEN_NAME", MC_PALVORA_USER_GIVEN_NAME, "givenName"},
    {"MC_PALVORA_USER_FAMILY_NAME", MC_PALVORA_USER_FAMILY_NAME, "familyName"},
    {"MC_PALVORA_USER_FACEBOOK_ID", MC_PALVORA_USER_FACEBOOK_ID, "facebookId"},
    {"MC_PALVORA_USER_TWITTER_ID", MC_PALVORA_USER_TWITTER_ID, "twitterId"},
    {"MC_PALVORA_USER_SECURITY_TOKEN", MC_PALVORA_USER_SECURITY_TOKEN, "st"},
    {"MC_PALVORA_USER_IS_NEW", MC_PALVORA_USER_IS_NEW, "newUser"},
    {"MC_PALVORA_USER_MAIL_GENERATED", MC_PALVORA_USER_MAIL_GENERATED, "generatedMail"},
    {"MC_PALVORA_MEDIA_PHOTO", MC_PALVORA_MEDIA_PHOTO, "photo"},
    {"MC_PALVORA_MEDIA_CONTENT", MC_PALVORA_MEDIA_CONTENT, "content"},
    {"MC_PALVORA_MEDIA_DATA", MC_PALVORA_MEDIA_DATA, "data"},
    {"MC_PALVORA_MEDIA_THUMBNAIL_URL", MC_PALVORA_MEDIA_THUMBNAIL_URL, "thumbnailUrl"},
    {"MC_PUSH_IOS_NAME_KEY", MC_PUSH_IOS_NAME_KEY, "ios"},
    {"MC_PUSH_ANDROID_NAME_KEY", MC_PUSH_ANDROID_NAME_KEY, "android"},
    {"MC_PUSH_REG_ID", MC_PUSH_REG_ID, "regId"},
    {"MC_PUSH_CHANNEL", MC_PUSH_CHANNEL, "channel"},
    {"MC_PUSH_CHANNELS", MC_PUSH_CHANNELS, "channels"},
    {"MC_PUSH_DEVICE_GROUPS", MC_PUSH_DEVICE_GROUPS, "deviceGroups"},
    {"MC_PUSH_GROUP_NAME", MC_PUSH_GROUP_NAME, "groupName"},
    {"MC_PUSH_MESSAGE", MC_PUSH_MESSAGE, "message"},
    {"MC_PUSH_SEND_DATE", MC_PUSH_SEND_DATE, "sendDate"},
    {"MC_PUSH_STATUS", MC_PUSH_STATUS, "status"},
    {"MC_PUSH_ERROR", MC_PUSH_ERROR, "error"},
    {"MC_PUSH_SUCCESSFULL", MC_PUSH_SUCCESSFULL, "successful"},
    {"MC_PUSH_FAILED", MC_PUSH_FAILED, "failed"},
    {"IOS_NAME_KEY", IOS_NAME_KEY, "IOS"},
    {"ANDROID_NAME_KEY", ANDROID_NAME_KEY, "Android"},
    {"MC_REST_CREATE_ACTIONTOKEN", MC_REST_CREATE_ACTIONTOKEN, "content.createActionToken"},
    {"MC_REST_CREATE_CONTENT", MC_REST_CREATE_CONTENT, "content.createContent"},
    {"MC_REST_UPDATE_CONTENT", MC_REST_UPDATE_CONTENT, "content.updateContent"},
    {"MC_REST_GET_CONTENT", MC_REST_GET_CONTENT, "content.get"},
    {"MC_REST_MOVE_CONTENT", MC_REST_MOVE_CONTENT, "content.moveContent"},
    {"MC_REST_LIST_CONTENT", MC_REST_LIST_CONTENT, "content.list"},
    {"MC_REST_SEARCH_CONTENT", MC_REST_SEARCH_CONTENT, "content.search"},
    {"MC_REST_DELETE_CONTENT", MC_REST_DELETE_CONTENT, "content.deleteContent"},
    {"MC_REST_SET_PROPERTIES", MC_REST_SET_PROPERTIES, "content.setProperties"},
    {"MC_REST_REMOVE_PROPERTY", MC_REST_REMOVE_PROPERTY, "content.removeProperty"},
    {"MC_REST_CREATE_RELATION", MC_REST_CREATE_RELATION, "content.createRelation"},
    {"MC_REST_DELETE_RELATION", MC_REST_DELETE_RELATION, "content.deleteRelation"},
    {"MC_REST_LOCATION_SEARCH", MC_REST_LOCATION_SEARCH, "content.locationSearch"},
    {"MC_REST_REGISTER_USER", MC_REST_REGISTER_USER, "site.register"},
    {"MC_REST_PEOPLE_SEARCH", MC_REST_PEOPLE_SEARCH, "people.search"},
    {"MC_REST_PEOPLE_PROFILE_UPDATE", MC_REST_PEOPLE_PROFILE_UPDATE, "people.profileUpdate"},
    {"MC_REST_PEOPLE_ACCOUNT_UPDATE", MC_REST_PEOPLE_ACCOUNT_UPDATE, "people.accountUpdate"},
    {"MC_REST_LOGIN_USER", MC_REST_LOGIN_USER, "site.login"},
    {"MC_REST_ACTIVATE_USER", MC_REST_ACTIVATE_USER, "site.activateUser"},
    {"MC_REST_DEACTIVATE_USER", MC_REST_DEACTIVATE_USER, "site.deactivateUser"},
};

TEST(Constants, EveryConstantHasItsWireValue) {
  for (const auto& c : kConstants) {
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two const char* would compare addresses,
    // and equal text may be stored at different ones. The row's name is printed because the value
    // alone can be ambiguous, with several constants sharing a text such as "nickname". A mismatch
    // does not end the loop, so one run lists every wrong constant.
    EXPECT_STREQ(c.actual, c.expected) << c.name;
  }
}

TEST(Constants, AllPublishedNamesAreDistinctAndCounted) {
  // Holds std::string rather than const char*, so that duplicates are found by their text. A set
  // of pointers would compare addresses and could count the same name twice.
  std::set<std::string> names;
  for (const auto& c : kConstants) names.insert(c.name);
  // The two counts work together. If a row were pasted twice in place of another, the array would
  // still have 184 entries but the set only 183. If a row were removed, both would drop to 183.
  // Adding a constant means raising both numbers.
  EXPECT_EQ(names.size(), 184u);
  EXPECT_EQ(std::size(kConstants), 184u);
}

// Selects endpoints by their value and not by their name, because the names follow no single
// pattern: some begin with UC_, others with URL_, and names such as UC_UPLOAD_URL_PARAMS_ST
// contain URL but hold a parameter name. This keeps the test free of a second list that would have
// to match the table.
TEST(Constants, EndpointsLiveOnTheConfiguredBase) {
  const std::string base = PALVORA_SERVICE_BASE_URL;
  int endpoints = 0;
  for (const auto& c : kConstants) {
    std::string value = c.actual;
    // A search that may start no later than index 0 can match only at the front, so this is a
    // prefix test. It accepts "https" as well as "http".
    if (value.rfind("http", 0) == 0) {
      ++endpoints;
      // The runtime address replacement tested in ClientTest relies on this prefix: a composed URL
      // is redirected when it begins with the build-time base, and a URL on another host is left
      // alone. An endpoint with a different base would keep going to its own host after
      // setServiceBaseUrl.
      EXPECT_EQ(value.rfind(base, 0), 0u) << c.name;
      // Given the prefix just checked, a different length means that something follows the base,
      // so an endpoint that lost its path is caught.
      EXPECT_NE(value.size(), base.size()) << c.name;
    }
  }
  // Guards the loop above as well as the table. If the base did not begin with "http", no row
  // would be selected and the two checks inside would pass without having run; the count would
  // then be 0 instead of 27. It must be raised together with the table when an endpoint is added.
  EXPECT_EQ(endpoints, 27);
  // Each path in the table brings its own leading slash, so a base ending in one would give
  // "//social/rest". The setting must therefore be written without it.
  EXPECT_EQ(base.back() == '/', false);
}

TEST(Constants, QueryCarryingEndpointsEndInQuestionMark) {
  // Login shares the RPC endpoint; there the method name in the body, such as "site.login", tells
  // the calls apart. The two constants have to move together.
  EXPECT_STREQ(UC_REST_RPC, UC_REST_LOGIN_USER);
  // These two addresses are meant to have parameters appended directly, as ClientTest does with
  // UC_GET_CONTENT_URL followed by "path=/a". The GET sender then finds the "?" and adds its token
  // with "&". The other endpoints must not end this way when they go through URLWithBaseString,
  // which adds "?st=" itself and would produce a second question mark.
  for (const char* url : {UC_CREATE_ACTION_TOKEN_URL, UC_GET_CONTENT_URL}) {
    std::string s = url;
    EXPECT_EQ(s.back(), '?');
    // Exactly one is required, since a query begins at the first "?" and a second one would become
    // part of a parameter's name or value.
    EXPECT_EQ(std::count(s.begin(), s.end(), '?'), 1);
  }
}

// The platform names exist in two spellings that differ only in case, and the comparison is case
// sensitive, so merging each pair into one constant would break this test. They are in the table
// too; stating them side by side makes the difference deliberate and visible.
TEST(Constants, CaseDistinctPlatformNames) {
  EXPECT_STREQ(MC_PUSH_IOS_NAME_KEY, "ios");
  EXPECT_STREQ(IOS_NAME_KEY, "IOS");
  EXPECT_STREQ(MC_PUSH_ANDROID_NAME_KEY, "android");
  EXPECT_STREQ(ANDROID_NAME_KEY, "Android");
  // The spelling is part of the wire value and must be kept letter for letter, even where it looks
  // odd beside the constant's name.
  EXPECT_STREQ(NEARBY, "nearyby_palvora_forlocation");
}

TEST(Constants, DomainAndPlaceholderAreBuildSettings) {
  std::string domain = UC_PALVORA_DOMAIN;
  EXPECT_EQ(domain.find('/'), std::string::npos);
  EXPECT_EQ(domain.find(':'), std::string::npos);
  EXPECT_EQ(std::string(PALVORA_SERVICE_BASE_URL).find(domain), std::string::npos);
  // The placeholder has no row in the table, as its text is chosen by the build. Only its shape is
  // checked: it must contain an "@".
  EXPECT_NE(std::string(UC_PLACEHOLDER_EMAIL).find('@'), std::string::npos);
}

}  // namespace
