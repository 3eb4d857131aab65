// Photo sizes: JPEG scaling keeps the aspect, never scales up, and refuses what does not decode.
#include <gtest/gtest.h>

#include "base/Jpeg.h"

namespace palvora::emulator {
namespace {

// A width x height RGB image, black on the left half and white on the right.
Bytes halves(int width, int height) {
  // The cast comes first so that the whole product is computed in size_t rather than int. Rows
  // follow each other without padding, three bytes a pixel, which is the layout pixelAt indexes.
  Bytes pixels(static_cast<std::size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t v = x < width / 2 ? 0 : 255;
      for (int k = 0; k < 3; ++k) pixels[(static_cast<std::size_t>(y) * width + x) * 3 + k] = v;
    }
  }
  return encodeJpeg(width, height, 3, pixels);
}

// Reads only the first component, which is enough here because halves gives all three the same
// value and grey images have one. There is no bounds check, so x and y must lie inside the image.
std::uint8_t pixelAt(const Image& image, int x, int y) {
  return image.pixels[(static_cast<std::size_t>(y) * image.width + x) * image.components];
}

TEST(JpegTest, ScalesToTheLongestSideKeepingAspectAndContent) {
  const Bytes landscape = halves(1200, 800);
  const Bytes portrait = halves(300, 1000);
  // The shorter side is rounded to the nearest pixel: 800 * 100 / 1200 = 66.7 gives 67, and 300 *
  // 960 / 1000 gives 288.
  const struct {
    const Bytes* source;
    int side;
    int width;
    int height;
  } cases[] = {
      {&landscape, 100, 100, 67},  {&landscape, 240, 240, 160}, {&landscape, 480, 480, 320},
      {&landscape, 960, 960, 640}, {&portrait, 100, 30, 100},   {&portrait, 960, 288, 960},
  };
  for (const auto& c : cases) {
    std::optional<Bytes> scaled = scaleJpeg(*c.source, c.side);
    ASSERT_TRUE(scaled) << c.side;
    std::optional<Image> image = decodeJpeg(*scaled);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, c.width) << c.side;
    EXPECT_EQ(image->height, c.height) << c.side;
    // Samples near the outer edges stay clear of the black-white boundary, even at width 30 where
    // it falls at 15. The limits leave room for JPEG loss.
    EXPECT_LT(pixelAt(*image, 2, image->height / 2), 40) << "left stays dark";
    EXPECT_GT(pixelAt(*image, image->width - 3, image->height / 2), 215) << "right stays bright";
  }
}

TEST(JpegTest, GreyImagesStayGrey) {
  Bytes grey(640 * 480, 128);
  std::optional<Bytes> scaled = scaleJpeg(encodeJpeg(640, 480, 1, grey), 240);
  ASSERT_TRUE(scaled);
  std::optional<Image> image = decodeJpeg(*scaled);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->components, 1);
  EXPECT_EQ(image->width, 240);
  // The scaled image is 240 x 180, so this is its centre.
  EXPECT_NEAR(pixelAt(*image, 120, 90), 128, 3);
}

TEST(JpegTest, NothingIsScaledUpOrDecodedFromBrokenBytes) {
  const Bytes small = halves(300, 200);
  EXPECT_FALSE(scaleJpeg(small, 300)) << "already that small";
  EXPECT_FALSE(scaleJpeg(small, 960));
  Bytes truncated(small.begin(), small.begin() + static_cast<std::ptrdiff_t>(small.size() / 3));
  Bytes garbage = small;
  // The first 200 bytes stay as encoded; after them every seventh byte is altered.
  for (std::size_t i = 200; i < garbage.size(); i += 7) garbage[i] ^= 0x5a;
  const Bytes notJpeg = {'G', 'I', 'F', '8', '9', 'a'};
  for (const Bytes& input : {truncated, notJpeg, Bytes()}) EXPECT_FALSE(scaleJpeg(input, 100));
  // Damaged data must not crash; whatever decodes has the declared size.
  if (std::optional<Bytes> scaled = scaleJpeg(garbage, 100)) {
    EXPECT_EQ(jpegSize(*scaled)->width, 100);
  }
  EXPECT_FALSE(jpegSize(notJpeg));
  // A 2 x 2 image with 3 components needs 12 bytes, not 5.
  EXPECT_TRUE(encodeJpeg(2, 2, 3, Bytes(5)).empty()) << "pixel count must match";
}

}  // namespace
}  // namespace palvora::emulator
