#include "host/shell/StatusMenuScreen.h"

namespace tavelo::host {

StatusMenuScreen::StatusMenuScreen(std::function<StatusMenu()> build, std::function<void(const StatusMenuItem&)> choose)
    : build_(std::move(build)), choose_(std::move(choose)) {}

void StatusMenuScreen::open() {
    menu_ = build_();
    path_.clear();
    isOpen_ = true;
}

const StatusMenu& StatusMenuScreen::shown() const {
    const StatusMenu* menu = &menu_;
    for (const size_t index : path_) menu = menu->items[index].submenu.get();
    return *menu;
}

char StatusMenuScreen::keyFor(size_t index) {
    if (index < 9) return static_cast<char>('1' + index);
    if (index < 9 + 26) return static_cast<char>('a' + (index - 9));
    return 0;
}

std::vector<std::string> StatusMenuScreen::lines() const {
    std::vector<std::string> lines;
    if (!isOpen_) return lines;
    const auto& menu = shown();
    if (!menu.title.empty()) lines.push_back(menu.title);
    size_t keyed = 0;
    for (const auto& item : menu.items) {
        if (item.separator) {
            lines.emplace_back("\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500");
            continue;
        }
        std::string line;
        if (item.enabled) {
            const char key = keyFor(keyed++);
            line += key ? std::string(1, key) : std::string(" ");
        } else {
            line += " ";
        }
        line += item.checked ? " \u2713 " : "   ";
        line += item.title;
        if (item.submenu) line += " \u25B8";
        lines.push_back(std::move(line));
    }
    if (menu.items.empty()) lines.emplace_back("   (empty)");
    return lines;
}

bool StatusMenuScreen::press(int key) {
    if (!isOpen_) return false;
    if (key == escapeKey || key == backspaceKey || key == '\b') {
        if (path_.empty()) {
            close();
        } else {
            path_.pop_back();
        }
        return true;
    }
    const auto& menu = shown();
    size_t keyed = 0;
    for (size_t index = 0; index < menu.items.size(); ++index) {
        const auto& item = menu.items[index];
        if (item.separator || !item.enabled) continue;
        if (keyFor(keyed++) != key) continue;
        if (item.submenu) {
            path_.push_back(index);
            return true;
        }
        const StatusMenuItem chosen = item;  // the menu closes before the action runs
        close();
        choose_(chosen);
        return true;
    }
    return false;
}

}  // namespace tavelo::host
