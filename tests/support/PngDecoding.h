#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tavelo::test {

// A PNG file read back with libpng's own decoder, as RGBA with straight alpha.
struct DecodedPng {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;
};
std::optional<DecodedPng> decodePng(const std::vector<uint8_t>& file);

}  // namespace tavelo::test
