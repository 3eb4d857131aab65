// The emulator's endpoint families. Each module registers its routes (and creates its
// tables) in one function; registerAllRoutes calls them all.
//
// Adding a family: declare its function here and call it in Routes.cpp. Families planned
// beside these: queries (search, count, locationSearch), accounts (register, profile, the
// RPC endpoint /social/rpc and the REST sign-ins) and push.
#pragma once

namespace palvora::emulator {

class Emulator;

void registerAllRoutes(Emulator& emulator);

// createActionToken, createContent, updateContent, deleteContent, get.
void registerContentRoutes(Emulator& emulator);
// Upload entry, multipart upload, save, and the photo addresses under /cdn/photos.
void registerPhotoRoutes(Emulator& emulator);
// Registration, profile and account updates, activation, the RPC endpoint, the social
// sign-ins and the people search.
void registerAccountRoutes(Emulator& emulator);
// Content search (also count) and location search.
void registerQueryRoutes(Emulator& emulator);
// Device registration, device groups and details, sends, and the recorded sends (admin).
void registerPushRoutes(Emulator& emulator);
// The inspector page at /_/ and its JSON endpoints (see Inspector.h).
void registerInspectorRoutes(Emulator& emulator);

}  // namespace palvora::emulator
