/// @file
/// Endpoint URLs, fixed service-side names and photo-upload parameter names.
/// Every endpoint is the build-time service base URL followed by its path.
///
/// Threads: immutable constants, readable from any thread.
#pragma once

#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

///@{
/// HTTP method names.
extern const char* const UC_HTTP_POST;
extern const char* const UC_HTTP_GET;
///@}
///@{
/// The service's addresses and domains.
extern const char* const UC_DEFAULT_PALVORA_URL;
extern const char* const UC_CDN_DOMAIN;
extern const char* const UC_PALVORA_DOMAIN;
///@}
///@{
/// Content, user and sign-in endpoints.
extern const char* const UC_REST_RPC;
extern const char* const UC_REST_LOGIN_USER;
extern const char* const UC_CREATE_ACTION_TOKEN_URL;
extern const char* const UC_CREATE_CONTENT_URL;
extern const char* const UC_UPDATE_CONTENT_URL;
extern const char* const UC_DELETE_CONTENT_URL;
extern const char* const UC_SEARCH_CONTENT_URL;
extern const char* const UC_GET_CONTENT_URL;
extern const char* const UC_LOCATION_SEARCH_CONTENT_URL;
extern const char* const UC_REST_FACEBOOK_LOGIN;
extern const char* const UC_REST_TWITTER_LOGIN;
extern const char* const UC_REST_REGISTER_USER_URL;
extern const char* const UC_REST_PEOPLE_PROFILE_UPDATE_URL;
extern const char* const UC_REST_PEOPLE_ACCOUNT_UPDATE;
extern const char* const UC_REST_PEOPLE_SEARCH;
///@}
///@{
/// Push endpoints: device registration, device groups, sends.
extern const char* const URL_REGISTER;
extern const char* const URL_UNREGISTER;
extern const char* const URL_REGISTER_DEVICE;
extern const char* const URL_UNREGISTER_DEVICE;
extern const char* const URL_GET_DEVICE_GROUPS;
extern const char* const URL_GET_DEVICE_DETAIL;
extern const char* const URL_SEND_NOTIFICATION;
///@}
///@{
/// Photo upload endpoints.
extern const char* const UC_UPLOAD_URL;
extern const char* const UC_SWF_URL;
extern const char* const UC_SAVE_PHOTO_URL;
///@}
///@{
/// Parameter names and values of the photo upload requests.
extern const char* const UC_UPLOAD_URL_PARAMS_CONTENT_PATH;
extern const char* const UC_UPLOAD_URL_PARAMS_OPENSOCIAL_VIEWER_ID;
extern const char* const UC_UPLOAD_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN;
extern const char* const UC_UPLOAD_URL_PARAMS_OPENSOCIAL_APP_ID;
extern const char* const UC_UPLOAD_URL_PARAMS_ST;
extern const char* const UC_SWF_URL_PARAMS_UPLOAD_TYPE;
extern const char* const UC_SAVE_PHOTO_URL_PARAMS_ALBUM;
extern const char* const UC_SAVE_PHOTO_URL_PARAMS_UPLOADED_PHOTO_HASH;
extern const char* const UC_SAVE_PHOTO_URL_PARAMS_CDN_DOMAIN;
extern const char* const UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_APP_ID;
extern const char* const UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_PALVORA_DOMAIN;
extern const char* const UC_SAVE_PHOTO_URL_PARAMS_OPENSOCIAL_VIEWER_ID;
extern const char* const UC_SAVE_PHOTO_URL_PARAMS_ST;
extern const char* const UC_SAVE_PHOTO_URL_PARAMS_PRIVACY;
extern const char* const UC_PHOTO_URL_PARAMS_CDN_DOMAIN;
///@}
///@{
/// Fixed service-side names: paths, services, content types, actions, privacy and location search
/// types.
extern const char* const UC_SITE;
extern const char* const UC_DOMAIN;
extern const char* const UC_PATH;
extern const char* const UC_ALBUM_LIST;
extern const char* const UC_UPLOAD_KEY;
extern const char* const UC_PARAMS_SPLITTER;
extern const char* const UC_SERVICE_NAME;
extern const char* const UC_CONTENT_TYPE_NAME;
extern const char* const UC_CREATE_ACTION_NAME;
extern const char* const UC_UPDATE_ACTION_NAME;
extern const char* const UC_API_CONTENT_TYPE;
extern const char* const UC_DEFAULT_PARENT_PATH;
extern const char* const UC_PEOPLE_PATH;
extern const char* const UC_PRIVACY_PUBLIC;
extern const char* const UC_LOCATION_SEARCH_TYPE_CIRCLE;
extern const char* const UC_LOCATION_SEARCH_TYPE_BOX;
///@}

/// The placeholder e-mail address that marks accounts created without an address (build setting).
extern const char* const UC_PLACEHOLDER_EMAIL;

/// The scheme and host of the service this library was built for (build setting).
extern const char* const UC_SERVICE_BASE_URL;

PALVORA_API_END
