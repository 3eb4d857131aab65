// JPEG decoding, scaling and encoding (libjpeg-turbo) for the photo sizes.
#pragma once

#include <cstdint>
#include <optional>

#include "base/Util.h"

namespace palvora::emulator {

struct ImageSize {
  int width = 0;
  int height = 0;
};

// Decoded 8-bit pixels, rows top to bottom, `components` (1: grey, 3: RGB) per pixel.
struct Image {
  int width = 0;
  int height = 0;
  int components = 0;
  Bytes pixels;
};

// The whole image, or nullopt when the bytes do not decode.
std::optional<Image> decodeJpeg(const Bytes& jpeg);

// The dimensions a JPEG header declares, or nullopt when the bytes are not a readable JPEG.
std::optional<ImageSize> jpegSize(const Bytes& jpeg);

// The image re-encoded so that its longest side is `longestSide` pixels (aspect kept).
// nullopt when the bytes do not decode, or when the image is no larger than that already
// (photos are never scaled up).
std::optional<Bytes> scaleJpeg(const Bytes& jpeg, int longestSide);

// Encodes 8-bit pixels (1 component: grey, 3: RGB), rows top to bottom; empty on failure.
Bytes encodeJpeg(int width, int height, int components, const Bytes& pixels, int quality = 85);

}  // namespace palvora::emulator
