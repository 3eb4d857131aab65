// Whole-file helpers for the file-backed stores.
#pragma once

#include <filesystem>
#include <optional>

#include "palvora/PalvoraPlatform.h"

namespace palvora::platform::detail {

// Creates `directory` (mode 0700) and its parents when missing; true when it exists.
bool ensurePrivateDirectory(const std::filesystem::path& directory);
// Writes a temporary 0600 file beside `file`, flushes it and renames it over `file`.
bool writeFileAtomically(const std::filesystem::path& file, const void* data, std::size_t size);
// The whole file, or nullopt when it is missing or unreadable.
std::optional<Bytes> readWholeFile(const std::filesystem::path& file);

}  // namespace palvora::platform::detail
