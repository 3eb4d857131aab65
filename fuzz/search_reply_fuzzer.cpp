// Fuzz target for the query replies: a search reply mapped to content objects, a count reply,
// and a user search reply mapped to users.
#include <cstddef>
#include <cstdint>

#include "FuzzInput.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraService.h"
#include "query/QueryReplies.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  palvora::fuzz::quietPlatform();
  std::optional<nlohmann::json> reply = palvora::fuzz::replyOf(data, size);
  if (!reply) return 0;
  for (const auto& content : palvora::detail::contentsOf(*reply, "Book")) {
    (void)content->description();
  }
  (void)palvora::detail::resultCountOf(palvora::detail::member(*reply, MC_CONTENT_TOTAL_RESULTS));
  const nlohmann::json* entries = palvora::detail::member(*reply, MC_ENTRYY);
  auto query = PalvoraService::initWithName("people");
  for (const auto& user : query->convertJsonArrayToPalvoraUser(entries ? *entries : *reply)) {
    (void)user->description();
  }
  return 0;
}
