/*
 * Defines the library's URL and protocol constants as pointers to static text. Full addresses are
 * made by joining the build-time service address to a protocol path, kept in arrays private to
 * this file, and published through a pointer of the matching name. The other constants pass on
 * protocol or build-setting text as it stands. An address set at run time with setServiceBaseUrl
 * does not reach any of them.
 */
#include "palvora/PalvoraURLConstants.h"

#include <cstddef>

#include "core/BuildSettings.h"
#include "palvora/protocol/Wire.h"

namespace {

// The service address followed by a protocol path, joined at compile time so that the
// constants are initialised before any code runs.
template <std::size_t A, std::size_t B>
struct Joined {
  // A and B both count a terminating zero and the joined text needs one, hence the minus 1. For
  // "ab" and "/c" both sizes are 3, and the array holds 5: four characters and the terminator.
  char text[A + B - 1];
};

// The sizes are deduced from the arguments, so both must be character arrays; a plain pointer does
// not compile because its length is not part of its type.
template <std::size_t A, std::size_t B>
constexpr Joined<A, B> join(const char (&a)[A], const char (&b)[B]) {
  // The braces zero the array, which a constexpr function needs before C++20, where an
  // uninitialised variable is not allowed.
  Joined<A, B> out{};
  // Stops one short of A to leave out the terminator of the first text, which would otherwise end
  // the joined text early.
  for (std::size_t i = 0; i + 1 < A; ++i) out.text[i] = a[i];
  // Starts where that terminator would have been and copies the second text with its own. For "ab"
  // and "/c" this fills positions 2 to 4.
  for (std::size_t i = 0; i < B; ++i) out.text[A - 1 + i] = b[i];
  return out;
}

// The type is auto because each length gives a different Joined type. These arrays have static
// storage, so pointers into them stay valid for the life of the program. No separator is added
// between the parts, so a slash has to come from one of them.
constexpr auto kUC_DEFAULT_PALVORA_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_DEFAULT_PALVORA_URL);
constexpr auto kUC_CDN_DOMAIN = join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_CDN_DOMAIN);
constexpr auto kUC_REST_RPC = join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_REST_RPC);
constexpr auto kUC_REST_LOGIN_USER =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_REST_LOGIN_USER);
constexpr auto kUC_CREATE_ACTION_TOKEN_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_CREATE_ACTION_TOKEN_URL);
constexpr auto kUC_CREATE_CONTENT_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_CREATE_CONTENT_URL);
constexpr auto kUC_UPDATE_CONTENT_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_UPDATE_CONTENT_URL);
constexpr auto kUC_DELETE_CONTENT_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_DELETE_CONTENT_URL);
constexpr auto kUC_SEARCH_CONTENT_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_SEARCH_CONTENT_URL);
constexpr auto kUC_GET_CONTENT_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_GET_CONTENT_URL);
constexpr auto kUC_LOCATION_SEARCH_CONTENT_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_LOCATION_SEARCH_CONTENT_URL);
constexpr auto kUC_REST_FACEBOOK_LOGIN =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_REST_FACEBOOK_LOGIN);
constexpr auto kUC_REST_TWITTER_LOGIN =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_REST_TWITTER_LOGIN);
constexpr auto kUC_REST_REGISTER_USER_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_REST_REGISTER_USER_URL);
constexpr auto kUC_REST_PEOPLE_PROFILE_UPDATE_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_REST_PEOPLE_PROFILE_UPDATE_URL);
constexpr auto kUC_REST_PEOPLE_ACCOUNT_UPDATE =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_REST_PEOPLE_ACCOUNT_UPDATE);
constexpr auto kUC_REST_PEOPLE_SEARCH =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_REST_PEOPLE_SEARCH);
constexpr auto kURL_REGISTER = join(PALVORA_SERVICE_BASE_URL, palvora::protocol::URL_REGISTER);
constexpr auto kURL_UNREGISTER = join(PALVORA_SERVICE_BASE_URL, palvora::protocol::URL_UNREGISTER);
constexpr auto kURL_REGISTER_DEVICE =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::URL_REGISTER_DEVICE);
constexpr auto kURL_UNREGISTER_DEVICE =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::URL_UNREGISTER_DEVICE);
constexpr auto kURL_GET_DEVICE_GROUPS =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::URL_GET_DEVICE_GROUPS);
constexpr auto kURL_GET_DEVICE_DETAIL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::URL_GET_DEVICE_DETAIL);
constexpr auto kURL_SEND_NOTIFICATION =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::URL_SEND_NOTIFICATION);
// A new address needs two entries, an array in this group and a pointer below.
constexpr auto kUC_UPLOAD_URL = join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_UPLOAD_URL);
constexpr auto kUC_SWF_URL = join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_SWF_URL);
constexpr auto kUC_SAVE_PHOTO_URL =
    join(PALVORA_SERVICE_BASE_URL, palvora::protocol::UC_SAVE_PHOTO_URL);

}  // namespace

