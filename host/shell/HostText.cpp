/*
 * Tests the front entry alone, so "en" ahead of "zh-Hans" gives English.
 */
#include "host/shell/HostText.h"

namespace tavelo::host {

bool HostText::prefersChinese(const std::vector<std::string>& preferredLanguages) {
    return !preferredLanguages.empty() && preferredLanguages.front().starts_with("zh");
}

}  // namespace tavelo::host
