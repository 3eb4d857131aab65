// The wire names of the Palvora protocol, shared by the client library and the emulator:
// the paths of the endpoints relative to the service address, the parameter and reply keys,
// the condition operators and the RPC method names. Header-only and dependency-free.
//
// The library's public constants (PalvoraMobileConstants.h, PalvoraURLConstants.h) are defined
// from these: a key keeps its name and value; an endpoint constant of the same name is the
// service address followed by the path here.
#pragma once

namespace palvora::protocol {

// --- keys, operators and method names (PalvoraMobileConstants) ---
inline constexpr char MC_METHOD_GET[] = "GET";
// Each name here is an inline array, so the header can be included in many source files and the
// program still holds one object per name. Using == on two of them compares addresses, not
// letters, so compare through std::string_view or strcmp. sizeof counts the closing zero: 5 for
// "POST", not 4.
inline constexpr char MC_METHOD_POST[] = "POST";
inline constexpr char MC_SERVICE[] = "service";
inline constexpr char MC_ACTION[] = "action";
// The text "path" is also spelled by MC_CONTENT_PATH, MC_OWNER_PATH and UC_PATH. They are separate
// constants, so changing one leaves the others as they were.
inline constexpr char MC_PATH[] = "path";
inline constexpr char MC_CONTENT_ACTION_TOKEN[] = "contentActionToken";
inline constexpr char MC_CONTENT_TYPE[] = "contentType";
inline constexpr char MC_CONTENT_NAME[] = "contentName";
inline constexpr char MC_CONTENT_PRIVACY[] = "contentPrivacy";
inline constexpr char MC_CUSTOM_CONDITION[] = "customCondition";
inline constexpr char MC_SEARCH_TEXT[] = "searchText";
inline constexpr char MC_MAX[] = "max";
inline constexpr char MC_PAGE[] = "page";
inline constexpr char MC_SORT_BY[] = "sortBy";
inline constexpr char MC_SORT_ORDER[] = "sortOrder";
inline constexpr char MC_SEARCH_TYPE[] = "searchType";
// The text is "fieldName", not a word with "location" in it. A key's text cannot be worked out
// from its identifier, so look it up here before matching it in a request or a log.
inline constexpr char MC_LOCATION_FIELD[] = "fieldName";
inline constexpr char MC_LOCATION_DISTANCE[] = "distance";
inline constexpr char MC_LOCATION_LATITUDE[] = "latitude";
inline constexpr char MC_LOCATION_LONGITUDE[] = "longitude";
// The leading underscore belongs to the suffix, so it joins a field name directly: "shop" gives
// "shop_palvora_mobile_loc". This suffix and the longitude one both begin with
// "_palvora_mobile_lo", so a test for either has to compare the whole suffix.
inline constexpr char MC_LOCATION_FIELD_SUFFIX[] = "_palvora_mobile_loc";
inline constexpr char MC_LOCATION_LATITUDE_SUFFIX[] = "_palvora_mobile_latitude";
inline constexpr char MC_LOCATION_LONGITUDE_SUFFIX[] = "_palvora_mobile_longitude";
inline constexpr char MC_KEY[] = "key";
inline constexpr char MC_VALUE[] = "value";
inline constexpr char MC_NEW_PARENT_PATH[] = "newParentPath";
inline constexpr char MC_PARENT_PATH[] = "parentPath";
inline constexpr char MC_OWNER_ID[] = "ownerId";
inline constexpr char MC_PATH_FROM[] = "pathFrom";
inline constexpr char MC_PATH_TO[] = "pathTo";
inline constexpr char MC_RELATION_TYPE[] = "relationType";
inline constexpr char MC_CATEGORY_PATHS[] = "categoryPaths";
inline constexpr char MC_PROPERTY[] = "property";
inline constexpr char MC_PROPERTY_MAP[] = "propertyMap";
inline constexpr char MC_FILTER[] = "filterBy";
inline constexpr char MC_FILTER_VALUE[] = "filterValue";
inline constexpr char MC_FILTER_OPERATION[] = "filterOp";
// A pattern, not a key. The letters are those of Java-style date formatters, and strftime would
// copy them out unchanged because there is no percent sign. T and Z are quoted, so they are
// written literally: Z does not convert anything, and the time must already be in UTC. Nine
// seconds and 250 milliseconds past 14:07 ends as "T14:07:09.250Z", and a full text with a
// four-digit year has 24 characters.
inline constexpr char MC_DATE_FORMAT[] = "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'";
inline constexpr char MC_ENTRYY[] = "entry";
inline constexpr char MC_RESULT[] = "result";
inline constexpr char MC_CODE[] = "code";
// Same text as MC_KEY. One JSON object or parameter list cannot carry both meanings, because the
// two would be the same member.
inline constexpr char MC_ACTION_TOKEN_KEY[] = "key";
inline constexpr char MC_CONTENT[] = "content";
inline constexpr char MC_CONTENT_SITE[] = "site";
inline constexpr char MC_CONTENT_DATA[] = "data";
inline constexpr char MC_CONTENT_PATH[] = "path";
inline constexpr char MC_CONTENT_ERROR[] = "error";
inline constexpr char MC_CONTENT_MESSAGE[] = "message";
inline constexpr char MC_CONTENT_CREATE_DATE[] = "createDate";
inline constexpr char MC_CONTENT_UPDATE_DATE[] = "updateDate";
inline constexpr char MC_CONTENT_TOTAL_RESULTS[] = "totalResults";
inline constexpr char MC_OWNER[] = "owner";
inline constexpr char MC_OWNER_NODE_NAME[] = "nodeName";
inline constexpr char MC_TYPE[] = "type";
// This is a key, "typeName", with the same text as MC_TYPE_TYPENAME. UC_CONTENT_TYPE_NAME differs
// from it only in the prefix but holds a type's qualified name, so swapping the two compiles and
// sends the wrong text.
inline constexpr char MC_CONTENT_TYPE_NAME[] = "typeName";
inline constexpr char MC_CONTENT_MODERATION_STATUS[] = "moderationStatus";
inline constexpr char MC_CONTENT_ITEM_NAME[] = "itemName";
inline constexpr char MC_CONTENT_CREATING_SERVICE_NAME[] = "creatingServiceName";
inline constexpr char MC_CONTENT_PRIVACY_TYPE_NAME[] = "privacyTypeName";
inline constexpr char MC_CONTENT_OWNER_PATH[] = "ownerPath";
inline constexpr char MC_OWNER_NICKNAME[] = "nickname";
inline constexpr char MC_OWNER_THUMBNAIL_URL[] = "thumbnailUrl";
inline constexpr char MC_OWNER_PATH[] = "path";
inline constexpr char MC_TYPE_ID[] = "id";
inline constexpr char MC_TYPE_TYPENAME[] = "typeName";
inline constexpr char MC_TYPE_DESCRIPTION[] = "description";
inline constexpr char MC_TYPE_DEFINING_SERVICE_NAME[] = "definingServiceName";
inline constexpr char MC_TYPE_ACL_LINK_PATH_TYPE[] = "aclLinkPathType";
inline constexpr char MC_PALVORA_USER_EMAIL[] = "email";
inline constexpr char MC_PALVORA_USER_EMAILS[] = "emails";
inline constexpr char MC_PALVORA_USER_EMAIL_VALUE[] = "value";
inline constexpr char MC_PALVORA_USER_PASSWORD[] = "password";
inline constexpr char MC_PALVORA_USER_NICKNAME[] = "nickname";
// Same text as MC_PALVORA_USER_NICKNAME and MC_OWNER_NICKNAME, so this is no second member:
// writing to a JSON map under both user constants leaves one entry, holding the later value.
inline constexpr char MC_PALVORA_USER_DEFAULT_NICKNAME[] = "nickname";
inline constexpr char MC_PALVORA_USER_NAME[] = "name";
inline constexpr char MC_PALVORA_USER_SURNAME[] = "surname";
inline constexpr char MC_PALVORA_USER_GIVEN_NAME[] = "givenName";
inline constexpr char MC_PALVORA_USER_FAMILY_NAME[] = "familyName";
inline constexpr char MC_PALVORA_USER_FACEBOOK_ID[] = "facebookId";
inline constexpr char MC_PALVORA_USER_TWITTER_ID[] = "twitterId";
// The same "st" is repeated in UC_UPLOAD_URL_PARAMS_ST and UC_SAVE_PHOTO_URL_PARAMS_ST. The three
// have to change together if the token is to keep one name on every route.
inline constexpr char MC_PALVORA_USER_SECURITY_TOKEN[] = "st";
inline constexpr char MC_PALVORA_USER_IS_NEW[] = "newUser";
inline constexpr char MC_PALVORA_USER_MAIL_GENERATED[] = "generatedMail";
inline constexpr char MC_PALVORA_MEDIA_PHOTO[] = "photo";
inline constexpr char MC_PALVORA_MEDIA_CONTENT[] = "content";
inline constexpr char MC_PALVORA_MEDIA_DATA[] = "data";
inline constexpr char MC_PALVORA_MEDIA_THUMBNAIL_URL[] = "thumbnailUrl";
inline constexpr char MC_PUSH_IOS_NAME_KEY[] = "ios";
inline constexpr char MC_PUSH_ANDROID_NAME_KEY[] = "android";
inline constexpr char MC_PUSH_REG_ID[] = "regId";
inline constexpr char MC_PUSH_CHANNEL[] = "channel";
inline constexpr char MC_PUSH_CHANNELS[] = "channels";
inline constexpr char MC_PUSH_DEVICE_GROUPS[] = "deviceGroups";
inline constexpr char MC_PUSH_GROUP_NAME[] = "groupName";
inline constexpr char MC_PUSH_MESSAGE[] = "message";
inline constexpr char MC_PUSH_SEND_DATE[] = "sendDate";
inline constexpr char MC_PUSH_STATUS[] = "status";
inline constexpr char MC_PUSH_ERROR[] = "error";
inline constexpr char MC_PUSH_SUCCESSFULL[] = "successful";
inline constexpr char MC_PUSH_FAILED[] = "failed";
// A method name is a group and an action joined by a dot. Where a REST endpoint exists below, its
// path has the same two parts after "/social/rest/": "content.createContent" becomes
// "content/createContent". The two spellings are typed separately, so a renamed action needs both
// edited.
inline constexpr char MC_REST_CREATE_ACTIONTOKEN[] = "content.createActionToken";
inline constexpr char MC_REST_CREATE_CONTENT[] = "content.createContent";
inline constexpr char MC_REST_UPDATE_CONTENT[] = "content.updateContent";
inline constexpr char MC_REST_GET_CONTENT[] = "content.get";
inline constexpr char MC_REST_MOVE_CONTENT[] = "content.moveContent";
inline constexpr char MC_REST_LIST_CONTENT[] = "content.list";
inline constexpr char MC_REST_SEARCH_CONTENT[] = "content.search";
inline constexpr char MC_REST_DELETE_CONTENT[] = "content.deleteContent";
inline constexpr char MC_REST_SET_PROPERTIES[] = "content.setProperties";
inline constexpr char MC_REST_REMOVE_PROPERTY[] = "content.removeProperty";
// Neither relation method has a REST path among the endpoints below, and the same goes for moving,
// listing, setting properties and removing a property. Only the method name identifies these calls
// here.
inline constexpr char MC_REST_CREATE_RELATION[] = "content.createRelation";
inline constexpr char MC_REST_DELETE_RELATION[] = "content.deleteRelation";
inline constexpr char MC_REST_LOCATION_SEARCH[] = "content.locationSearch";
inline constexpr char MC_REST_REGISTER_USER[] = "site.register";
inline constexpr char MC_REST_PEOPLE_SEARCH[] = "people.search";
inline constexpr char MC_REST_PEOPLE_PROFILE_UPDATE[] = "people.profileUpdate";
inline constexpr char MC_REST_PEOPLE_ACCOUNT_UPDATE[] = "people.accountUpdate";
// Signing in has no REST path of its own: UC_REST_LOGIN_USER is the shared RPC address. The
// Facebook and Twitter sign-ins are the reverse, with REST paths but no method name here.
inline constexpr char MC_REST_LOGIN_USER[] = "site.login";
inline constexpr char MC_REST_ACTIVATE_USER[] = "site.activateUser";
inline constexpr char MC_REST_DEACTIVATE_USER[] = "site.deactivateUser";

// --- endpoints and names of PalvoraURLConstants; *_URL and paths are relative ---
inline constexpr char UC_HTTP_POST[] = "POST";
inline constexpr char UC_HTTP_GET[] = "GET";
// Paths start with a slash and are appended to the service address, so an address that itself ends
// in a slash would give "//social/rest". The longer paths below spell this base out again instead
// of building on it, so editing it here does not move them.
inline constexpr char UC_DEFAULT_PALVORA_URL[] = "/social/rest";
inline constexpr char UC_CDN_DOMAIN[] = "/cdn";
inline constexpr char UC_REST_RPC[] = "/social/rpc";
// Identical to UC_REST_RPC, so a receiver cannot recognise a sign-in by its path alone.
inline constexpr char UC_REST_LOGIN_USER[] = "/social/rpc";
inline constexpr char UC_CREATE_ACTION_TOKEN_URL[] = "/social/rest/content/createActionToken?";
inline constexpr char UC_CREATE_CONTENT_URL[] = "/social/rest/content/createContent";
inline constexpr char UC_UPDATE_CONTENT_URL[] = "/social/rest/content/updateContent";
inline constexpr char UC_DELETE_CONTENT_URL[] = "/social/rest/content/deleteContent";
inline constexpr char UC_SEARCH_CONTENT_URL[] = "/social/rest/content/search";
inline constexpr char UC_GET_CONTENT_URL[] = "/social/rest/content/get?";
inline constexpr char UC_LOCATION_SEARCH_CONTENT_URL[] = "/social/rest/content/locationSearch";
inline constexpr char UC_REST_FACEBOOK_LOGIN[] = "/social/rest/site/facebookLogin";
inline constexpr char UC_REST_TWITTER_LOGIN[] = "/social/rest/site/twitterLogin";
inline constexpr char UC_REST_REGISTER_USER_URL[] = "/social/rest/site/register";
inline constexpr char UC_REST_PEOPLE_PROFILE_UPDATE_URL[] = "/social/rest/people/profileUpdate";
inline constexpr char UC_REST_PEOPLE_ACCOUNT_UPDATE[] = "/social/rest/people/accountUpdate";
inline constexpr char UC_REST_PEOPLE_SEARCH[] = "/social/rest/people/search";
// This path is a prefix of URL_REGISTER_DEVICE, and the unregister pair is alike. Routing by
// prefix would send "registerDevice" to the "register" handler, so compare whole paths.
inline constexpr char URL_REGISTER[] = "/lumivold/app/push/register";
inline constexpr char URL_UNREGISTER[] = "/lumivold/app/push/unregister";
inline constexpr char URL_REGISTER_DEVICE[] = "/lumivold/app/push/registerDevice";
inline constexpr char URL_UNREGISTER_DEVICE[] = "/lumivold/app/push/unregisterDevice";
inline constexpr char URL_GET_DEVICE_GROUPS[] = "/lumivold/app/push/getDeviceGroups";
inline constexpr char URL_GET_DEVICE_DETAIL[] = "/lumivold/app/push/getDeviceDetails";
inline constexpr char URL_SEND_NOTIFICATION[] = "/lumivold/app/push/sendPush";
inline constexpr char UC_UPLOAD_URL[] = "/photo/app/upload/entry";
inline constexpr char UC_SWF_URL[] = "/cdn/app/upload/swfUpl";
inline constexpr char UC_SAVE_PHOTO_URL[] = "/photo/app/upload/save";
inline constexpr char UC_UPLOAD_URL_PARAMS_CONTENT_PATH[] = "contentPath";
inline constexpr char UC_UPLOAD_URL_PARAMS_OPENSOCIAL_VIEWER_ID[] = "opensocial_viewer_id";
inline constexpr char UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN[] =
    "opensocial_palvora_domain";
inline constexpr char UC_UPLOAD_URL_PARAMS_OPENSOCIAL_APP_ID[] = "opensocial_app_id";
inline constexpr char UC_UPLOAD_URL_PARAMS_ST[] = "st";
inline constexpr char UC_SWF_URL_PARAMS_UPLOAD_TYPE[] = "uploadType_site_domain";
inline constexpr char UC_SAVE_PHOTO_URL_PARAMS_ALBUM[] = "album";
inline constexpr char UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH[] = "uploadedPhotoHash";
// The text is a parameter name, while UC_CDN_DOMAIN is the path "/cdn".
// UC_PHOTO_URL_PARAMS_CDN_DOMAIN repeats this parameter name for another URL.
inline constexpr char UC_SAVE_PHOTO_URL_PARAMS_CDN_DOMAIN[] = "cdnDomain";
inline constexpr char UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_APP_ID[] = "opensocial_app_id";
inline constexpr char UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN[] =
    "opensocial_palvora_domain";
inline constexpr char UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_VIEWER_ID[] = "opensocial_viewer_id";
inline constexpr char UC_SAVE_PHOTO_URL_PARAMS_ST[] = "st";
inline constexpr char UC_SAVE_PHOTO_URL_PARAMS_PRIVACY[] = "privacy";
inline constexpr char UC_PHOTO_URL_PARAMS_CDN_DOMAIN[] = "cdnDomain";
inline constexpr char UC_SITE[] = "site";
inline constexpr char UC_DOMAIN[] = "domain";
inline constexpr char UC_PATH[] = "path";
inline constexpr char UC_ALBUM_LIST[] = "albumList";
inline constexpr char UC_UPLOAD_KEY[] = "uploadKey";
// Stands between name=value pairs in a query. A value that itself contains this character has to
// be percent-encoded as %26, or it is read as the start of another parameter.
inline constexpr char UC_PARAMS_SPLITTER[] = "&";
// The four names that follow repeat this text before their colon. They are written out in full, so
// a new service name has to be changed in each of them too.
inline constexpr char UC_SERVICE_NAME[] = "palvora-lumivold";
inline constexpr char UC_CONTENT_TYPE_NAME[] = "palvora-lumivold:lumivold";
inline constexpr char UC_CREATE_ACTION_NAME[] = "palvora-lumivold:create-lumivold";
inline constexpr char UC_UPDATE_ACTION_NAME[] = "palvora-lumivold:update-lumivold";
inline constexpr char UC_API_CONTENT_TYPE[] = "palvora-lumivold:api-content-type";
// Begins with the same letters as the push endpoints, "/lumivold", but is a different path. A
// check for the push group needs the closing slash, "/lumivold/", to leave this one out.
inline constexpr char UC_DEFAULT_PARENT_PATH[] = "/lumivoldcontents";
inline constexpr char UC_PEOPLE_PATH[] = "/people";
inline constexpr char UC_PRIVACY_PUBLIC[] = "public";
inline constexpr char UC_LOCATION_SEARCH_TYPE_CIRCLE[] = "circle";
inline constexpr char UC_LOCATION_SEARCH_TYPE_BOX[] = "box";

// --- the condition language of customCondition ---
// A member `field : value` tests equality; `field : {OPERATOR : operand, ...}` applies each
// operator named. The library writes these spellings and the emulator reads them: a new
// operator is one more enumerator, spelling and table entry here.
enum class ConditionOp { Eq, Ne, Exists, Regex, In, All, Gt, Gte, Lt, Lte };
inline constexpr char OP_NE[] = "$ne";
inline constexpr char OP_EXISTS[] = "$exists";
// No operator tests only the start or end of a text, so such a condition has to be expressed as a
// pattern, with any special characters of the literal text escaped.
inline constexpr char OP_REGEX[] = "$regex";
inline constexpr char OP_IN[] = "$in";
// For a field holding the list a, b, c, the operand [a, b] matches and [a, d] does not, since
// every operand value must be present. OP_IN instead asks whether the field's value is one of the
// operands.
inline constexpr char OP_ALL[] = "$all";
// "$gt" is the beginning of "$gte", as "$lt" is of "$lte", so a reader must compare the whole
// spelling. Several operators may share one field: {$gt : 1990, $lte : 2000} takes the whole years
// 1991 to 2000.
inline constexpr char OP_GT[] = "$gt";
inline constexpr char OP_GTE[] = "$gte";
inline constexpr char OP_LT[] = "$lt";
inline constexpr char OP_LTE[] = "$lte";
// Every operator with its spelling (Eq has none: it is the plain `field : value`).
struct ConditionOpSpelling {
  ConditionOp op;
  // Points at one of the OP_ arrays, which last as long as the program, so nobody frees it.
  // Compare its characters, not the pointer, with text that was received.
  const char* spelling;
};
// Search this table by op or by spelling; do not index it with the enumerator. Eq has no row, so
// each row sits one place before its enumerator's number: Ne is 1 but stands at index 0, and Lte
// is 9 while the last index is 8, so indexing with it would read past the end. A search for Eq or
// for an unknown spelling finds nothing and the caller must handle that. An enumerator added
// without a row still compiles.
inline constexpr ConditionOpSpelling CONDITION_OPERATORS[] = {
    {ConditionOp::Ne, OP_NE},   {ConditionOp::Exists, OP_EXISTS}, {ConditionOp::Regex, OP_REGEX},
    {ConditionOp::In, OP_IN},   {ConditionOp::All, OP_ALL},       {ConditionOp::Gt, OP_GT},
    {ConditionOp::Gte, OP_GTE}, {ConditionOp::Lt, OP_LT},         {ConditionOp::Lte, OP_LTE},
};

}  // namespace palvora::protocol
