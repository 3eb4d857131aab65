// The content object model: construction, storage of each kind of value and the getters.
#include "palvora/PalvoraContent.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "content/ContentSharing.h"
#include "content/ValueReading.h"
#include "core/Json.h"
#include "core/Request.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"

using nlohmann::json;

namespace {

// Checks that a map or list can be written as JSON text; throws std::invalid_argument with
// the writer's message when it cannot.
void checkWritable(const json& value) {
  // The JSON library's writer does not throw on binary data but writes it as an object holding the
  // bytes, so it has to be refused before the dump.
  if (palvora::detail::holdsBinary(value)) {
    throw std::invalid_argument("Invalid type in JSON write: binary data cannot be written");
  }
  try {
    (void)value.dump(-1, ' ', true);
  } catch (const json::exception& e) {
    throw std::invalid_argument(e.what());
  }
}

}  // namespace

// ---- PalvoraValue ------------------------------------------------------------------------

PalvoraValue::PalvoraValue(const char* text) {
  if (text) value_ = json(text);
}

PalvoraValue::PalvoraValue(const std::optional<std::string>& text) {
  if (text) value_ = json(*text);
}

PalvoraValue::PalvoraValue(const PalvoraUser& user) : value_(UserMark{user.securityToken()}) {}

PalvoraValue::PalvoraValue(const nlohmann::json& value) {
  if (!value.is_null() && !value.is_discarded()) value_ = value;
}

PalvoraValue::PalvoraValue(std::shared_ptr<PalvoraMedia> media) {
  if (media) value_ = std::move(media);
}

PalvoraValue::PalvoraValue(std::shared_ptr<PalvoraUser> user) {
  if (user) value_ = std::move(user);
}

// ---- PalvoraContent ----------------------------------------------------------------------

PalvoraContent::PalvoraContent(std::string objectName) : objectName_(std::move(objectName)) {}

std::shared_ptr<PalvoraContent> PalvoraContent::initWithObjectName(const std::string& objectName) {
  return std::make_shared<PalvoraContent>(objectName);
}

const json& PalvoraContent::content() const {
  joinData();
  return own_.content;
}

// Clearing dataApart keeps a later joinData from overwriting the data inside the new content. The
// data map that the getters read is not touched.
void PalvoraContent::setContent(json value) {
  Parts& parts = ownParts();
  parts.content = std::move(value);
  parts.dataApart = false;
}

// Copies the data map back under MC_CONTENT_DATA at most once per mapped reply: the flag is then
// cleared, so later changes to the data do not reach the content.
void PalvoraContent::joinData() const {
  Parts& parts = ownParts();
  if (!parts.dataApart) return;
  parts.content[MC_CONTENT_DATA] = parts.data;
  parts.dataApart = false;
}

// Ends the sharing before a write or before a reference is handed out. The shared block is copied
// into own_ and only this object's hold on it is dropped, so other copies go on reading it
// unchanged.
PalvoraContent::Parts& PalvoraContent::ownParts() const {
  if (shared_) {
    own_ = *shared_;
    shared_.reset();
  }
  return own_;
}

// With reply data a=1, add("a", 2) first joins a=1 into the content and then changes only the data
// map, so get("a") gives 2 while content() still shows 1.
json& PalvoraContent::changeData() {
  // The content keeps the data as the reply gave it (see Parts::dataApart).
  joinData();
  return ownParts().data;
}

// Stores a value by its kind: plain JSON, locations and times go into the data map, media waits
// for its upload, and a user sets the owner for the next request. An empty value throws before
// anything changes.
void PalvoraContent::add(const std::string& key, const PalvoraValue& object) {
  const PalvoraValue::Storage& value = object.storage();
  if (std::holds_alternative<std::monostate>(value)) {
    throw PalvoraException(PalvoraError::createINVALID_DATA_TYPEErrorWithString(std::nullopt));
  }
  if (const auto* location = std::get_if<PalvoraGeoLocation>(&value)) {
    json& data = changeData();
    const double latitude = location->latitude();
    const double longitude = location->longitude();
    char text[128];
    // The combined text has six decimals, so 41.0082 and 28.9784 give "41.008200,28.978400". The
    // two keys after it keep the full doubles, and getPalvoraGeoLocation reads those.
    std::snprintf(text, sizeof text, "%f,%f", latitude, longitude);
    data[key + MC_LOCATION_FIELD_SUFFIX] = text;
    data[key + MC_LOCATION_LATITUDE_SUFFIX] = latitude;
    data[key + MC_LOCATION_LONGITUDE_SUFFIX] = longitude;
    return;
  }
  if (const auto* plain = std::get_if<json>(&value)) {
    // Checked before changeData, so a refused map or list leaves the object as it was. Single
    // values are not checked here; actionRequest tests the whole map before it sends.
    if (plain->is_structured()) checkWritable(*plain);
    changeData()[key] = *plain;
    return;
  }
  if (const auto* media = std::get_if<std::shared_ptr<PalvoraMedia>>(&value)) {
    (*media)->setKey(key);
    // The data map does not change yet. save() uploads the media once the object is stored, and
    // updateForMedia then adds its address to the data. A second media under the same key replaces
    // the first.
    mediaData_[key] = *media;
    return;
  }
  if (const auto* user = std::get_if<std::shared_ptr<PalvoraUser>>(&value)) {
    // The key plays no part for a user. The next save or delete goes out with this token instead
    // of the current one, and clears it once the object is stored or deleted.
    ownerToken_ = palvora::detail::ownerToken((*user)->securityToken());
    return;
  }
  if (const auto* mark = std::get_if<PalvoraValue::UserMark>(&value)) {
    ownerToken_ = palvora::detail::ownerToken(mark->securityToken);
    return;
  }
  if (const auto* time = std::get_if<PalvoraValue::Timestamp>(&value)) {
    changeData()[key] = palvora::detail::utcTimestampText(*time);
    return;
  }
}

