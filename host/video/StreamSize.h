#pragma once

namespace tavelo {

// Pixel size of the stream.
struct StreamSize {
    int width = 1920;
    int height = 1080;
    bool operator==(const StreamSize&) const = default;
};

}  // namespace tavelo
