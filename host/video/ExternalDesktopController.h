#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/runtime/Scheduler.h"
#include "base/runtime/WorkItemSlot.h"
#include "host/video/VirtualDisplayController.h"
#include "platform/DisplayConfiguration.h"

namespace tavelo {

// Makes the desktop itself 16:9 for a deck that shows the Mac on a television:
// the source display switches to a 1920 x 1080 mode when it has one, else a
// 3840 x 2160 virtual display named "Tavelo TV 1080p" is made and the source
// mirrors it. `stop` puts everything back. Changes are made for the host alone
// where the system allows it (on X11 they are not: the explicit restore at stop
// and at quit is the only undo). Main thread.
class ExternalDesktopController : public std::enable_shared_from_this<ExternalDesktopController> {
public:
    static constexpr double checkInterval = 0.1;
    static constexpr int lastCheck = 30;
    static constexpr const char* virtualDisplayName = "Tavelo TV 1080p";
    static constexpr int virtualPixelWidth = 3840;
    static constexpr int virtualPixelHeight = 2160;

    class Failure : public std::runtime_error {
    public:
        enum class Kind { configuration, displayUnavailable, existingMirrorGroup, widescreenUnavailable };
        Failure(Kind kind, int code = 0);
        Kind kind() const { return kind_; }
        int code() const { return code_; }

    private:
        Kind kind_;
        int code_;
    };

    // The display to capture, or the failure's text: the table's texts for
    // desktop failures, the case name for virtual display failures.
    struct Outcome {
        std::optional<uint32_t> display;
        std::string error;
        bool operator==(const Outcome&) const = default;
    };
    using Completion = std::function<void(const Outcome&)>;

    struct Session {
        uint32_t source = 0;
        platform::DesktopRect bounds;
        std::optional<platform::DisplayMode> originalMode;
        uint32_t output = 0;
        std::optional<platform::DisplayMode> selectedMode;
        bool mirrorApplied = false;
        bool ready = false;
    };

    ExternalDesktopController(std::shared_ptr<SerialQueue> mainQueue,
                              std::shared_ptr<platform::DisplayConfiguration> displays,
                              std::shared_ptr<platform::VirtualDisplayRuntime> runtime);
    ExternalDesktopController(const ExternalDesktopController&) = delete;
    ExternalDesktopController& operator=(const ExternalDesktopController&) = delete;

    // Makes the desktop 16:9; a start while one runs gets no answer.
    void start(uint32_t source, Completion completion);
    // Puts the desktop back; the source when it is still online.
    std::optional<uint32_t> stop();

    const std::optional<Session>& session() const { return session_; }
    uint64_t generation() const { return generation_; }
    VirtualDisplayController& virtualDisplay() { return virtual_; }

    static bool isSixteenByNine(const platform::DesktopRect& bounds);

private:
    bool online(uint32_t display);
    void fail(const Completion& completion, const std::string& text);
    void waitUntilReady(uint64_t ticket, int attempt, Completion completion);
    void check(uint64_t ticket, int attempt, Completion completion);

    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<platform::DisplayConfiguration> displays_;
    VirtualDisplayController virtual_;
    std::optional<Session> session_;
    WorkItemSlot pending_;
    uint64_t generation_ = 0;
};

}  // namespace tavelo
