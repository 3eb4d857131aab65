// Umbrella header: everything an application uses.
#pragma once

#include "palvora/BasePush.h"
#include "palvora/PalvoraAndroidPush.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraDeviceDetail.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraIOSPush.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraNearby.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraPush.h"
#include "palvora/PalvoraPushInfo.h"
#include "palvora/PalvoraPushService.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/PalvoraUser.h"