// A const pointer at namespace scope is private to its file unless an earlier declaration says
// extern. Each name defined from here on therefore needs such a declaration in the header, or
// other files fail to link against it.
const char* const UC_HTTP_POST = palvora::protocol::UC_HTTP_POST;
const char* const UC_HTTP_GET = palvora::protocol::UC_HTTP_GET;
// The array becomes a plain pointer here, so its length is no longer known at compile time and
// readers rely on the terminator.
const char* const UC_DEFAULT_PALVORA_URL = kUC_DEFAULT_PALVORA_URL.text;
// A full address with the service address in front, unlike UC_PALVORA_DOMAIN next to it, which is
// the build setting alone.
const char* const UC_CDN_DOMAIN = kUC_CDN_DOMAIN.text;
const char* const UC_PALVORA_DOMAIN = PALVORA_DOMAIN;
// Pointer and array are paired by hand. A wrong pairing still compiles, since each .text turns
// into the same pointer type, so check both names when adding or copying a line.
const char* const UC_REST_RPC = kUC_REST_RPC.text;
const char* const UC_REST_LOGIN_USER = kUC_REST_LOGIN_USER.text;
const char* const UC_CREATE_ACTION_TOKEN_URL = kUC_CREATE_ACTION_TOKEN_URL.text;
const char* const UC_CREATE_CONTENT_URL = kUC_CREATE_CONTENT_URL.text;
const char* const UC_UPDATE_CONTENT_URL = kUC_UPDATE_CONTENT_URL.text;
const char* const UC_DELETE_CONTENT_URL = kUC_DELETE_CONTENT_URL.text;
const char* const UC_SEARCH_CONTENT_URL = kUC_SEARCH_CONTENT_URL.text;
const char* const UC_GET_CONTENT_URL = kUC_GET_CONTENT_URL.text;
const char* const UC_LOCATION_SEARCH_CONTENT_URL = kUC_LOCATION_SEARCH_CONTENT_URL.text;
const char* const UC_REST_FACEBOOK_LOGIN = kUC_REST_FACEBOOK_LOGIN.text;
const char* const UC_REST_TWITTER_LOGIN = kUC_REST_TWITTER_LOGIN.text;
const char* const UC_REST_REGISTER_USER_URL = kUC_REST_REGISTER_USER_URL.text;
const char* const UC_REST_PEOPLE_PROFILE_UPDATE_URL = kUC_REST_PEOPLE_PROFILE_UPDATE_URL.text;
const char* const UC_REST_PEOPLE_ACCOUNT_UPDATE = kUC_REST_PEOPLE_ACCOUNT_UPDATE.text;
const char* const UC_REST_PEOPLE_SEARCH = kUC_REST_PEOPLE_SEARCH.text;
const char* const URL_REGISTER = kURL_REGISTER.text;
const char* const URL_UNREGISTER = kURL_UNREGISTER.text;
const char* const URL_REGISTER_DEVICE = kURL_REGISTER_DEVICE.text;
const char* const URL_UNREGISTER_DEVICE = kURL_UNREGISTER_DEVICE.text;
const char* const URL_GET_DEVICE_GROUPS = kURL_GET_DEVICE_GROUPS.text;
const char* const URL_GET_DEVICE_DETAIL = kURL_GET_DEVICE_DETAIL.text;
const char* const URL_SEND_NOTIFICATION = kURL_SEND_NOTIFICATION.text;
const char* const UC_UPLOAD_URL = kUC_UPLOAD_URL.text;
const char* const UC_SWF_URL = kUC_SWF_URL.text;
const char* const UC_SAVE_PHOTO_URL = kUC_SAVE_PHOTO_URL.text;
// From here down to the last two constants the text comes straight from the protocol header, with
// no service address in front.
const char* const UC_UPLOAD_URL_PARAMS_CONTENT_PATH =
    palvora::protocol::UC_UPLOAD_URL_PARAMS_CONTENT_PATH;
