/// @file
/// Wire keys, request parameter names, RPC method names and the date format used by the service
/// protocol.
///
/// Threads: immutable constants, readable from any thread.
#pragma once

#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

///@{
/// HTTP method names.
extern const char* const MC_METHOD_GET;
extern const char* const MC_METHOD_POST;
///@}
///@{
/// Request parameter names: content creation and the content being addressed.
extern const char* const MC_SERVICE;
extern const char* const MC_ACTION;
extern const char* const MC_PATH;
extern const char* const MC_CONTENT_ACTION_TOKEN;
extern const char* const MC_CONTENT_TYPE;
extern const char* const MC_CONTENT_NAME;
extern const char* const MC_CONTENT_PRIVACY;
///@}
///@{
/// Request parameter names of searches: condition, free text, paging, sort order.
extern const char* const MC_CUSTOM_CONDITION;
extern const char* const MC_SEARCH_TEXT;
extern const char* const MC_MAX;
extern const char* const MC_PAGE;
extern const char* const MC_SORT_BY;
extern const char* const MC_SORT_ORDER;
extern const char* const MC_SEARCH_TYPE;
///@}
///@{
/// Request parameter names of location searches, and the suffixes of the fields that hold a
/// position.
extern const char* const MC_LOCATION_FIELD;
extern const char* const MC_LOCATION_DISTANCE;
extern const char* const MC_LOCATION_LATITUDE;
extern const char* const MC_LOCATION_LONGITUDE;
extern const char* const MC_LOCATION_FIELD_SUFFIX;
extern const char* const MC_LOCATION_LATITUDE_SUFFIX;
extern const char* const MC_LOCATION_LONGITUDE_SUFFIX;
///@}
///@{
/// Request parameter names of other content operations (properties, moves, relations, filters).
extern const char* const MC_KEY;
extern const char* const MC_VALUE;
extern const char* const MC_NEW_PARENT_PATH;
extern const char* const MC_PARENT_PATH;
extern const char* const MC_OWNER_ID;
extern const char* const MC_PATH_FROM;
extern const char* const MC_PATH_TO;
extern const char* const MC_RELATION_TYPE;
extern const char* const MC_CATEGORY_PATHS;
extern const char* const MC_PROPERTY;
extern const char* const MC_PROPERTY_MAP;
extern const char* const MC_FILTER;
extern const char* const MC_FILTER_VALUE;
extern const char* const MC_FILTER_OPERATION;
///@}
///@{
/// The date format of the service's dates.
extern const char* const MC_DATE_FORMAT;
///@}
///@{
/// Reply keys: the payload, the result and its code, the action token.
extern const char* const MC_ENTRYY;
extern const char* const MC_RESULT;
extern const char* const MC_CODE;
extern const char* const MC_ACTION_TOKEN_KEY;
///@}
///@{
/// Keys of a content entry in replies.
extern const char* const MC_CONTENT;
extern const char* const MC_CONTENT_SITE;
extern const char* const MC_CONTENT_DATA;
extern const char* const MC_CONTENT_PATH;
extern const char* const MC_CONTENT_ERROR;
extern const char* const MC_CONTENT_MESSAGE;
extern const char* const MC_CONTENT_CREATE_DATE;
extern const char* const MC_CONTENT_UPDATE_DATE;
extern const char* const MC_CONTENT_TOTAL_RESULTS;
///@}
///@{
/// Keys of a content entry's owner and type objects.
extern const char* const MC_OWNER;
extern const char* const MC_OWNER_NODE_NAME;
extern const char* const MC_TYPE;
extern const char* const MC_CONTENT_TYPE_NAME;
extern const char* const MC_CONTENT_MODERATION_STATUS;
extern const char* const MC_CONTENT_ITEM_NAME;
extern const char* const MC_CONTENT_CREATING_SERVICE_NAME;
extern const char* const MC_CONTENT_PRIVACY_TYPE_NAME;
extern const char* const MC_CONTENT_OWNER_PATH;
extern const char* const MC_OWNER_NICKNAME;
extern const char* const MC_OWNER_THUMBNAIL_URL;
extern const char* const MC_OWNER_PATH;
extern const char* const MC_TYPE_ID;
extern const char* const MC_TYPE_TYPENAME;
extern const char* const MC_TYPE_DESCRIPTION;
extern const char* const MC_TYPE_DEFINING_SERVICE_NAME;
extern const char* const MC_TYPE_ACL_LINK_PATH_TYPE;
///@}
///@{
/// Keys of user accounts, in requests and replies.
extern const char* const MC_PALVORA_USER_EMAIL;
extern const char* const MC_PALVORA_USER_EMAILS;
extern const char* const MC_PALVORA_USER_EMAIL_VALUE;
extern const char* const MC_PALVORA_USER_PASSWORD;
extern const char* const MC_PALVORA_USER_NICKNAME;
extern const char* const MC_PALVORA_USER_DEFAULT_NICKNAME;
extern const char* const MC_PALVORA_USER_NAME;
extern const char* const MC_PALVORA_USER_SURNAME;
extern const char* const MC_PALVORA_USER_GIVEN_NAME;
extern const char* const MC_PALVORA_USER_FAMILY_NAME;
extern const char* const MC_PALVORA_USER_FACEBOOK_ID;
extern const char* const MC_PALVORA_USER_TWITTER_ID;
extern const char* const MC_PALVORA_USER_SECURITY_TOKEN;
extern const char* const MC_PALVORA_USER_IS_NEW;
extern const char* const MC_PALVORA_USER_MAIL_GENERATED;
///@}
///@{
/// Keys of photos.
extern const char* const MC_PALVORA_MEDIA_PHOTO;
extern const char* const MC_PALVORA_MEDIA_CONTENT;
extern const char* const MC_PALVORA_MEDIA_DATA;
extern const char* const MC_PALVORA_MEDIA_THUMBNAIL_URL;
///@}
///@{
/// Keys of device registrations, device groups and push sends.
extern const char* const MC_PUSH_IOS_NAME_KEY;
extern const char* const MC_PUSH_ANDROID_NAME_KEY;
extern const char* const MC_PUSH_REG_ID;
extern const char* const MC_PUSH_CHANNEL;
extern const char* const MC_PUSH_CHANNELS;
extern const char* const MC_PUSH_DEVICE_GROUPS;
extern const char* const MC_PUSH_GROUP_NAME;
extern const char* const MC_PUSH_MESSAGE;
extern const char* const MC_PUSH_SEND_DATE;
extern const char* const MC_PUSH_STATUS;
extern const char* const MC_PUSH_ERROR;
extern const char* const MC_PUSH_SUCCESSFULL;
extern const char* const MC_PUSH_FAILED;
///@}
///@{
/// RPC method names.
extern const char* const MC_REST_CREATE_ACTIONTOKEN;
extern const char* const MC_REST_CREATE_CONTENT;
extern const char* const MC_REST_UPDATE_CONTENT;
extern const char* const MC_REST_GET_CONTENT;
extern const char* const MC_REST_MOVE_CONTENT;
extern const char* const MC_REST_LIST_CONTENT;
extern const char* const MC_REST_SEARCH_CONTENT;
extern const char* const MC_REST_DELETE_CONTENT;
extern const char* const MC_REST_SET_PROPERTIES;
extern const char* const MC_REST_REMOVE_PROPERTY;
extern const char* const MC_REST_CREATE_RELATION;
extern const char* const MC_REST_DELETE_RELATION;
extern const char* const MC_REST_LOCATION_SEARCH;
extern const char* const MC_REST_REGISTER_USER;
extern const char* const MC_REST_PEOPLE_SEARCH;
extern const char* const MC_REST_PEOPLE_PROFILE_UPDATE;
extern const char* const MC_REST_PEOPLE_ACCOUNT_UPDATE;
extern const char* const MC_REST_LOGIN_USER;
extern const char* const MC_REST_ACTIVATE_USER;
extern const char* const MC_REST_DEACTIVATE_USER;
///@}

PALVORA_API_END
