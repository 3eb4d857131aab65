#include "frame/Routes.h"

namespace palvora::emulator {

void registerAllRoutes(Emulator& emulator) {
  registerContentRoutes(emulator);
  registerPhotoRoutes(emulator);
  registerAccountRoutes(emulator);
  registerQueryRoutes(emulator);
  registerPushRoutes(emulator);
  registerInspectorRoutes(emulator);
}

}  // namespace palvora::emulator
