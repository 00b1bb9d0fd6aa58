#pragma once

#include <optional>
#include <string>

#include "base/coding/ByteCoding.h"
#include "platform/Workspace.h"

namespace tavelo::platform {

// A picture of an icon: width x height pixels, 8-bit R, G, B, A per pixel in
// rows from the top, alpha not multiplied into the colours.
struct IconImage {
    int width = 0;
    int height = 0;
    Bytes rgba;
    bool operator==(const IconImage&) const = default;
};

// Where application icons come from.
class IconImages {
public:
    virtual ~IconImages() = default;
    // The running application's own icon; absent when it shows none.
    virtual std::optional<IconImage> applicationIcon(const RunningApplication& application) = 0;
    // The icon the system shows for the file or bundle at `path`.
    virtual std::optional<IconImage> fileIcon(const std::string& path) = 0;
};

}  // namespace tavelo::platform
