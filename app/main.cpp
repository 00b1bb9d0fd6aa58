// tavelo-host: builds the session controller over this machine's ports, starts
// it and runs until SIGINT or SIGTERM, then quits in the host's order.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "app/UnavailableServices.h"
#include "core/runtime/RandomSource.h"
#include "core/runtime/ThreadScheduler.h"
#include "host/session/HostController.h"
#include "host/session/HostStateLines.h"
#include "host/session/HostTermination.h"
#include "host/video/HostVideoPipeline.h"
#include "host/video/X265CompressionSession.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/X11ScreenCapture.h"
#include "platform/linux/XdgDataFolder.h"
#include "platform/linux/XdgSettings.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimScreenCapture.h"
#include "platform/sim/SimWorkspaceEvents.h"

namespace {

constexpr const char* usage =
    "usage: tavelo-host [--headless] [--help]\n"
    "\n"
    "Runs the Tavelo host until interrupted (Ctrl-C or SIGTERM), then quits in order.\n"
    "\n"
    "  --headless  print each change of the host's state on one line (the only\n"
    "              output for now); the pairing PIN and the connection code are\n"
    "              never printed\n"
    "  --help      print this text and exit\n"
    "\n"
    "Files: the diagnostic log in $XDG_DATA_HOME/TaveloHost (host.log, host.log.1),\n"
    "the identity and paired decks in $XDG_DATA_HOME/Tavelo/Identity, the\n"
    "preferences in $XDG_CONFIG_HOME/tavelo/settings.json.\n";

// Prints state-change lines from the controller's snapshots. A change
// announcement queues one rendering on the main queue, which runs after the
// new value is stored.
class HeadlessPrinter : public std::enable_shared_from_this<HeadlessPrinter> {
public:
    HeadlessPrinter(std::shared_ptr<tavelo::HostController> controller, std::shared_ptr<tavelo::SerialQueue> main)
        : controller_(controller), main_(std::move(main)) {}

    void attach() {
        auto controller = controller_.lock();
        render();
        std::weak_ptr<HeadlessPrinter> weak = weak_from_this();
        subscription_ = controller->objectWillChange().connect([weak] {
            auto self = weak.lock();
            if (!self || self->renderQueued_) return;
            self->renderQueued_ = true;
            self->main_->async([weak] {
                if (auto printer = weak.lock()) {
                    printer->renderQueued_ = false;
                    printer->render();
                }
            });
        });
    }

private:
    void render() {
        auto controller = controller_.lock();
        if (!controller) return;
        auto now = controller->snapshot();
        for (const auto& line : tavelo::hostStateLines(last_.get(), *now)) std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        last_ = std::move(now);
    }

