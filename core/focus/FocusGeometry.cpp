#include "core/focus/FocusGeometry.h"

#include <algorithm>

namespace tavelo::FocusGeometry {

namespace {

FocusSize scaled(FocusSize size, double scale) {
    return {std::max(size.width * scale, 1.0), std::max(size.height * scale, 1.0)};
}

}  // namespace

FocusSize aspectFit(FocusSize size, FocusSize container) {
    if (!container.isUsable()) return defaultTarget;
    if (!size.isUsable()) size = defaultTarget;
    const double scale = std::min({1.0, container.width / size.width, container.height / size.height});
    return scaled(size, scale);
}

FocusSize maximumAspectMatchedSize(FocusSize requested, FocusSize container) {
    if (!container.isUsable()) return defaultTarget;
    if (!requested.isUsable()) requested = defaultTarget;
    const double scale = std::min(container.width / requested.width, container.height / requested.height);
    return scaled(requested, scale);
}

}  // namespace tavelo::FocusGeometry
