/*
 * Reads, shrinks and writes JPEG data held in memory, through libjpeg. A scaling request first
 * reads the declared size, then decodes at a reduced size, averages the pixels down to the exact
 * target and encodes the result. Each libjpeg call chain runs under an ErrorManager, which turns a
 * fatal error into an ordinary failure result: nullopt, false or empty bytes. No state is shared
 * between calls.
 */
#include "base/Jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace palvora::emulator {

namespace {

// Images declaring more pixels than this are not decoded (a tiny file can declare a huge
// image); they are served as uploaded.
constexpr std::uint64_t kMaxPixels = 100'000'000;

// libjpeg reports fatal errors through error_exit, which must not return: jump back to the
// function that started the work. Every C++ object in those functions is created before
// setjmp, so the jump skips no destructor.
struct ErrorManager {
  // Must stay the first member: libjpeg only knows a pointer to this part, and onError casts it
  // back to the whole ErrorManager.
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

void onError(j_common_ptr info) {
  auto* manager = reinterpret_cast<ErrorManager*>(info->err);
  std::longjmp(manager->jump, 1);
}

void onMessage(j_common_ptr) {}  // corrupt-data warnings are not printed

void installErrors(ErrorManager& manager) {
  jpeg_std_error(&manager.base);
  manager.base.error_exit = onError;
  manager.base.output_message = onMessage;
}

// Tests the start-of-image marker and the first byte of the marker after it, so empty or foreign
// data is turned away before libjpeg runs.
bool looksLikeJpeg(const Bytes& bytes) {
  return bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

// Decodes with libjpeg's DCT scaling chosen so that the longest side stays >= `atLeast`
// (0: full size).
bool decode(const Bytes& jpeg, int atLeast, Image& out) {
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  installErrors(errors);
  // Set before jpeg_create_decompress, which can itself report an error.
  info.err = &errors.base;
  // Fatal errors in the calls below land here. `out` may then be partly filled, so callers drop it
  // on false.
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  // The product is taken in 64 bits, before any pixel memory is reserved; 20000 x 5000 is exactly
  // at the limit and still passes.
  if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK ||
      static_cast<std::uint64_t>(info.image_width) * info.image_height > kMaxPixels) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  unsigned longest = std::max(info.image_width, info.image_height);
  // Starts at the strongest reduction and halves it until the rounded-up side is long enough. For
  // 4000 x 3000 and atLeast 800, 1/8 gives 500, too small, and 1/4 gives 1000, so denom ends at 4.
  unsigned denom = atLeast > 0 ? 8 : 1;
  while (denom > 1 && (longest + denom - 1) / denom < static_cast<unsigned>(atLeast)) denom /= 2;
  info.scale_num = 1;
  info.scale_denom = denom;
  // libjpeg has no CMYK to RGB conversion, so a four-component CMYK image ends in onError and is
  // reported as not decoded.
  info.out_color_space = info.num_components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  // The output size is final only after jpeg_start_decompress has applied the scale.
  out.width = static_cast<int>(info.output_width);
  out.height = static_cast<int>(info.output_height);
  out.components = info.output_components;
  std::size_t stride =
      static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.components);
  out.pixels.resize(stride * static_cast<std::size_t>(out.height));
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out.pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  // Reads on to the end of the image, so warnings raised there are counted below as well.
  jpeg_finish_decompress(&info);
  // libjpeg pads damaged or cut-off data and only warns: such bytes do not count as decoded.
  bool clean = errors.base.num_warnings == 0;
  jpeg_destroy_decompress(&info);
  return clean;
}

// Area-average downscaling to exactly width x height.
Bytes resample(const Image& source, int width, int height) {
  const int c = source.components;
  Bytes out(static_cast<std::size_t>(width) * height * c);
  for (int y = 0; y < height; ++y) {
    int y0 = static_cast<int>(static_cast<std::int64_t>(y) * source.height / height);
    // Each target pixel covers source rows y0 up to but not including y1, and columns likewise: 5
    // rows shrunk to 2 give 0-1 and 2-4. At least one row is kept, so `count` cannot be zero.
    int y1 = std::max(y0 + 1,
                      static_cast<int>(static_cast<std::int64_t>(y + 1) * source.height / height));
    for (int x = 0; x < width; ++x) {
      int x0 = static_cast<int>(static_cast<std::int64_t>(x) * source.width / width);
      int x1 = std::max(x0 + 1,
                        static_cast<int>(static_cast<std::int64_t>(x + 1) * source.width / width));
      for (int k = 0; k < c; ++k) {
        std::uint64_t sum = 0;
        for (int sy = y0; sy < y1; ++sy) {
          const std::uint8_t* row =
              source.pixels.data() + (static_cast<std::size_t>(sy) * source.width) * c;
          for (int sx = x0; sx < x1; ++sx) sum += row[static_cast<std::size_t>(sx) * c + k];
        }
        std::uint64_t count =
            static_cast<std::uint64_t>(y1 - y0) * static_cast<std::uint64_t>(x1 - x0);
        out[(static_cast<std::size_t>(y) * width + x) * c + k] =
            static_cast<std::uint8_t>(sum / count);
      }
    }
  }
  return out;
}

}  // namespace

