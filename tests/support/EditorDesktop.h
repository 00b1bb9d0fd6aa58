#pragma once

// The simulated Mac's desktop for tests that run a whole host: one 1920x1080
// display, and an editor application (process `editorPID`) frontmost with one
// window (number 7).

#include <cstdint>
#include <memory>

#include "platform/sim/SimDesktop.h"

namespace tavelo::test {

inline std::shared_ptr<platform::SimDesktop> makeEditorDesktop(std::shared_ptr<SerialQueue> mainQueue,
                                                               int32_t editorPID) {
    auto desktop = platform::SimDesktop::create(std::move(mainQueue));
    desktop->addDisplay({1, {0, 0, 1920, 1080}, platform::DesktopRect{0, 0, 1920, 1055}});
    desktop->addApplication({editorPID, "Editor", "com.example.editor", "/Applications/Editor.app"});
    desktop->setFrontmost(editorPID);
    platform::SimDesktop::Window window;
    window.number = 7;
    window.frame = platform::DesktopRect{300, 200, 800, 600};
    desktop->addWindow(editorPID, window);
    return desktop;
}

}  // namespace tavelo::test
