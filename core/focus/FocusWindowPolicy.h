#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/focus/FocusGeometry.h"

namespace tavelo {

// One window of an application as window focus mode sees it.
struct FocusWindowCandidate {
    enum class Role { standard, dialog, floating, unknown, other };
    // normal: a window-server entry of layer 0; elevated: an entry of any other
    // layer; unknown: no window-server entry found.
    enum class Surface { normal, elevated, unknown };

    std::string id;  // the window key
    int order = 0;   // place in the application's window list, or a fixed rank
    bool isFocused = false;
    bool isMain = false;
    bool isListedWindow = false;
    Role role = Role::unknown;
    Surface surface = Surface::unknown;
    bool isMinimized = false;
    bool isOnScreen = false;
    bool isResizable = false;
    bool isMovable = false;
    bool hasCloseButton = false;
    bool hasTitle = false;
    std::optional<FocusSize> size;

    bool operator==(const FocusWindowCandidate&) const = default;
};

// Which window of an application window focus mode lays out.
namespace FocusWindowPolicy {

// The key of the chosen candidate: the remembered window (`previousID`) while
// it stays eligible and credible and no other window is both focused and main;
// else the best-scoring main window, else focused window, else any eligible
// window. Small panels and palettes are left out. Absent when nothing fits.
std::optional<std::string> selectedCandidateID(const std::vector<FocusWindowCandidate>& candidates,
                                               const std::optional<std::string>& previousID);

}  // namespace FocusWindowPolicy

}  // namespace tavelo
