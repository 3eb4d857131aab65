// Umbrella header: everything an application uses.
#pragma once

#include "palvora/BasePush.h"
#include "palvora/PalvoraCache.h"
#include "palvora/PalvoraClient.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraMobileConstants.h"
#include "palvora/PalvoraNearby.h"
#include "palvora/PalvoraPlatform.h"
#include "palvora/PalvoraURLConstants.h"
#include "palvora/PalvoraUser.h"
