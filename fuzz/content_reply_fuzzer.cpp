// Fuzz target for the content entry mapping: a create, update or get reply (its "entry"), and
// every typed getter over the data it maps. Nothing may crash, hang or leak, whatever the bytes.
#include <cstddef>
#include <cstdint>

#include "FuzzInput.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraMobileConstants.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  palvora::fuzz::quietPlatform();
  std::optional<nlohmann::json> reply = palvora::fuzz::replyOf(data, size);
  if (!reply) return 0;
  const nlohmann::json* entry = palvora::detail::member(*reply, MC_ENTRYY);
  auto content = PalvoraContent::initWithObjectName("Book");
  std::optional<PalvoraError> error;
  content->setContent(entry ? *entry : *reply, &error);
  for (const auto& item : content->data().items()) {
    const std::string& key = item.key();
    (void)content->getString(key);
    (void)content->getInt(key);
    (void)content->getBool(key);
    (void)content->getDouble(key);
    (void)content->getPalvoraGeoLocation(key);
    (void)content->getPalvoraMedia(key);
  }
  (void)content->getPalvoraUser("user");
  (void)content->description();
  return 0;
}
