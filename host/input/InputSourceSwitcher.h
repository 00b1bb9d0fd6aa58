#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/InputSources.h"

namespace tavelo {

// Switches the Mac between an English keyboard layout and a Chinese input
// method, returning to the Chinese source used last. When it cannot choose a
// source itself it calls the fallback (the keyboard injector posts
// Control+Space). Main thread only.
class InputSourceSwitcher {
public:
    explicit InputSourceSwitcher(std::shared_ptr<platform::InputSources> sources);

    void toggleChineseEnglish(const std::function<void()>& fallback);

    // Enabled keyboard sources that can be selected, in the system's order.
    std::vector<platform::InputSource> enabledKeyboardInputSources() const;
    static bool isEnglish(const platform::InputSource& source);
    static bool isChinese(const platform::InputSource& source);
    std::optional<platform::InputSource> preferredChineseInputSource(
        const std::vector<platform::InputSource>& sources) const;
    static std::optional<platform::InputSource> preferredEnglishInputSource(
        const std::vector<platform::InputSource>& sources);

    const std::optional<std::string>& lastChineseInputSourceID() const { return lastChineseInputSourceID_; }

private:
    static bool selectableKeyboardSource(const platform::InputSource& source);

    std::shared_ptr<platform::InputSources> sources_;
    std::optional<std::string> lastChineseInputSourceID_;
};

}  // namespace tavelo
