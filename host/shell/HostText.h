#pragma once

#include <string>
#include <vector>

namespace tavelo::host {

// The language of the host's own views. A text is Chinese when the first of
// the user's preferred languages begins with "zh" (case-sensitive), otherwise
// English, also when the list is empty. The application reads the languages
// once per process and keeps the answer, so a change of language takes effect
// at the next launch.
struct HostText {
    bool usesChinese = false;

    static bool prefersChinese(const std::vector<std::string>& preferredLanguages);
    static HostText fromPreferredLanguages(const std::vector<std::string>& preferredLanguages) {
        return HostText{prefersChinese(preferredLanguages)};
    }
    // The Chinese or the English form.
    const char* pick(const char* chinese, const char* english) const { return usesChinese ? chinese : english; }
};

}  // namespace tavelo::host
