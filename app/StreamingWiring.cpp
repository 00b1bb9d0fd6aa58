/*
 * Picks the screen to stream and wires it into the host's services. chooseStreamedScreen settles
 * on a real X11 display or the simulated one, and the StreamedScreen it returns is what the
 * permission, streaming and menu functions take. withScreenStreaming fills a
 * VideoPipelineEnvironment from it and wraps another factory, which goes on making the input,
 * audio, focus and microphone services. Streaming and input meet in one shared cell, which the
 * pipeline's pointer callbacks read at the moment they run.
 */
#include "app/StreamingWiring.h"

#include <cstdlib>
#include <future>
#include <optional>

#include "host/video/HostVideoPipeline.h"
#include "host/video/X265CompressionSession.h"
#include "platform/linux/AbsentControlCenterOpener.h"
#include "platform/linux/X11Bell.h"
#include "platform/linux/X11CursorSource.h"
#include "platform/linux/X11Desktop.h"
#include "platform/linux/X11DisplayConfig.h"
#include "platform/linux/X11DisplayConfiguration.h"
#include "platform/linux/X11ScreenCapture.h"
#include "base/runtime/RandomSource.h"
#include "platform/sim/SimControlCenterOpener.h"
#include "platform/sim/SimCursorSource.h"
#include "platform/sim/SimDisplayConfig.h"
#include "platform/sim/SimScreenCapture.h"

namespace tavelo::app {

namespace {

// Forwards to the desktop's permissions, except that a simulated screen counts as granted. The ||
// stops early in that case, so the desktop is neither queried nor asked for screen capture;
// accessibility goes to the desktop either way.
class ScreenPermissions final : public platform::Permissions {
public:
    ScreenPermissions(std::shared_ptr<platform::Permissions> desktop, bool simulatedScreen)
        : desktop_(std::move(desktop)), simulatedScreen_(simulatedScreen) {}
    bool accessibilityTrusted() const override { return desktop_->accessibilityTrusted(); }
    bool screenCaptureAccess() const override { return simulatedScreen_ || desktop_->screenCaptureAccess(); }
    bool requestAccessibility() override { return desktop_->requestAccessibility(); }
    bool requestScreenCaptureAccess() override {
        return simulatedScreen_ || desktop_->requestScreenCaptureAccess();
    }

private:
    std::shared_ptr<platform::Permissions> desktop_;
    bool simulatedScreen_;
};

class StreamingServiceFactory final : public HostServiceFactory {
public:
    StreamingServiceFactory(std::shared_ptr<HostServiceFactory> others, VideoPipelineEnvironment video,
                            StreamedScreen screen)
        : others_(std::move(others)), video_(std::move(video)), screen_(std::move(screen)) {}

