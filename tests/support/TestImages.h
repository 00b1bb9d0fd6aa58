#pragma once

#include <cstdint>
#include <vector>

namespace tavelo::test {

// Pictures made for tests with FFmpeg's encoders: an RGB24 picture of noise
// (seeded, so it does not compress) or of flat bands (it does), as a TIFF
// (uncompressed) or a PNG. Empty when the encoder fails.
enum class TestPicture { noise, bands };
std::vector<uint8_t> makeTIFF(int width, int height, TestPicture picture);
std::vector<uint8_t> makePNG(int width, int height, TestPicture picture);

}  // namespace tavelo::test
