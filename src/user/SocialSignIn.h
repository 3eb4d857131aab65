// The platform kits' sign-in flows (PalvoraFacebookUtils, PalvoraTwitterUtils) run for any
// client: each flow ends in the service's social sign-in, run with the Call given here, so the
// classic classes run it on the default engine and palvora::Client on its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Engine.h"
#include "palvora/PalvoraError.h"
#include "palvora/PalvoraTwitterUtils.h"
#include "palvora/PalvoraUser.h"

namespace palvora::detail {

// Receives the signed-in user (or nullptr) and the error (or none), once per flow.
using SocialOutcome =
    std::function<void(std::shared_ptr<PalvoraUser> user, std::optional<PalvoraError> error)>;

// The Facebook flow of PalvoraFacebookUtils: the installed kit logs in with `appId` (absent:
// the stored application id, FACEBOOK_APP_ID_EMPTY when none is) and `permissions` (absent: the
// kit's defaults), reads the profile, and signs in with `call`. `outcome` hears the end on the
// thread on which the kit called back.
void logInWithFacebookKit(Call call, const std::optional<std::string>& appId,
                          const std::optional<std::vector<std::string>>& permissions,
                          SocialOutcome outcome);

// A PalvoraTwitterUtils instance whose sign-in and kept authorisation data use `call`'s
// engine (its service, key and stores) instead of the default one; the consumer key and secret
// stay the process-wide ones.
std::shared_ptr<PalvoraTwitterUtils> twitterFlowFor(Call call);

}  // namespace palvora::detail
