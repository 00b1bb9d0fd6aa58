/*
 * Runs a menu by keys in a text terminal: open() builds the root menu, lines() renders the level
 * shown now, and press() maps a key back to a row. path_ holds the open submenus from outermost to
 * innermost, and shown() walks it to find the current rows. lines() and press() must number the
 * enabled rows alike, or a drawn key would pick another row.
 */
#include "host/shell/StatusMenuScreen.h"

namespace tavelo::host {

StatusMenuScreen::StatusMenuScreen(std::function<StatusMenu()> build, std::function<void(const StatusMenuItem&)> choose)
    : build_(std::move(build)), choose_(std::move(choose)) {}

StatusMenuScreen::~StatusMenuScreen() { close(); }

void StatusMenuScreen::open() {
    close();
    menu_ = build_();
    isOpen_ = true;
}

void StatusMenuScreen::close() {
    while (!path_.empty()) leave();
    menu_ = {};
    isOpen_ = false;
}

// The level is removed before its owner is told, so a callback that looks at the screen already
// finds the submenu gone.
void StatusMenuScreen::leave() {
    const auto live = std::move(path_.back().live);
    path_.pop_back();
    if (live) live->submenuDidClose();
}

// A live submenu shows the rows its owner has now; the others those they were built with.
const StatusMenu& StatusMenuScreen::shown() const {
    // A null answer from shownSubmenu() keeps the rows last shown. Storing new rows in path_ keeps
    // them alive behind the returned reference.
    const StatusMenu* menu = &menu_;
    for (auto& level : path_) {
        if (level.live) {
            if (auto now = level.live->shownSubmenu()) level.rows = std::move(now);
        }
        menu = level.rows.get();
    }
    return *menu;
}

// Index counts enabled rows from 0: 0 gives '1', 9 gives 'a', 34 gives 'z', and 35 onwards gives
// 0, drawn as a blank.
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
            leave();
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
            path_.push_back(Level{item.liveSubmenu, item.submenu});
            if (item.liveSubmenu) item.liveSubmenu->submenuWillOpen();
            return true;
        }
        // item refers into menu_ or a level's rows, which close() releases, so choose_ needs this
        // copy.
        const StatusMenuItem chosen = item;  // the menu closes before the action runs
        close();
        choose_(chosen);
        return true;
    }
    return false;
}

}  // namespace tavelo::host
