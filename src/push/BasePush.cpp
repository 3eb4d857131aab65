#include "palvora/BasePush.h"

#include "core/Json.h"
#include "core/Operations.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"
#include "push/PushReply.h"

const char* const IOS_NAME_KEY = "IOS";
const char* const ANDROID_NAME_KEY = "Android";

using palvora::detail::member;

BasePush::BasePush(std::optional<std::string> message, const std::optional<GroupList>& deviceGroups)
    : message_(std::move(message)), deviceGroups_(deviceGroups.value_or(GroupList())) {}

// Only an absent message is refused; an empty string passes. Channels travel as JSON array text,
// so one channel x becomes ["x"], and the group parameter is left out when there are no groups.
std::optional<BasePush::Parameters> BasePush::parametersForChannels(
    const std::vector<std::string>& channels, std::optional<PalvoraError>* error) const {
  if (!message_) {
    if (error) *error = PalvoraError::createREQUIRED_FIELDErrorWithString(MC_PUSH_MESSAGE);
    return std::nullopt;
  }
  Parameters parameters;
  parameters[MC_PUSH_MESSAGE] = *message_;
  // Channel names are fixed ASCII words, so this text is always writable.
  parameters[MC_PUSH_CHANNELS] = nlohmann::json(channels).dump();
  if (!deviceGroups_.empty()) {
    auto groups = palvora::detail::jsonNameList(deviceGroups_, MC_PUSH_DEVICE_GROUPS, error);
    if (!groups) return std::nullopt;
    parameters[MC_PUSH_DEVICE_GROUPS] = *groups;
  }
  return parameters;
}

std::optional<PalvoraPushInfoMap> BasePush::preparePushRequestAndResponseWithDictionary(
    const Parameters& dictionary, std::optional<PalvoraError>* /*withError*/) const {
  // Reports only through its result; the senders below use the form that says why.
  return palvora::detail::Operations::sendPushMessage(palvora::detail::Call::ofDefault(),
                                                      dictionary, nullptr);
}

namespace palvora::detail {

std::optional<PalvoraPushInfoMap> Operations::sendPushMessage(const Call& call,
                                                              const Parameters& dictionary,
                                                              Error* error) {
  std::optional<nlohmann::json> reply =
      sendPushRequest(pushRequest(call, URL_SEND_NOTIFICATION, dictionary, true), error);
  if (!reply) return std::nullopt;

  PalvoraPushInfoMap infos;
  const nlohmann::json* result = member(*reply, MC_RESULT);
  if (!result || !result->is_object()) return infos;
  for (const auto& [platform, outcome] : result->items()) {
    if (palvora::detail::integerOf(member(outcome, MC_CODE)) != palvora::detail::kPushSuccessCode) {
      continue;
    }
    const nlohmann::json* record = member(outcome, MC_RESULT);
    PalvoraPushInfo info = PalvoraPushInfo::initWithDictionary(record ? *record : nlohmann::json());
    // Every platform other than iOS is reported under the Android name.
    infos[platform == MC_PUSH_IOS_NAME_KEY ? IOS_NAME_KEY : ANDROID_NAME_KEY] = std::move(info);
  }
  return infos;
}

std::shared_ptr<PalvoraPushInfo> Operations::sendToOnePlatform(const BasePush& push,
                                                               const Call& call,
                                                               const char* channel,
                                                               const char* resultKey,
                                                               Error* error) {
  std::optional<Parameters> parameters = push.parametersForChannels({channel}, error);
  if (!parameters) return nullptr;
  std::optional<PalvoraError> sendError;
  std::optional<PalvoraPushInfoMap> infos = sendPushMessage(call, *parameters, &sendError);
  if (!infos || infos->empty()) {
    if (error) *error = sendError.value_or(PalvoraError::createIOError());
    return nullptr;
  }
  if (error) error->reset();
  auto found = infos->find(resultKey);
  if (found == infos->end()) return nullptr;
  return std::make_shared<PalvoraPushInfo>(found->second);
}

}  // namespace palvora::detail

std::shared_ptr<PalvoraPushInfo> BasePush::sendToOnePlatform(
    const char* channel, const char* resultKey, std::optional<PalvoraError>* error) const {
  return palvora::detail::Operations::sendToOnePlatform(*this, palvora::detail::Call::ofDefault(),
                                                        channel, resultKey, error);
}
