/*
 * Builds the menu of scaled resolutions for one display and applies the one the user picks.
 * populate turns the switcher's options into items whose handlers lead to chooseOption, which
 * looks up the matching mode and configures the display. A failed choice is reported only by a
 * beep.
 */
#include "host/shell/DisplayScaleMenuController.h"

#include <utility>

namespace tavelo::host {

namespace {

const char* pick(bool chinese, const char* zh, const char* en) { return chinese ? zh : en; }

}  // namespace

DisplayScaleMenuController::DisplayScaleMenuController(std::shared_ptr<DisplayScaleSwitcher> switcher,
                                                       std::shared_ptr<platform::Beeper> beeper, bool usesChinese)
    : switcher_(std::move(switcher)), beeper_(std::move(beeper)), usesChinese_(usesChinese) {}

StatusMenu DisplayScaleMenuController::populate(uint32_t displayID) {
    StatusMenu menu;
    const auto options = switcher_->options(displayID);
    if (options.empty()) {
        menu.items.push_back(StatusMenuItem::disabledItem(
            pick(usesChinese_, "此显示器没有可选的缩放分辨率", "No scaled resolutions for this display")));
        return menu;
    }
    const auto current = switcher_->currentOption(displayID);
    const auto defaultOption = DisplayScaleSwitcher::option(DisplayScaleSwitcher::Kind::defaultOption, options);
    const auto largerText = DisplayScaleSwitcher::option(DisplayScaleSwitcher::Kind::largerText, options);
    std::weak_ptr<DisplayScaleMenuController> weak = weak_from_this();
    // Walks the options backwards, so the first option becomes the last item.
    for (auto it = options.rbegin(); it != options.rend(); ++it) {
        const Option& option = *it;
        const char* label = nullptr;
        // The default is tested first, so an option that is also the larger-text one is labelled
        // "Default".
        if (option.isDefault) {
            label = pick(usesChinese_, "默认", "Default");
        } else if (largerText && option == *largerText) {
            label = pick(usesChinese_, "更大文字", "Larger Text");
        } else if (it == std::prev(options.rend()) && defaultOption && option.width > defaultOption->width) {
            // Only the final item can get this label, and only when it is wider than the default.
            label = pick(usesChinese_, "更多空间", "More Space");
        }
        const std::string size = std::to_string(option.width) + " \u00D7 " + std::to_string(option.height);
        StatusMenuItem item;
        // A labelled item reads like "Default · 1440 × 900", an unlabelled one just "1440 × 900".
        item.title = label ? std::string(label) + " \u00B7 " + size : size;
        item.checked = current && option == *current;
        // The handler keeps its own copy of the option, since the local list is gone when it runs,
        // and a weak reference, so a menu does not keep the controller alive.
        item.handler = [weak, displayID, option] {
            if (auto self = weak.lock()) self->chooseOption(displayID, option);
        };
        menu.items.push_back(std::move(item));
    }
    return menu;
}

void DisplayScaleMenuController::chooseOption(uint32_t displayID, const Option& option) {
    // The mode is looked up at the click, as the display's modes may have changed since the menu
    // was built.
    const auto mode = switcher_->mode(option, displayID);
    if (!mode) {
        if (beeper_) beeper_->beep();
        return;
    }
    auto& displays = switcher_->displays();
    // Picking the mode already in use ends quietly, without reconfiguring the display.
    if (const auto current = displays.activeMode(displayID); current && current->ioModeID == mode->ioModeID) return;
    platform::ConfigurationStep step;
    step.kind = platform::ConfigurationStep::Kind::setMode;
    step.display = displayID;
    step.mode = *mode;
    // configure stands first in the condition, so it runs even when there is no beeper.
    if (displays.configure({step}, platform::ConfigureScope::permanently) != 0 && beeper_) beeper_->beep();
}

}  // namespace tavelo::host