const char* const UC_UPLOAD_URL_PARAMS_OPENSOCIAL_VIEWER_ID =
    palvora::protocol::UC_UPLOAD_URL_PARAMS_OPENSOCIAL_VIEWER_ID;
const char* const UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN =
    palvora::protocol::UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN;
const char* const UC_UPLOAD_URL_PARAMS_OPENSOCIAL_APP_ID =
    palvora::protocol::UC_UPLOAD_URL_PARAMS_OPENSOCIAL_APP_ID;
// The upload and save-photo groups each forward their own protocol constant, even where the names
// end alike, so changing one in the protocol header does not change the other.
const char* const UC_UPLOAD_URL_PARAMS_ST = palvora::protocol::UC_UPLOAD_URL_PARAMS_ST;
const char* const UC_SWF_URL_PARAMS_UPLOAD_TYPE = palvora::protocol::UC_SWF_URL_PARAMS_UPLOAD_TYPE;
const char* const UC_SAVE_PHOTO_URL_PARAMS_ALBUM =
    palvora::protocol::UC_SAVE_PHOTO_URL_PARAMS_ALBUM;
const char* const UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH =
    palvora::protocol::UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH;
const char* const UC_SAVE_PHOTO_URL_PARAMS_CDN_DOMAIN =
    palvora::protocol::UC_SAVE_PHOTO_URL_PARAMS_CDN_DOMAIN;
const char* const UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_APP_ID =
    palvora::protocol::UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_APP_ID;
const char* const UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN =
    palvora::protocol::UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN;
const char* const UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_VIEWER_ID =
    palvora::protocol::UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_VIEWER_ID;
const char* const UC_SAVE_PHOTO_URL_PARAMS_ST = palvora::protocol::UC_SAVE_PHOTO_URL_PARAMS_ST;
const char* const UC_SAVE_PHOTO_URL_PARAMS_PRIVACY =
    palvora::protocol::UC_SAVE_PHOTO_URL_PARAMS_PRIVACY;
const char* const UC_PHOTO_URL_PARAMS_CDN_DOMAIN =
    palvora::protocol::UC_PHOTO_URL_PARAMS_CDN_DOMAIN;
const char* const UC_SITE = palvora::protocol::UC_SITE;
const char* const UC_DOMAIN = palvora::protocol::UC_DOMAIN;
const char* const UC_PATH = palvora::protocol::UC_PATH;
const char* const UC_ALBUM_LIST = palvora::protocol::UC_ALBUM_LIST;
const char* const UC_UPLOAD_KEY = palvora::protocol::UC_UPLOAD_KEY;
const char* const UC_PARAMS_SPLITTER = palvora::protocol::UC_PARAMS_SPLITTER;
const char* const UC_SERVICE_NAME = palvora::protocol::UC_SERVICE_NAME;
const char* const UC_CONTENT_TYPE_NAME = palvora::protocol::UC_CONTENT_TYPE_NAME;
const char* const UC_CREATE_ACTION_NAME = palvora::protocol::UC_CREATE_ACTION_NAME;
const char* const UC_UPDATE_ACTION_NAME = palvora::protocol::UC_UPDATE_ACTION_NAME;
const char* const UC_API_CONTENT_TYPE = palvora::protocol::UC_API_CONTENT_TYPE;
const char* const UC_DEFAULT_PARENT_PATH = palvora::protocol::UC_DEFAULT_PARENT_PATH;
const char* const UC_PEOPLE_PATH = palvora::protocol::UC_PEOPLE_PATH;
const char* const UC_PRIVACY_PUBLIC = palvora::protocol::UC_PRIVACY_PUBLIC;
const char* const UC_LOCATION_SEARCH_TYPE_CIRCLE =
    palvora::protocol::UC_LOCATION_SEARCH_TYPE_CIRCLE;
const char* const UC_LOCATION_SEARCH_TYPE_BOX = palvora::protocol::UC_LOCATION_SEARCH_TYPE_BOX;
// A build setting, not protocol text, so it can differ from one build to another.
const char* const UC_PLACEHOLDER_EMAIL = PALVORA_PLACEHOLDER_EMAIL;
// The same text that begins the joined addresses above. It is also what PalvoraClient falls back
// on while no address is set at run time; to learn the address in use, call
// PalvoraClient::serviceBaseUrl() instead of reading this constant.
const char* const UC_SERVICE_BASE_URL = PALVORA_SERVICE_BASE_URL;
