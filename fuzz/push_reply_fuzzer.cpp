// Fuzz target for the push replies: the success judgement, a send reply's per-platform
// results, a device detail reply and a device group list.
#include <cstddef>
#include <cstdint>

#include "FuzzInput.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraPushInfo.h"
#include "push/PushReply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace detail = palvora::detail;
  palvora::fuzz::quietPlatform();
  std::optional<nlohmann::json> reply = palvora::fuzz::replyOf(data, size);
  (void)detail::isPushSuccess(reply);
  if (!reply) return 0;
  const nlohmann::json* result = detail::member(*reply, MC_RESULT);
  if (result && result->is_object()) {
    for (const auto& item : result->items()) {
      (void)detail::integerOf(detail::member(item.value(), MC_CODE));
      const nlohmann::json* record = detail::member(item.value(), MC_RESULT);
      (void)PalvoraPushInfo::initWithDictionary(record ? *record : nlohmann::json());
    }
  }
  (void)PalvoraPushInfo::initWithMessage(*reply);
  (void)detail::groupNamesOf(result);
  (void)detail::timestampFromMilliseconds(detail::member(result, detail::kPushRegisterDate));
  (void)detail::timestampFromSeconds(detail::member(result, detail::kPushFinishDate));
  return 0;
}