std::optional<Image> decodeJpeg(const Bytes& jpeg) {
  Image image;
  if (!looksLikeJpeg(jpeg) || !decode(jpeg, 0, image)) return std::nullopt;
  return image;
}

// Reads the header only, so the kMaxPixels limit of decode does not apply and damaged pixel data
// goes unnoticed.
std::optional<ImageSize> jpegSize(const Bytes& jpeg) {
  if (!looksLikeJpeg(jpeg)) return std::nullopt;
  jpeg_decompress_struct info{};
  ErrorManager errors{};
  installErrors(errors);
  info.err = &errors.base;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return std::nullopt;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  bool ok = jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
  ImageSize size{static_cast<int>(info.image_width), static_cast<int>(info.image_height)};
  jpeg_destroy_decompress(&info);
  if (!ok) return std::nullopt;
  return size;
}

std::optional<Bytes> scaleJpeg(const Bytes& jpeg, int longestSide) {
  if (longestSide < 1 || !looksLikeJpeg(jpeg)) return std::nullopt;
  std::optional<ImageSize> declared = jpegSize(jpeg);
  // An image that already fits is not enlarged; nullopt therefore means "no smaller copy", not
  // only failure.
  if (!declared || std::max(declared->width, declared->height) <= longestSide) return std::nullopt;
  Image decoded;
  if (!decode(jpeg, longestSide, decoded) || decoded.width < 1 || decoded.height < 1)
    return std::nullopt;
  int width = longestSide;
  int height = longestSide;
  // The ratio comes from the declared size, since decoded sides are already rounded up. Adding
  // half the divisor rounds to nearest: 1000 x 667 at 100 gives (66700 + 500) / 1000 = 67. The
  // short side is at least 1.
  if (declared->width >= declared->height) {
    height =
        std::max(1, static_cast<int>((static_cast<std::int64_t>(declared->height) * longestSide +
                                      declared->width / 2) /
                                     declared->width));
  } else {
    width = std::max(1, static_cast<int>((static_cast<std::int64_t>(declared->width) * longestSide +
                                          declared->height / 2) /
                                         declared->height));
  }
  Bytes encoded = encodeJpeg(width, height, decoded.components, resample(decoded, width, height));
  if (encoded.empty()) return std::nullopt;
  return encoded;
}

Bytes encodeJpeg(int width, int height, int components, const Bytes& pixels, int quality) {
  // The size check keeps the row pointers below inside `pixels`.
  if (width < 1 || height < 1 || (components != 1 && components != 3) ||
      pixels.size() != static_cast<std::size_t>(width) * height * components) {
    return Bytes();
  }
  jpeg_compress_struct info{};
  ErrorManager errors{};
  installErrors(errors);
  info.err = &errors.base;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  Bytes out;
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return Bytes();
  }
  jpeg_create_compress(&info);
  // libjpeg allocates the buffer and leaves it to the caller to free.
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = components;
  info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Defaults depend on in_color_space, so it is set first; quality follows because this call would
  // reset it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::size_t stride = static_cast<std::size_t>(width) * components;
  while (info.next_scanline < info.image_height) {
    // libjpeg does not write through the row pointer; the cast only fits its signature.
    JSAMPROW row = const_cast<std::uint8_t*>(pixels.data() + stride * info.next_scanline);
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  // Buffer and size are final only after jpeg_finish_compress has flushed the last bytes.
  out.assign(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

}  // namespace palvora::emulator