    // Puts the new input service into the shared cell, weakly, so the cell does not keep it alive.
    // A second call replaces the entry, and callbacks already handed out then reach the newer
    // service.
    std::shared_ptr<InputServices> makeInputServices() override {
        auto input = others_->makeInputServices();
        *input_ = input;
        return input;
    }
    // The callbacks have to be in video_ before create() receives it. They hold the cell weakly
    // and look into it on each call, so makeInputServices may run before or after this method.
    // Once the factory or the input service is gone, they do nothing.
    std::shared_ptr<StreamingServices> makeStreamingServices() override {
        // The pointer follows the captured display and maps the deck's
        // positions over what the stream shows; cursor positions echo the
        // last pointer record the input side applied.
        std::weak_ptr<std::weak_ptr<InputServices>> holder = input_;
        video_.pointerFollowsCapture = [holder](uint32_t displayID, std::optional<platform::CaptureRect> mapping) {
            if (auto h = holder.lock()) {
                if (auto input = h->lock()) input->pointerFollowsCapture(displayID, mapping);
            }
        };
        video_.movePointer = [holder](double x, double y) {
            if (auto h = holder.lock()) {
                if (auto input = h->lock()) input->movePointer(x, y);
            }
        };
        video_.lastAppliedPointerSeq = [holder]() -> uint32_t {
            auto h = holder.lock();
            auto input = h ? h->lock() : nullptr;
            // With no live input service the answer is 0, as there is no applied record to report.
            return input ? input->lastAppliedPointerSeq() : 0;
        };
        auto pipeline = HostVideoPipeline::create(video_);
        pipeline->setWantedCapture({screen_.width, screen_.height},
                                   ScreenCapturer::CaptureTarget::display(screen_.displayID));
        return pipeline;
    }
    std::shared_ptr<AudioServices> makeAudioServices() override { return others_->makeAudioServices(); }
    std::shared_ptr<FocusServices> makeFocusServices() override { return others_->makeFocusServices(); }
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) override {
        return others_->makeMicrophoneService(keyboard);
    }

private:
    std::shared_ptr<HostServiceFactory> others_;
    VideoPipelineEnvironment video_;
    StreamedScreen screen_;
    // The outer shared_ptr gives the callbacks something to watch that ends with the factory; the
    // inner weak_ptr tracks the service without owning it. Write through the cell and never
    // replace it, or callbacks made earlier would lose sight of the input service.
    std::shared_ptr<std::weak_ptr<InputServices>> input_ = std::make_shared<std::weak_ptr<InputServices>>();
};

}  // namespace

StreamedScreen chooseStreamedScreen(const std::shared_ptr<Scheduler>& scheduler,
                                    const std::shared_ptr<HostDiagnosticLog>& log) {
    StreamedScreen chosen;
    const char* display = std::getenv("DISPLAY");
    // A DISPLAY that is set but empty counts as no display.
    if (display && *display) {
        auto x11 = platform::X11ScreenCapture::create("", log);
        if (x11->canCapture()) {
            // The X11 parts are filled in only after canCapture() succeeds, so a display that
            // cannot be captured leaves none of them behind and `simulated` stays true.
            chosen.capture = x11;
            chosen.displayConfig = platform::X11DisplayConfig::open("");
            chosen.displays = platform::X11Desktop::open("");
            chosen.displayConfiguration = platform::X11DisplayConfiguration::open("");
            chosen.cursorSource = platform::X11CursorSource::open("");
            chosen.simulated = false;
            chosen.description = std::string("X11 display ") + display;
        } else {
            chosen.description = std::string("simulated screen (X11 display ") + display + " cannot be captured)";
        }
    } else {
        chosen.description = "simulated screen (no X display)";
    }
    if (!chosen.capture) chosen.capture = platform::SimScreenCapture::create(scheduler);

    // Turns the callback into a blocking wait. The lambda shares ownership of the promise, so it
    // stays valid until the callback has run. The wait has no timeout: the callback must run once,
    // and must not need this thread to return first.
    auto content = std::make_shared<std::promise<std::optional<platform::ShareableContent>>>();
    auto answer = content->get_future();
    chosen.capture->getShareableContent([content](std::optional<platform::ShareableContent> result,
                                                  std::exception_ptr) { content->set_value(std::move(result)); });
    // No answer, or one without displays, keeps StreamedScreen's defaults: display 1 at 1920x1080.
    if (auto result = answer.get(); result && !result->displays.empty()) {
        // The main display (on X11 the primary monitor, else the first).
        const platform::ShareableDisplay* main = &result->displays.front();
        // When the main display's ID matches no captured display, the first one stays chosen.
        if (chosen.displays) {
            const uint32_t mainID = chosen.displays->mainDisplayID();
            for (const auto& d : result->displays) {
                if (d.displayID == mainID) main = &d;
            }
        }
        chosen.displayID = main->displayID;
        // Integer division drops an odd pixel: 1367 / 2 * 2 gives 1366, while 768 stays 768.
        chosen.width = static_cast<int>(main->frame.width) / 2 * 2;
        chosen.height = static_cast<int>(main->frame.height) / 2 * 2;
    }
    // Comes after the size is settled, so that the simulated mode equals the size that is
    // streamed.
    if (!chosen.displayConfig) {
        auto simulated = std::make_shared<platform::SimDisplayConfig>();
        simulated->setDisplay(chosen.displayID, chosen.width, chosen.height);
        chosen.displayConfig = std::move(simulated);
    }
    return chosen;
}

