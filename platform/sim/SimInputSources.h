#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/FrontmostApplication.h"
#include "platform/InputSources.h"

namespace tavelo::platform {

// The simulated Mac's input sources: a list the test sets up, one selected
// source, the sources per language, and selections that may be made to fail.
// Without any source (as in the host on Linux) nothing is selected.
class SimInputSources final : public InputSources {
public:
    std::optional<std::vector<InputSource>> enabled = std::vector<InputSource>{};
    std::optional<std::string> selectedID;
    std::map<std::string, InputSource> byLanguage;
    bool selectionsFail = false;
    std::vector<std::string> selections;  // identifiers asked to be selected, in order

    std::optional<std::vector<InputSource>> enabledSources() override { return enabled; }
    std::optional<InputSource> current() override {
        if (!selectedID || !enabled) return std::nullopt;
        for (const auto& source : *enabled) {
            if (source.identifier == selectedID) return source;
        }
        return std::nullopt;
    }
    std::optional<InputSource> sourceForLanguage(const std::string& language) override {
        const auto it = byLanguage.find(language);
        if (it == byLanguage.end()) return std::nullopt;
        return it->second;
    }
    bool select(const InputSource& source) override {
        selections.push_back(source.identifier.value_or(""));
        if (selectionsFail) return false;
        selectedID = source.identifier;
        if (onChange_) onChange_();
        return true;
    }
    void setOnChange(std::function<void()> onChange) override { onChange_ = std::move(onChange); }

    // The user picks a source on the Mac.
    void userSelects(const std::string& identifier) {
        selectedID = identifier;
        if (onChange_) onChange_();
    }

private:
    std::function<void()> onChange_;
};

// The simulated Mac's frontmost application.
class SimFrontmostApplication final : public FrontmostApplication {
public:
    std::optional<std::string> identifier() override {
        std::lock_guard guard(lock_);
        return identifier_;
    }
    void set(std::optional<std::string> identifier) {
        std::lock_guard guard(lock_);
        identifier_ = std::move(identifier);
    }

private:
    std::mutex lock_;
    std::optional<std::string> identifier_;
};

}  // namespace tavelo::platform
