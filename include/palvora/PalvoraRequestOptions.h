/// @file
/// What the cancellable background forms take besides their callback or receiver.
///
/// Threads: a plain value, copied by the form that takes it.
#pragma once

#include <cstdint>
#include <functional>

#include "palvora/PalvoraExport.h"

PALVORA_API_BEGIN

/// Options of one background operation, given to the background forms that return a
/// PalvoraRequestHandle. A default value asks for nothing but the handle.
struct PalvoraRequestOptions {
  /// Called on the main thread while a photo upload of the operation goes out (content create
  /// and update with a photo): the bytes of the upload request sent so far and its total (the
  /// photo and its multipart framing), once more for each photo. Reports the main thread has
  /// not yet run may be merged into the latest, so the last one (sent equal to total, when the
  /// upload went out whole) always arrives, before the operation's delivery. Not called after
  /// the operation was cancelled; may be empty.
  std::function<void(std::uint64_t sent, std::uint64_t total)> uploadProgress;
};

PALVORA_API_END
