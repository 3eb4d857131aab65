#include "palvora/PalvoraURLConstants.h"

#include "core/BuildSettings.h"

const char* const UC_HTTP_POST = "POST";
const char* const UC_HTTP_GET = "GET";
const char* const UC_DEFAULT_PALVORA_URL = PALVORA_SERVICE_BASE_URL "/social/rest";
const char* const UC_CDN_DOMAIN = PALVORA_SERVICE_BASE_URL "/cdn";
const char* const UC_PALVORA_DOMAIN = PALVORA_DOMAIN;
const char* const UC_REST_RPC = PALVORA_SERVICE_BASE_URL "/social/rpc";
const char* const UC_REST_LOGIN_USER = PALVORA_SERVICE_BASE_URL "/social/rpc";
const char* const UC_CREATE_ACTION_TOKEN_URL =
    PALVORA_SERVICE_BASE_URL "/social/rest/content/createActionToken?";
const char* const UC_CREATE_CONTENT_URL =
    PALVORA_SERVICE_BASE_URL "/social/rest/content/createContent";
const char* const UC_UPDATE_CONTENT_URL =
    PALVORA_SERVICE_BASE_URL "/social/rest/content/updateContent";
const char* const UC_DELETE_CONTENT_URL =
    PALVORA_SERVICE_BASE_URL "/social/rest/content/deleteContent";
const char* const UC_SEARCH_CONTENT_URL = PALVORA_SERVICE_BASE_URL "/social/rest/content/search";
const char* const UC_GET_CONTENT_URL = PALVORA_SERVICE_BASE_URL "/social/rest/content/get?";
const char* const UC_LOCATION_SEARCH_CONTENT_URL =
    PALVORA_SERVICE_BASE_URL "/social/rest/content/locationSearch";
const char* const UC_REST_FACEBOOK_LOGIN =
    PALVORA_SERVICE_BASE_URL "/social/rest/site/facebookLogin";
const char* const UC_REST_TWITTER_LOGIN = PALVORA_SERVICE_BASE_URL "/social/rest/site/twitterLogin";
const char* const UC_REST_REGISTER_USER_URL = PALVORA_SERVICE_BASE_URL "/social/rest/site/register";
const char* const UC_REST_PEOPLE_PROFILE_UPDATE_URL =
    PALVORA_SERVICE_BASE_URL "/social/rest/people/profileUpdate";
const char* const UC_REST_PEOPLE_ACCOUNT_UPDATE =
    PALVORA_SERVICE_BASE_URL "/social/rest/people/accountUpdate";
const char* const UC_REST_PEOPLE_SEARCH = PALVORA_SERVICE_BASE_URL "/social/rest/people/search";
const char* const URL_REGISTER = PALVORA_SERVICE_BASE_URL "/lumivold/app/push/register";
const char* const URL_UNREGISTER = PALVORA_SERVICE_BASE_URL "/lumivold/app/push/unregister";
const char* const URL_REGISTER_DEVICE =
    PALVORA_SERVICE_BASE_URL "/lumivold/app/push/registerDevice";
const char* const URL_UNREGISTER_DEVICE =
    PALVORA_SERVICE_BASE_URL "/lumivold/app/push/unregisterDevice";
const char* const URL_GET_DEVICE_GROUPS =
    PALVORA_SERVICE_BASE_URL "/lumivold/app/push/getDeviceGroups";
const char* const URL_GET_DEVICE_DETAIL =
    PALVORA_SERVICE_BASE_URL "/lumivold/app/push/getDeviceDetails";
const char* const URL_SEND_NOTIFICATION = PALVORA_SERVICE_BASE_URL "/lumivold/app/push/sendPush";
const char* const UC_UPLOAD_URL = PALVORA_SERVICE_BASE_URL "/photo/app/upload/entry";
const char* const UC_SWF_URL = PALVORA_SERVICE_BASE_URL "/cdn/app/upload/swfUpl";
const char* const UC_SAVE_PHOTO_URL = PALVORA_SERVICE_BASE_URL "/photo/app/upload/save";
const char* const UC_UPLOAD_URL_PARAMS_CONTENT_PATH = "contentPath";
const char* const UC_UPLOAD_URL_PARAMS_OPENSOCIAL_VIEWER_ID = "opensocial_viewer_id";
const char* const UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN = "opensocial_palvora_domain";
const char* const UC_UPLOAD_URL_PARAMS_OPENSOCIAL_APP_ID = "opensocial_app_id";
const char* const UC_UPLOAD_URL_PARAMS_ST = "st";
const char* const UC_SWF_URL_PARAMS_UPLOAD_TYPE = "uploadType_site_domain";
const char* const UC_SAVE_PHOTO_URL_PARAMS_ALBUM = "album";
const char* const UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH = "uploadedPhotoHash";
const char* const UC_SAVE_PHOTO_URL_PARAMS_CDN_DOMAIN = "cdnDomain";
const char* const UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_APP_ID = "opensocial_app_id";
const char* const UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN = "opensocial_palvora_domain";
const char* const UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_VIEWER_ID = "opensocial_viewer_id";
const char* const UC_SAVE_PHOTO_URL_PARAMS_ST = "st";
const char* const UC_SAVE_PHOTO_URL_PARAMS_PRIVACY = "privacy";
const char* const UC_PHOTO_URL_PARAMS_CDN_DOMAIN = "cdnDomain";
const char* const UC_SITE = "site";
const char* const UC_DOMAIN = "domain";
const char* const UC_PATH = "path";
const char* const UC_ALBUM_LIST = "albumList";
const char* const UC_UPLOAD_KEY = "uploadKey";
const char* const UC_PARAMS_SPLITTER = "&";
const char* const UC_SERVICE_NAME = "palvora-lumivold";
const char* const UC_CONTENT_TYPE_NAME = "palvora-lumivold:lumivold";
const char* const UC_CREATE_ACTION_NAME = "palvora-lumivold:create-lumivold";
const char* const UC_UPDATE_ACTION_NAME = "palvora-lumivold:update-lumivold";
const char* const UC_API_CONTENT_TYPE = "palvora-lumivold:api-content-type";
const char* const UC_DEFAULT_PARENT_PATH = "/lumivoldcontents";
const char* const UC_PEOPLE_PATH = "/people";
const char* const UC_PRIVACY_PUBLIC = "public";
const char* const UC_LOCATION_SEARCH_TYPE_CIRCLE = "circle";
const char* const UC_LOCATION_SEARCH_TYPE_BOX = "box";
const char* const UC_PLACEHOLDER_EMAIL = PALVORA_PLACEHOLDER_EMAIL;
const char* const UC_SERVICE_BASE_URL = PALVORA_SERVICE_BASE_URL;
