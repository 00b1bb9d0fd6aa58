/*
 * Fills a HostInputEnvironment and hands it to a HostInputServiceFactory that wraps `others`. The
 * settings, input sources and clipboard folder are the same on every machine; the poster,
 * pasteboard, frontmost application and display bounds come as a set, either from the X11 display
 * or from the simulation. X11 is used when its event poster opens and the main display's rectangle
 * is found. The choice is made once, at the call, and logged.
 */
#include "app/InputWiring.h"

#include <cstdlib>
#include <string>

#include "base/runtime/RandomSource.h"
#include "host/input/HostInputServices.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/linux/X11FrontmostApplication.h"
#include "platform/linux/X11SelectionPasteboard.h"
#include "platform/linux/X11Permissions.h"
#include "platform/linux/X11ScreenCapture.h"
#include "platform/linux/XTestEventPoster.h"
#include "platform/sim/SimClipboard.h"
#include "platform/sim/SimEventPoster.h"
#include "platform/sim/SimInputSources.h"

namespace tavelo::app {

namespace {

// A display's rectangle of the X screen, as the X11 capture offers it.
std::optional<PointerInjector::Rect> x11DisplayBounds(const std::string& displayName, uint32_t displayID) {
    // The callback writes to this local by reference and the value is returned right after the
    // call, so this relies on getShareableContent running its callback before it returns. No
    // content, or no display with that ID, leaves it empty.
    std::optional<PointerInjector::Rect> bounds;
    platform::X11ScreenCapture::create(displayName)->getShareableContent(
        [&](std::optional<platform::ShareableContent> content, std::exception_ptr) {
            if (!content) return;
            for (const auto& display : content->displays) {
                if (display.displayID != displayID) continue;
                bounds = PointerInjector::Rect{display.frame.x, display.frame.y, display.frame.width,
                                               display.frame.height};
            }
        });
    return bounds;
}

// A new UUID (version 4) in the Mac's upper-case form.
std::string newUUID() {
    uint8_t bytes[16];
    OpenSslRandomSource().fill(bytes);
    // The upper half of byte 6 becomes the version: 0xAB turns into 0x4B.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become 10, the standard variant: 0xFF turns into 0xBF. The other
    // six bits stay random.
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, giving groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0xF];
    }
    return out;
}

}  // namespace

std::shared_ptr<HostServiceFactory> withInputInjection(std::shared_ptr<HostServiceFactory> others,
                                                       std::shared_ptr<Scheduler> scheduler,
                                                       std::shared_ptr<HostDiagnosticLog> log,
                                                       const platform::XdgSettings& settings,
                                                       std::optional<std::filesystem::path> runtimeFolder,
                                                       std::shared_ptr<platform::Clipboard>* pasteboard) {
    HostInputEnvironment env;
    // From here on use env.scheduler: the parameter is empty after the move. `log` is copied, as
    // it is needed again below.
    env.scheduler = std::move(scheduler);
    env.log = log;
    // Read once: a change of the list takes effect when the host starts again.
    if (const auto apps = settings.stringArray(KeyboardInjector::pasteFallbackAppsKey)) {
        env.pasteFallbackApps = {apps->begin(), apps->end()};
    }
    env.inputSources = std::make_shared<platform::SimInputSources>();
    // Without a base folder clipboardFiles keeps its default and no store is made. The store gets
    // newUUID as a function, so it can ask for a fresh name whenever it needs one.
    if (const auto base = ClipboardFileStore::defaultBaseFromEnvironment()) {
        env.clipboardFiles = std::make_shared<ClipboardFileStore>(*base, newUUID);
    }

    const char* display = std::getenv("DISPLAY");
    const std::string displayName = display ? display : "";
    std::shared_ptr<platform::XTestEventPoster> x11;
    std::optional<PointerInjector::Rect> screen;
    std::optional<uint32_t> mainDisplayID;
    // Each step may fail alone: the poster may not open, the display may report no main ID, or
    // that ID may have no rectangle. One missing result is enough to take the simulated branch.
    if (!displayName.empty()) {
        x11 = platform::XTestEventPoster::open(displayName, log, env.scheduler->makeQueue("tavelo.input.x11-keymap"),
                                               std::move(runtimeFolder));
        mainDisplayID = platform::X11ScreenCapture::mainDisplayID(displayName);
        if (mainDisplayID) screen = x11DisplayBounds(displayName, *mainDisplayID);
    }
    // `screen` is set only after mainDisplayID was found, so the dereference of the ID below needs
    // no test of its own.
    if (x11 && screen) {
        env.poster = x11;
        env.mainDisplayID = *mainDisplayID;
        env.mainDisplayBounds = *screen;
        // Looks the rectangle up again at each call, so a display that was moved or resized gives
        // its current bounds. The name is captured by value because the closure outlives this
        // function.
        env.displayBounds = [displayName](uint32_t displayID) { return x11DisplayBounds(displayName, displayID); };
        env.pasteboard = platform::X11SelectionPasteboard::open(displayName, std::make_shared<platform::SpawnProcessRunner>(),
                                                         {}, log);
        env.frontmost = platform::X11FrontmostApplication::open(displayName);
        // A display that opens without XTEST still takes this branch. It does not fall back to the
        // simulation; the log line is what tells the two cases apart.
        log->record("lifecycle", "input: X11 display " + displayName + " through XTEST" +
                                     (x11->isAvailable() ? "" : " (the display has no XTEST: input is dropped)"));
    } else {
        // The simulated Mac's one 1920 x 1080 display. Its event tap keeps only a
        // short tail of what the deck posted: a long session must cost no memory.
        constexpr size_t keptEvents = 256;
        env.poster = std::make_shared<platform::SimEventPoster>(keptEvents);
        env.pasteboard = std::make_shared<platform::SimClipboard>();
        env.frontmost = std::make_shared<platform::SimFrontmostApplication>();
        env.mainDisplayID = 1;
        env.mainDisplayBounds = {0, 0, 1920, 1080};
        // Answers for the one display ID set above; another ID has no bounds, as an unknown
        // display has none under X11.
        env.displayBounds = [](uint32_t displayID) -> std::optional<PointerInjector::Rect> {
            if (displayID != 1) return std::nullopt;
            return PointerInjector::Rect{0, 0, 1920, 1080};
        };
        log->record("lifecycle", displayName.empty() ? "input: simulated event tap (no X display)"
                                                     : "input: simulated event tap (X display " + displayName +
                                                           " does not open)");
    }
    // Must come before `env` is moved. The caller gets the same object the input services use, not
    // a second pasteboard.
    if (pasteboard) *pasteboard = env.pasteboard;
    return std::make_shared<HostInputServiceFactory>(std::move(env), std::move(others));
}

std::shared_ptr<platform::Permissions> desktopPermissions() { return std::make_shared<platform::X11Permissions>(); }

}  // namespace tavelo::app
