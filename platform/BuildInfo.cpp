/*
 * Turns the build's macros into optional strings, with an empty one becoming an absent value.
 */
#include "platform/BuildInfo.h"

#include <string_view>

#include "TaveloBuildInfo.h"

namespace tavelo::platform {

namespace {
std::optional<std::string> present(std::string_view value) {
    if (value.empty()) return std::nullopt;
    return std::string(value);
}
}  // namespace

BuildInfo BuildInfo::current() {
    // Values match BuildInfo's fields by position; all share one type, so a swapped pair still
    // compiles.
    return BuildInfo{present(TAVELO_BUILD_SHORT_VERSION), present(TAVELO_BUILD_NUMBER),
                     present(TAVELO_BUILD_RELEASE_CHANNEL), present(TAVELO_BUILD_SOURCE_REVISION)};
}

}  // namespace tavelo::platform
