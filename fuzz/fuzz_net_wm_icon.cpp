// Feeds arbitrary `_NET_WM_ICON` values to the icon reader: it must never read
// past the value, and a picture it yields must fit the value and its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/linux/NetWMIcon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo::platform;
    std::vector<uint32_t> property(size / 4);
    if (!property.empty()) std::memcpy(property.data(), data, property.size() * 4);
    const auto icon = NetWMIcon::largest(property);
    if (!icon) return 0;
    if (icon->width <= 0 || icon->height <= 0 || icon->width > int(NetWMIcon::maximumSide) ||
        icon->height > int(NetWMIcon::maximumSide)) {
        std::abort();
    }
    const size_t pixels = size_t(icon->width) * size_t(icon->height);
    if (icon->rgba.size() != pixels * 4 || pixels + 2 > property.size()) std::abort();
    return 0;
}
