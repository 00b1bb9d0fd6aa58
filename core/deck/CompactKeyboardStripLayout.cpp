/*
 * Supplies the fixed tables of the collapsed keyboard's key strip and the arithmetic that places
 * its groups. Action names, key combinations and hold times are looked up by action, while pad and
 * phone pair the same two key lists with different key widths. The width methods then work from
 * whichever layout they are called on, counting the restore key as one unit.
 */
#include "core/deck/CompactKeyboardStripLayout.h"

namespace tavelo {

namespace {

using Action = CompactKeyboardStripLayout::Action;
using Shortcut = CompactKeyboardStripLayout::Shortcut;

// Indexed by the enum's numeric value, so the order must match the declaration of Action exactly;
// a new action needs its name at the same place here and an entry in allCases.
constexpr std::array<std::string_view, 16> rawValues{
    "screenshot", "tab",   "escape", "focus", "undo",            "selectAll", "closeWindow", "quitApp",
    "copy",       "paste", "dock",   "space", "primaryModifier", "returnKey", "delete",      "dictation",
};

KeyModifiers primary(bool isWindows) { return isWindows ? KeyModifiers::controlLeft : KeyModifiers::commandLeft; }

// Together with trailingActions this holds each action once except dock, which is in neither list.
const std::vector<Action> leadingActions{
    Action::screenshot, Action::tab,         Action::escape,  Action::focus, Action::undo,
    Action::selectAll,  Action::closeWindow, Action::quitApp, Action::copy,  Action::paste,
};
const std::vector<Action> trailingActions{
    Action::space, Action::primaryModifier, Action::returnKey, Action::delete_, Action::dictation,
};

}  // namespace

const std::array<Action, 16> CompactKeyboardStripLayout::allCases{
    Action::screenshot, Action::tab,   Action::escape, Action::focus, Action::undo,
    Action::selectAll,  Action::closeWindow, Action::quitApp, Action::copy, Action::paste,
    Action::dock,       Action::space, Action::primaryModifier, Action::returnKey, Action::delete_,
    Action::dictation,
};

std::string_view CompactKeyboardStripLayout::rawValue(Action action) { return rawValues[size_t(action)]; }

// The position of the matching name is the enum value, which makes this the inverse of rawValue.
// The comparison is exact, so "Delete" or an empty string finds nothing.
std::optional<Action> CompactKeyboardStripLayout::actionFromRaw(std::string_view raw) {
    for (size_t i = 0; i < rawValues.size(); ++i) {
        if (rawValues[i] == raw) return static_cast<Action>(i);
    }
    return std::nullopt;
}

std::optional<Shortcut> CompactKeyboardStripLayout::shortcut(Action action, bool isWindows) {
    switch (action) {
        case Action::undo:
            return Shortcut{KeyID::z, primary(isWindows)};
        case Action::selectAll:
            return Shortcut{KeyID::a, primary(isWindows)};
        case Action::closeWindow:
            return Shortcut{KeyID::w, primary(isWindows)};
        case Action::quitApp:
            // Quitting does not use primary on Windows: it is F4 with the left option modifier,
            // while a Mac gets Command+Q.
            return isWindows ? Shortcut{KeyID::f4, KeyModifiers::optionLeft}
                             : Shortcut{KeyID::q, KeyModifiers::commandLeft};
        // copy and paste end up here too, so they have no combination in this table.
        default:
            return std::nullopt;
    }
}

std::optional<Shortcut> CompactKeyboardStripLayout::longPressShortcut(Action action, bool isWindows) {
    if (action == Action::returnKey) return Shortcut{KeyID::return_, primary(isWindows)};
    return std::nullopt;
}

// quitApp has a hold time although longPressShortcut gives it no combination; only returnKey has
// both.
std::optional<double> CompactKeyboardStripLayout::longPressDuration(Action action) {
    switch (action) {
        case Action::quitApp:
            return 0.8;
        case Action::returnKey:
            return 0.6;
        default:
            return std::nullopt;
    }
}

const CompactKeyboardStripLayout& CompactKeyboardStripLayout::pad() {
    static const CompactKeyboardStripLayout layout{leadingActions, trailingActions, 0.6, 0.6};
    return layout;
}

const CompactKeyboardStripLayout& CompactKeyboardStripLayout::phone() {
    static const CompactKeyboardStripLayout layout{leadingActions, trailingActions, 1.0, 0.6};
    return layout;
}

// Holds the same actions as the strip, but quitApp moves from the leading keys to the start of the
// second row.
const std::array<std::vector<Action>, 2>& CompactKeyboardStripLayout::portraitRows() {
    static const std::array<std::vector<Action>, 2> rows{{
        {Action::screenshot, Action::tab, Action::escape, Action::focus, Action::undo, Action::selectAll,
         Action::closeWindow, Action::copy, Action::paste},
        {Action::quitApp, Action::space, Action::primaryModifier, Action::returnKey, Action::delete_,
         Action::dictation},
    }};
    return rows;
}

// For pad this is 10 keys of 0.6, so 6 units; for phone it is 10 keys of 1.0, so 10 units.
double CompactKeyboardStripLayout::restoreOriginUnits() const {
    return leadingActionWidthUnits * double(leading.size());
}

// The 1 is the restore key itself. Pad comes to 6 + 1 + 5 * 0.6 = 10 units, phone to 10 + 1 + 3 =
// 14.
double CompactKeyboardStripLayout::widthUnits() const {
    return restoreOriginUnits() + 1 + trailingActionWidthUnits * double(trailing.size());
}

// Negative when the centre lies left of the restore key: pad gives 5 - 6 = -1, phone 7 - 10 = -3.
double CompactKeyboardStripLayout::centerOffsetUnits() const { return widthUnits() / 2 - restoreOriginUnits(); }

}  // namespace tavelo
