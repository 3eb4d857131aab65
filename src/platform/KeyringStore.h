// The default credential store: the desktop keyring (Secret Service, through libsecret) when
// one answers on the session bus, else the 0600 credentials file.
//
// Items live in the default collection under the schema "org.palvora.Credential" with the
// attributes "application" (the application name when the store was made) and "name". One log
// line says which store is in use. Items already in the file move into the keyring and the file
// is removed; an item both hold keeps the keyring's value. Nothing ever prompts the user: while
// the keyring is locked or gone, operations use the file and nothing is lost; what they changed
// is handed to the keyring when it serves again (opened anew after it vanished).
//
// Threads: opening the keyring starts GLib's D-Bus worker thread ("gdbus") and its
// worker-context thread ("gmain"); both live until the process ends. Without a session bus
// address neither libsecret nor GLib is started. Operations block the calling thread on their
// D-Bus round trips (each call bounded by a 10 s limit) and run one at a time.
#pragma once

#include <filesystem>
#include <memory>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform::detail {

// The keyring store for the application named now, or the file store at `file` when no
// Secret Service answers. A Windows build defines it in win/WinCredentialStore.cpp: the
// Credential Manager, or the file store when it does not answer.
std::shared_ptr<SecureCredentialStore> makeDesktopCredentialStore(
    const std::filesystem::path& file);

}  // namespace palvora::platform::detail
