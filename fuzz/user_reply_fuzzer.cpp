// Fuzz target for the user replies: a sign-in or registration reply's record ("entry", or the
// RPC reply's "data") and an account reply, each mapped onto a user.
#include <cstddef>
#include <cstdint>

#include "FuzzInput.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraUser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  palvora::fuzz::quietPlatform();
  std::optional<nlohmann::json> reply = palvora::fuzz::replyOf(data, size);
  if (!reply) return 0;
  const nlohmann::json* records[] = {&*reply, palvora::detail::member(*reply, MC_ENTRYY),
                                     palvora::detail::member(*reply, MC_CONTENT_DATA)};
  for (const nlohmann::json* record : records) {
    if (!record) continue;
    auto user = PalvoraUser::init();
    user->setUserWithDictionary(*record);
    (void)user->description();
  }
  (void)palvora::detail::textOf(palvora::detail::member(
      palvora::detail::member(*reply, MC_CONTENT_ERROR), MC_CONTENT_MESSAGE));
  return 0;
}