    std::weak_ptr<tavelo::HostController> controller_;
    std::shared_ptr<tavelo::SerialQueue> main_;
    std::shared_ptr<const tavelo::HostPublishedState> last_;
    tavelo::ChangeSignal::Subscription subscription_;
    bool renderQueued_ = false;
};

// The screen to stream: the X11 display when $DISPLAY names one that can be
// captured, else the simulated Mac's moving picture. The stream takes the
// first display's size.
struct ChosenScreen {
    std::shared_ptr<tavelo::platform::ScreenCapture> capture;
    tavelo::StreamSize size;
    uint32_t displayID = 1;
    std::string description;
};

ChosenScreen chooseScreen(const std::shared_ptr<tavelo::Scheduler>& scheduler,
                          const std::shared_ptr<tavelo::platform::DiagnosticSink>& log) {
    ChosenScreen chosen;
    const char* display = std::getenv("DISPLAY");
    if (display && *display) {
        auto x11 = tavelo::platform::X11ScreenCapture::create("", log);
        if (x11->canCapture()) {
            chosen.capture = x11;
            chosen.description = std::string("screen from X11 display ") + display;
        } else {
            chosen.description = std::string("X11 display ") + display + " cannot be captured; simulated screen";
        }
    } else {
        chosen.description = "simulated screen (no $DISPLAY)";
    }
    if (!chosen.capture) chosen.capture = tavelo::platform::SimScreenCapture::create(scheduler);

    auto content = std::make_shared<std::promise<std::optional<tavelo::platform::ShareableContent>>>();
    auto answer = content->get_future();
    chosen.capture->getShareableContent(
        [content](std::optional<tavelo::platform::ShareableContent> result, std::exception_ptr) {
            content->set_value(std::move(result));
        });
    if (auto result = answer.get(); result && !result->displays.empty()) {
        const auto& first = result->displays.front();
        chosen.displayID = first.displayID;
        // Even sizes: the encoder works on 4:2:0 pictures.
        chosen.size = {static_cast<int>(first.frame.width) / 2 * 2, static_cast<int>(first.frame.height) / 2 * 2};
    }
    return chosen;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg != "--headless") {
            std::fprintf(stderr, "tavelo-host: unknown option %s\n%s", arg.c_str(), usage);
            return 2;
        }
    }

    // The signals are taken by sigwait below; every thread made from here on
    // inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    using namespace tavelo;
    auto scheduler = ThreadScheduler::create(2);
    auto dataFolder = std::make_shared<platform::XdgDataFolder>();
    auto log = HostDiagnosticLog::create(*dataFolder, *scheduler);

    HostEnvironment env;
    env.scheduler = scheduler;
    env.random = std::make_shared<OpenSslRandomSource>();
    env.dataFolder = dataFolder;
    env.settings = std::make_shared<platform::XdgSettings>(platform::XdgSettings::defaultFile(), log);
    env.systemInfo = std::make_shared<platform::LinuxSystemInfo>();
    env.permissions = std::make_shared<platform::SimPermissions>();
    env.workspace = platform::SimWorkspaceEvents::create();
    env.diagnosticLog = log;
    const ChosenScreen screen = chooseScreen(scheduler, log);
    env.services = std::make_shared<app::UnavailableServiceFactory>([&]() -> std::shared_ptr<StreamingServices> {
        VideoPipelineEnvironment video;
        video.scheduler = scheduler;
        video.screenCapture = screen.capture;
        video.compressionSessions = std::make_shared<X265SessionFactory>();
        video.permissions = env.permissions;
        video.diagnostics = log;
        video.systemLog = [](const std::string& line) { std::fprintf(stderr, "tavelo-host: %s\n", line.c_str()); };
        auto pipeline = HostVideoPipeline::create(std::move(video));
        pipeline->setWantedCapture(screen.size, ScreenCapturer::CaptureTarget::display(screen.displayID));
        return pipeline;
    });
    env.systemLog = [](const std::string& line) { std::fprintf(stderr, "tavelo-host: %s\n", line.c_str()); };
    log->record("lifecycle", "ports: settings, data folder and system info from Linux; permissions granted and "
                             "workspace events simulated; " + screen.description + " " +
                             std::to_string(screen.size.width) + "x" + std::to_string(screen.size.height));

    auto main = scheduler->mainQueue();
    std::shared_ptr<HostController> controller;
    std::shared_ptr<HeadlessPrinter> printer;
    main->sync([&] {
        controller = HostController::create(env);
        printer = std::make_shared<HeadlessPrinter>(controller, main);
        printer->attach();
    });
    main->async([weak = std::weak_ptr<HostController>(controller)] {
        if (auto c = weak.lock()) c->start();
    });

    int received = 0;
    sigwait(&stopSignals, &received);
    std::fprintf(stderr, "tavelo-host: %s received, quitting\n", received == SIGINT ? "SIGINT" : "SIGTERM");

    main->sync([&] {
        runHostTerminationSteps(*controller);
        printer.reset();
        controller.reset();  // the controller's teardown
    });
    log->drain();
    scheduler->shutdown();
    return 0;
}
