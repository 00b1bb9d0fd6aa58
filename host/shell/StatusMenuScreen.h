#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/shell/StatusMenuModel.h"

namespace tavelo::host {

// The menu-bar menu for a text terminal: the menu is built afresh when the
// screen opens, every enabled row gets a key ("1"-"9", then "a"-"z"), a key
// opens a submenu or runs the row (which closes the menu), Escape or
// Backspace goes back one level and closes the menu from the top. A live
// submenu's owner is told while it is open and gives its rows at each showing.
class StatusMenuScreen {
public:
    StatusMenuScreen(std::function<StatusMenu()> build, std::function<void(const StatusMenuItem&)> choose);
    ~StatusMenuScreen();
    StatusMenuScreen(const StatusMenuScreen&) = delete;
    StatusMenuScreen& operator=(const StatusMenuScreen&) = delete;

    void open();
    void close();
    bool isOpen() const { return isOpen_; }
    // The rows of the menu shown now: key (or blank), check mark, title, and
    // "▸" for a submenu; a separator is a line of "─"; dimmed rows carry no key.
    std::vector<std::string> lines() const;
    // True when the key meant something here.
    bool press(int key);

    static constexpr int escapeKey = 27;
    static constexpr int backspaceKey = 127;

private:
    struct Level {
        std::shared_ptr<LiveSubmenu> live;       // its owner, when it follows the open submenu
        std::shared_ptr<const StatusMenu> rows;  // the rows last shown
    };
    const StatusMenu& shown() const;
    void leave();  // the innermost open submenu
    static char keyFor(size_t index);

    std::function<StatusMenu()> build_;
    std::function<void(const StatusMenuItem&)> choose_;
    StatusMenu menu_;
    mutable std::vector<Level> path_;  // open submenus
    bool isOpen_ = false;
};

}  // namespace tavelo::host
