// Log levels by name, and the PALVORA_LOG setting read when the client is configured.
#pragma once

#include <optional>
#include <string>

#include "palvora/PalvoraPlatform.h"

namespace palvora::detail {

// The environment variable that sets the log level: error, warning, info or debug.
inline constexpr const char* kLogLevelVariable = "PALVORA_LOG";

// "error", "warning", "info" or "debug".
const char* logLevelName(platform::LogLevel level);
// The level named by `text` (exactly one of the names above), or nullopt.
std::optional<platform::LogLevel> parseLogLevel(const std::string& text);
// Sets the level from PALVORA_LOG when it is set; an unknown value is logged as a warning
// and changes nothing.
void applyLogLevelFromEnvironment();

}  // namespace palvora::detail
