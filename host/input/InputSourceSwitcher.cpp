/*
 * Toggles the Mac between English and Chinese input by classifying the current source and
 * selecting one from the other group. Candidates come from a filtered list of keyboard sources and
 * are judged by language tags first, then by identifier or name. The only state kept besides the
 * source provider is the identifier of the last Chinese source, updated on leaving or selecting
 * one, which steers the next switch back. When there is no current source, no list or no
 * candidate, the caller's fallback runs instead.
 */
#include "host/input/InputSourceSwitcher.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace tavelo {

namespace {

std::string lowercased(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which
    // the bytes of non-ASCII names can be where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Absent text never matches. Both sides are lowercased, so the marker "ABC" finds an identifier
// ending in "abc".
bool containsIgnoringCase(const std::optional<std::string>& text, std::string_view needle) {
    return text && lowercased(*text).find(lowercased(std::string(needle))) != std::string::npos;
}

}  // namespace

InputSourceSwitcher::InputSourceSwitcher(std::shared_ptr<platform::InputSources> sources)
    : sources_(std::move(sources)) {}

bool InputSourceSwitcher::selectableKeyboardSource(const platform::InputSource& source) {
    return source.category == platform::InputSource::keyboardCategory && source.enabled && source.selectCapable;
}

// A missing provider and a failed query both give an empty list, which the toggle takes as a
// reason to call the fallback.
std::vector<platform::InputSource> InputSourceSwitcher::enabledKeyboardInputSources() const {
    std::vector<platform::InputSource> out;
    if (!sources_) return out;
    const auto all = sources_->enabledSources();
    if (!all) return out;
    for (const auto& source : *all) {
        if (selectableKeyboardSource(source)) out.push_back(source);
    }
    return out;
}

bool InputSourceSwitcher::isEnglish(const platform::InputSource& source) {
    for (const auto& language : source.languages) {
        // One matching tag is enough, and the prefix test accepts regional forms such as "en-GB".
        if (lowercased(language).starts_with("en")) return true;
    }
    return containsIgnoringCase(source.identifier, "keyboardlayout.abc") ||
           containsIgnoringCase(source.identifier, "keyboardlayout.us");
}

bool InputSourceSwitcher::isChinese(const platform::InputSource& source) {
    for (const auto& language : source.languages) {
        if (lowercased(language).starts_with("zh")) return true;
    }
    std::string text;
    if (source.identifier) text = lowercased(*source.identifier);
    // The space keeps a marker from matching across the join: an identifier ending in "pin" and a
    // name starting with "yin" must not read as "pinyin".
    if (source.localizedName) text += (text.empty() ? "" : " ") + lowercased(*source.localizedName);
    static constexpr std::array<std::string_view, 8> markers = {"pinyin", "shuangpin", "wubi",    "chinese",
                                                                 "rime",   "sogou",     "qqinput", "wetype"};
    return std::any_of(markers.begin(), markers.end(),
                       [&](std::string_view marker) { return text.find(marker) != std::string::npos; });
}

std::optional<platform::InputSource> InputSourceSwitcher::preferredChineseInputSource(
    const std::vector<platform::InputSource>& sources) const {
    // A remembered source counts only while it is still in the list. Otherwise the search moves
    // on, but the identifier is kept and can match again later.
    if (lastChineseInputSourceID_) {
        for (const auto& source : sources) {
            if (source.identifier == lastChineseInputSourceID_) return source;
        }
    }
    if (sources_) {
        for (const char* language : {"zh-Hans", "zh-Hant", "zh"}) {
            const auto source = sources_->sourceForLanguage(language);
            if (source && selectableKeyboardSource(*source)) return source;
        }
    }
    for (const auto& source : sources) {
        if (isChinese(source)) return source;
    }
    // As a last resort a source that is neither English nor Chinese is accepted, for example a
    // Japanese one.
    for (const auto& source : sources) {
        if (!isEnglish(source)) return source;
    }
    return std::nullopt;
}

std::optional<platform::InputSource> InputSourceSwitcher::preferredEnglishInputSource(
    const std::vector<platform::InputSource>& sources) {
    std::vector<platform::InputSource> english;
    for (const auto& source : sources) {
        if (isEnglish(source)) english.push_back(source);
    }
    // The marker loop is the outer one, so preference beats list order: with a US layout listed
    // before ABC, ABC is returned.
    for (const char* marker : {"ABC", "US"}) {
        for (const auto& source : english) {
            if (containsIgnoringCase(source.identifier, marker)) return source;
        }
    }
    if (!english.empty()) return english.front();
    return std::nullopt;
}

void InputSourceSwitcher::toggleChineseEnglish(const std::function<void()>& fallback) {
    auto callFallback = [&] {
        if (fallback) fallback();
    };
    const auto current = sources_ ? sources_->current() : std::nullopt;
    if (!current) return callFallback();
    const auto sources = enabledKeyboardInputSources();
    if (sources.empty()) return callFallback();
    if (isEnglish(*current)) {
        const auto chinese = preferredChineseInputSource(sources);
        if (!chinese) return callFallback();
        // The source is remembered only if the selection succeeded. A refused selection does not
        // lead to the fallback.
        if (sources_->select(*chinese) && chinese->identifier) lastChineseInputSourceID_ = chinese->identifier;
        return;
    }
    // Remembering the source on the way out also covers one the user picked without this toggle. A
    // current source that is neither language goes to English and leaves the memory untouched.
    if (isChinese(*current) && current->identifier) lastChineseInputSourceID_ = current->identifier;
    if (const auto english = preferredEnglishInputSource(sources)) {
        (void)sources_->select(*english);
    } else {
        callFallback();
    }
}

}  // namespace tavelo