std::shared_ptr<platform::Permissions> permissionsForScreen(std::shared_ptr<platform::Permissions> desktop,
                                                            const StreamedScreen& screen) {
    return std::make_shared<ScreenPermissions>(std::move(desktop), screen.simulated);
}

std::shared_ptr<HostServiceFactory> withScreenStreaming(std::shared_ptr<HostServiceFactory> others,
                                                        std::shared_ptr<Scheduler> scheduler,
                                                        std::shared_ptr<HostDiagnosticLog> log,
                                                        std::shared_ptr<platform::Permissions> permissions,
                                                        StreamedScreen screen,
                                                        std::function<void(const std::string&)> systemLog) {
    // `screen` is read from here on and moved only in the return statement. Its shared pointers
    // are copied into `video`, so both the environment and the factory hold them.
    log->record("lifecycle", "screen: " + screen.description + " " + std::to_string(screen.width) + "x" +
                                 std::to_string(screen.height) + " through x265");
    VideoPipelineEnvironment video;
    video.scheduler = std::move(scheduler);
    video.screenCapture = screen.capture;
    video.compressionSessions = std::make_shared<X265SessionFactory>();
    video.permissions = std::move(permissions);
    video.diagnostics = log;
    video.systemLog = std::move(systemLog);
    video.displayConfig = screen.displayConfig;
    video.displays = screen.displays;
    video.displayConfiguration = screen.displayConfiguration;
    // Decided by the pointer and not by `simulated`, so the pipeline gets a cursor source in
    // either case.
    video.cursorSource = screen.cursorSource ? screen.cursorSource : std::make_shared<platform::SimCursorSource>();
    // A new random seed is drawn for each factory.
    video.cursorHashSeed = OpenSslRandomSource().nextU64();
    // Control Center exists on the simulated Mac only.
    if (screen.simulated) {
        video.controlCenter = std::make_shared<platform::SimControlCenterOpener>();
    } else {
        video.controlCenter = std::make_shared<platform::AbsentControlCenterOpener>();
    }
    return std::make_shared<StreamingServiceFactory>(std::move(others), std::move(video), std::move(screen));
}

// Starts from the streamed size and prefers the display's own bounds when both sides are positive.
// The two can differ by the rounding: a display 1367 wide is listed as 1367 though 1366 is
// streamed.
host::MenuDisplay menuDisplayOf(const StreamedScreen& screen) {
    host::MenuDisplay display;
    display.displayID = screen.displayID;
    display.width = screen.width;
    display.height = screen.height;
    if (screen.displays) {
        display.name = screen.displays->displayName(screen.displayID);
        const auto bounds = screen.displays->bounds(screen.displayID);
        if (bounds.width > 0 && bounds.height > 0) {
            display.width = static_cast<int>(bounds.width);
            display.height = static_cast<int>(bounds.height);
        }
    }
    return display;
}

std::shared_ptr<host::DisplayScaleMenuController> displayScaleMenuFor(const StreamedScreen& screen, bool usesChinese) {
    // Null for the simulated screen, which never gets a displayConfiguration, so callers must
    // check the result.
    if (!screen.displayConfiguration) return nullptr;
    auto switcher = std::make_shared<DisplayScaleSwitcher>(nullptr, screen.displayConfiguration);
    return std::make_shared<host::DisplayScaleMenuController>(std::move(switcher), platform::X11Bell::open(""),
                                                              usesChinese);
}

}  // namespace tavelo::app
