// What the Windows file layer (WinFiles.cpp) decides beyond the shared file primitives of
// platform/AtomicFile.h.
#pragma once

#include <windows.h>

namespace palvora::platform::detail {

// True when a directory or file whose owner is `owner` is this user's to use, as a POSIX
// store accepts only what its own user owns: the owner is `user` (the token's user) or
// `defaultOwner` (the owner the token gives what it creates: the user, or for an elevated
// process the administrators). A null `owner` (a volume that keeps no owners, such as FAT)
// is accepted; an invalid one never is.
bool ownedByThisUser(PSID owner, PSID user, PSID defaultOwner);

}  // namespace palvora::platform::detail
