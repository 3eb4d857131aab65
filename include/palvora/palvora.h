/// @file
/// Umbrella header: everything an application uses.
///
/// Threads: each header states which of its calls may run concurrently; the process-wide state
/// (API key, current token and user, cache policy, installed platform services) is described in
/// PalvoraClient.h and PalvoraPlatform.h.
#pragma once

#include "palvora/BasePush.h"
#include "palvora/Client.h"
#include "palvora/Future.h"
#include "palvora/PalvoraAndroidPush.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraCallbackTarget.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraContent.h"
#include "palvora/PalvoraDeviceDetail.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraFacebookUtils.h"
#include "palvora/PalvoraGeoLocation.h"
#include "palvora/PalvoraIOSPush.h"
#include "palvora/PalvoraMainQueue.h"
#include "palvora/PalvoraMedia.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraNearby.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraPush.h"
#include "palvora/PalvoraPushInfo.h"
#include "palvora/PalvoraPushService.h"
#include "palvora/PalvoraRequestHandle.h"
#include "palvora/PalvoraRequestOptions.h"
#include "palvora/PalvoraService.h"
#include "palvora/PalvoraSocialPlatform.h"
#include "palvora/PalvoraTwitterUtils.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/PalvoraUser.h"
#include "palvora/Query.h"
#include "palvora/Result.h"
#include "palvora/Session.h"
#include "palvora/Stored.h"
