// The optional error out-parameter of the synchronous operations.
#pragma once

#include <optional>
#include <utility>

#include "palvora/PalvoraError.h"

namespace palvora::detail {

// Stores `value` (an error, or nothing to clear it) where the caller asked for it.
inline void setError(std::optional<PalvoraError>* out, std::optional<PalvoraError> value) {
  if (out) *out = std::move(value);
}

}  // namespace palvora::detail