void PalvoraContent::addBool(const std::string& key, bool object) {
  // Stored as text, not as a JSON boolean. getBool reads both alike, but getString gives "true"
  // here and "1" for a real boolean.
  changeData()[key] = object ? "true" : "false";
}

void PalvoraContent::setOwner(const PalvoraUser& user) {
  ownerToken_ = palvora::detail::ownerToken(user.securityToken());
}

void PalvoraContent::setOwner(const std::shared_ptr<PalvoraUser>& user) {
  ownerToken_ = palvora::detail::ownerToken(user ? user->securityToken() : std::nullopt);
}

std::optional<json> PalvoraContent::get(const std::string& key) const {
  const json& data = parts().data;
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  return *it;
}

PalvoraContent::Text PalvoraContent::getString(const std::string& key) const {
  const json& data = parts().data;
  auto it = data.find(key);
  if (it == data.end()) return std::nullopt;
  const json& value = *it;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return std::string(value.get<bool>() ? "1" : "0");
  if (value.is_number_float()) {
    // Whole numbers read as integers; other fractions in the shortest form that reads back
    // exactly.
    const double number = value.get<double>();
    // Below 1e15 a double holds each whole number exactly and the cast fits long long: 3.0 reads
    // as "3", while 2.5 and 1e15 go on to readableJson.
    if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 1e15) {
      return std::to_string(static_cast<long long>(number));
    }
  }
  return palvora::detail::readableJson(value);
}

std::int32_t PalvoraContent::getInt(const std::string& key) const {
  const json& data = parts().data;
  auto it = data.find(key);
  if (it == data.end()) return 0;
  if (it->is_string()) return palvora::detail::leadingInt32(it->get<std::string>());
  if (it->is_number() || it->is_boolean()) return palvora::detail::numberToInt32(*it);
  return 0;
}

std::int32_t PalvoraContent::getLong(const std::string& key) const { return getInt(key); }

bool PalvoraContent::getBool(const std::string& key) const {
  const json& data = parts().data;
  auto it = data.find(key);
  if (it == data.end()) return false;
  // Only a number that converts to 1 is true, so a stored 2 reads as false. Text must match
  // exactly: "True" and "1" are false.
  if (it->is_number() || it->is_boolean()) return palvora::detail::numberToInt32(*it) == 1;
  if (it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    return text == "true" || text == "YES";
  }
  return false;
}

double PalvoraContent::getDouble(const std::string& key) const {
  const json& data = parts().data;
  auto it = data.find(key);
  if (it == data.end()) return 0.0;
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_string()) return palvora::detail::leadingDouble(it->get<std::string>());
  return 0.0;
}

std::optional<json> PalvoraContent::getDictionary(const std::string& key) const { return get(key); }

std::optional<json> PalvoraContent::getDictionaryArray(const std::string& key) const {
  return get(key);
}

std::optional<PalvoraGeoLocation> PalvoraContent::getPalvoraGeoLocation(
    const std::string& key) const {
  const json& data = parts().data;
  // The combined text only shows that a location exists. The coordinates come from their own keys,
  // and one that is missing reads as 0.0.
  if (data.find(key + MC_LOCATION_FIELD_SUFFIX) == data.end()) return std::nullopt;
  return PalvoraGeoLocation::initWithLatitude(getDouble(key + MC_LOCATION_LATITUDE_SUFFIX),
                                              getDouble(key + MC_LOCATION_LONGITUDE_SUFFIX));
}

std::shared_ptr<PalvoraMedia> PalvoraContent::getPalvoraMedia(const std::string& key) const {
  auto media = PalvoraMedia::init();
  media->setKey(key);
  media->setUrl(getString(key));
  return media;
}

// The key is ignored: the fields are read from the top level of this object's own data.
std::shared_ptr<PalvoraUser> PalvoraContent::getPalvoraUser(const std::string&) const {
  auto user = PalvoraUser::init();
  user->setEmail(getString(MC_PALVORA_USER_EMAIL));
  user->setPassword(getString(MC_PALVORA_USER_PASSWORD));
  user->setNickname(getString(MC_PALVORA_USER_DEFAULT_NICKNAME));
  user->setName(getString(MC_PALVORA_USER_NAME));
  user->setSurname(getString(MC_PALVORA_USER_SURNAME));
  return user;
}

std::string PalvoraContent::description() const {
  auto text = [](const Text& value) { return value ? *value : std::string("(null)"); };
  return "Data : " + palvora::detail::readableJson(parts().data) +
         " ObjectName  : " + text(objectName_) + " Path : " + text(path_) +
         " , createDate : " + text(createDate_) + "  updateDate : " + text(updateDate_) + " ";
}

// Call it once per object: a second call would share the emptied parts instead. Name, path and
// dates stay in the object itself, outside the block.
void palvora::detail::ContentSharing::share(PalvoraContent& content) {
  // A freshly mapped object shares nothing yet: its own parts become the shared ones.
  content.shared_ = std::make_shared<const PalvoraContent::Parts>(std::move(content.own_));
  // Nothing of the object's own: a copy starts sharing without copying an empty map.
  content.own_ = PalvoraContent::Parts();
  content.own_.data = nullptr;
}
