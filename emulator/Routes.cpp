/*
 * Registers the content, photo and query routes on one emulator instance.
 */
#include "emulator/Routes.h"

namespace palvora::emulator {

void registerAllRoutes(Emulator& emulator) {
  registerContentRoutes(emulator);
  registerPhotoRoutes(emulator);
  registerQueryRoutes(emulator);
}

}  // namespace palvora::emulator
