#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavelo::platform {

// One text input source as the system describes it. Properties the system
// does not give are empty.
struct InputSource {
    static constexpr const char* keyboardCategory = "TISCategoryKeyboardInputSource";
    static constexpr const char* keyboardLayoutType = "TISTypeKeyboardLayout";
    static constexpr const char* inputModeType = "TISTypeKeyboardInputMode";

    std::optional<std::string> identifier;
    std::optional<std::string> localizedName;
    std::optional<std::string> category;
    std::optional<std::string> type;
    bool enabled = false;
    bool selectCapable = false;
    std::vector<std::string> languages;
    bool operator==(const InputSource&) const = default;
};

// The system's text input sources: which keyboard layouts and input methods
// are enabled, which one is selected, and selecting one. Main thread only.
class InputSources {
public:
    virtual ~InputSources() = default;
    // The enabled sources, in the system's order; nothing when the list cannot be read.
    virtual std::optional<std::vector<InputSource>> enabledSources() = 0;
    // The selected keyboard input source.
    virtual std::optional<InputSource> current() = 0;
    // The system's input source for a language ("zh-Hans"...).
    virtual std::optional<InputSource> sourceForLanguage(const std::string& language) = 0;
    virtual bool select(const InputSource& source) = 0;
    // Called (on the main thread) whenever the selected source changes or
    // another application becomes active.
    virtual void setOnChange(std::function<void()> onChange) = 0;
};

}  // namespace tavelo::platform
