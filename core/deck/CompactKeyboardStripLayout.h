#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "core/wire/KeyID.h"

namespace tavelo {

// The strip of frequently used keys that stays when the deck's on-screen keyboard
// is collapsed: its actions with the key combinations they send to a Mac or a
// Windows computer, and the fixed layouts in units of the keyboard-restore key's
// width (the restore key sits between the leading and the trailing group).
struct CompactKeyboardStripLayout {
    enum class Action {
        screenshot,
        tab,
        escape,
        focus,
        undo,
        selectAll,
        closeWindow,
        quitApp,
        copy,
        paste,
        dock,
        space,
        primaryModifier,
        returnKey,
        delete_,  // raw value "delete"
        dictation,
    };

    // A key with the modifiers held while it is typed.
    struct Shortcut {
        KeyID key;
        KeyModifiers modifiers;
        bool operator==(const Shortcut&) const = default;
    };

    static const std::array<Action, 16> allCases;

    // The action's case name ("returnKey", "delete").
    static std::string_view rawValue(Action action);
    // The action with exactly that raw value; nothing otherwise.
    static std::optional<Action> actionFromRaw(std::string_view raw);

    // The combination a tap sends; primary is the left Command key on a Mac and the
    // left Control key on Windows. Nothing for actions the deck carries out itself.
    static std::optional<Shortcut> shortcut(Action action, bool isWindows);
    // The combination a hold sends.
    static std::optional<Shortcut> longPressShortcut(Action action, bool isWindows);
    // Seconds a press must last to count as a hold; nothing without a hold action.
    static std::optional<double> longPressDuration(Action action);

    std::vector<Action> leading;
    std::vector<Action> trailing;
    double leadingActionWidthUnits = 1;
    double trailingActionWidthUnits = 1;

    static const CompactKeyboardStripLayout& pad();
    static const CompactKeyboardStripLayout& phone();
    // Two rows used instead of a single strip in portrait.
    static const std::array<std::vector<Action>, 2>& portraitRows();

    // Left edge of the restore key.
    double restoreOriginUnits() const;
    double widthUnits() const;
    // How far the strip's centre lies right of the restore key's left edge.
    double centerOffsetUnits() const;

    bool operator==(const CompactKeyboardStripLayout&) const = default;
};

}  // namespace tavelo
