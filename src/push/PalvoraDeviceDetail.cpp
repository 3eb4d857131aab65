#include "palvora/PalvoraDeviceDetail.h"

#include "core/Json.h"
#include "core/Operations.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraURLConstants.h"
#include "push/PushReply.h"

using palvora::detail::member;
using palvora::detail::textMember;

std::shared_ptr<PalvoraDeviceDetail> PalvoraDeviceDetail::getDeviceDetailWithToken(
    const std::string& token, std::optional<PalvoraError>* error) {
  return palvora::detail::Operations::deviceDetail(palvora::detail::Call::ofDefault(), token,
                                                   error);
}

std::shared_ptr<PalvoraDeviceDetail> palvora::detail::Operations::deviceDetail(
    const Call& call, const std::string& token, Error* error) {
  PalvoraClient::Parameters parameters{
      {MC_PUSH_REG_ID, palvora::detail::normalisePushToken(token)}};
  std::optional<nlohmann::json> reply = palvora::detail::sendPushRequest(
      palvora::detail::pushRequest(call, URL_GET_DEVICE_DETAIL, std::move(parameters), false),
      error);
  if (!reply) return nullptr;
  const nlohmann::json* result = member(*reply, MC_RESULT);
  auto detail = std::make_shared<PalvoraDeviceDetail>();
  detail->channel_ = textMember(result, MC_PUSH_CHANNEL, palvora::detail::NumbersAsText::No);
  detail->token_ = textMember(result, MC_PUSH_REG_ID, palvora::detail::NumbersAsText::No);
  detail->registerDate_ = palvora::detail::timestampFromMilliseconds(
      member(result, palvora::detail::kPushRegisterDate));
  detail->deviceGroupList_ = palvora::detail::groupNamesOf(member(result, MC_PUSH_DEVICE_GROUPS));
  if (error) error->reset();
  return detail;
}
