// tavelo-host: builds the session controller over this machine's ports, starts
// it and runs until SIGINT or SIGTERM, then quits in the host's order.
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/FocusWiring.h"
#include "app/AudioWiring.h"
#include "app/MicrophoneWiring.h"
#include "app/InputWiring.h"
#include "app/MicDriverWiring.h"
#include "app/StreamingWiring.h"
#include "app/TerminalPanel.h"
#include "app/UnavailableServices.h"
#include "app/WindowViewerHost.h"
#include "app/WindowViewerTerminal.h"
#include "base/runtime/RandomSource.h"
#include "base/runtime/ThreadScheduler.h"
#include "host/session/HostController.h"
#include "host/session/HostLanNetwork.h"
#include "host/session/HostStateLines.h"
#include "host/recovery/FileVaultProbe.h"
#include "host/shell/HostAppDelegate.h"
#include "host/shell/HostControllerShell.h"
#include "host/shell/HostShell.h"
#include "host/shell/HostSingleInstance.h"
#include "host/shell/HostText.h"
#include "host/shell/HostControllerMenuSession.h"
#include "host/shell/LoginItem.h"
#include "host/shell/SoftwareUpdate.h"
#include "host/shell/StatusMenuScreen.h"
#include "host/shell/StatusMenuShellAdapters.h"
#include "platform/BuildInfo.h"
#include "platform/MemoryRelease.h"
#include "platform/linux/XdgAutostartLoginItem.h"
#include "platform/linux/UserPrivateGroup.h"
#include "platform/linux/XdgBaseFolders.h"
#include "platform/linux/XdgSystemSettings.h"
#include "platform/sim/SimCodeSigning.h"
#include "platform/sim/SimPrivilegedScriptRunner.h"
#include "platform/sim/SimUpdater.h"
#include "platform/linux/CommandClipboard.h"
#include "platform/linux/ProcProcessInspector.h"
#include "platform/linux/SpawnProcessRunner.h"
#include "platform/linux/UnixSocketShowWindowChannel.h"
#include "host/session/HostTermination.h"
#include "platform/linux/AvahiBonjourAdvertiser.h"
#include "platform/linux/LinuxSystemInfo.h"
#include "platform/linux/LogindPower.h"
#include "platform/linux/LogindWorkspaceSource.h"
#include "platform/linux/X11ScreenChangeSource.h"
#include "platform/linux/NetlinkPathMonitor.h"
#include "platform/linux/XdgDataFolder.h"
#include "platform/linux/XdgSettings.h"
#include "platform/sim/SimWorkspaceEvents.h"

namespace {

constexpr const char* usage =
    "usage: tavelo-host [--headless] [--login-item] [--help]\n"
    "\n"
    "Runs the Tavelo host until it is told to quit (q in the panel, Ctrl-C or\n"
    "SIGTERM), then quits in order. One host runs per user: a second launch on a\n"
    "terminal shows the running host's window there when that host has no\n"
    "terminal of its own (a host started at login); h closes that view and the\n"
    "host keeps running. Otherwise a second launch asks the running host to show\n"
    "its window and exits.\n"
    "\n"
    "On a terminal the host draws its main window: the pairing PIN, the connection\n"
    "code and the paired devices, with keys for every button; m opens the menu of\n"
    "the menu-bar item (sleep and lock, start at login, updates, feedback, quit).\n"
    "  --headless  print each change of the host's state on one line instead (also\n"
    "              when the output is not a terminal); the pairing PIN and the\n"
    "              connection code are never printed\n"
    "  --login-item  the launch at login (the autostart entry passes it): the\n"
    "              window starts hidden to its status line\n"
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

// Test seam: with TAVELO_HOST_TEST_DIR set to a folder, the quit-time calls of
// the subsystems are appended to <folder>/calls.txt and copied texts go to
// <folder>/clipboard.txt instead of the desktop clipboard. Used by the
// process tests only.
class FileClipboard final : public tavelo::platform::Clipboard {
public:
    explicit FileClipboard(std::string path) : path_(std::move(path)) {}
    bool replaceWithText(const std::string& text) override {
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << text;
        return static_cast<bool>(out);
    }

private:
    std::string path_;
};

class ClipboardPasteboard final : public tavelo::host::TextPasteboard {
public:
    explicit ClipboardPasteboard(std::shared_ptr<tavelo::platform::Clipboard> clipboard)
        : clipboard_(std::move(clipboard)) {}
    bool replaceWithText(const std::string& text) override { return clipboard_->replaceWithText(text); }

private:
    std::shared_ptr<tavelo::platform::Clipboard> clipboard_;
};

// The restart-recovery sheet's button for remote login: the settings page of
// this system, which on Linux does not exist (the settings say so).
class SharingSettingsPane final : public tavelo::host::SharingSettingsOpener {
public:
    explicit SharingSettingsPane(std::shared_ptr<tavelo::platform::SystemSettings> settings)
        : settings_(std::move(settings)) {}
    void openSharingSettings() override { settings_->openPane(tavelo::platform::SystemSettingsPane::sharing); }

private:
    std::shared_ptr<tavelo::platform::SystemSettings> settings_;
};

}  // namespace

int main(int argc, char** argv) {
    bool headless = false;
    bool launchedAtLogin = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(usage, stdout);
            return 0;
        }
        if (arg == tavelo::platform::loginLaunchFlag) {
            launchedAtLogin = true;
            continue;
        }
        if (arg != "--headless") {
            std::fprintf(stderr, "tavelo-host: unknown option %s\n%s", arg.c_str(), usage);
            return 2;
        }
        headless = true;
    }
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) headless = true;
    tavelo::platform::useHostAllocatorSettings();
    const char* testDir = std::getenv("TAVELO_HOST_TEST_DIR");
    std::shared_ptr<std::mutex> traceLock = std::make_shared<std::mutex>();
    tavelo::app::UnavailableServiceFactory::Trace trace;
    if (testDir && *testDir) {
        const std::string callsFile = std::string(testDir) + "/calls.txt";
        trace = [callsFile, traceLock](const std::string& call) {
            std::lock_guard guard(*traceLock);
            std::ofstream(callsFile, std::ios::app) << call << "\n";
        };
    }

    // The signals are taken by sigwait below; every thread made from here on
    // inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    using namespace tavelo;
    auto systemInfo = std::make_shared<platform::LinuxSystemInfo>();
    // One host per user, decided before anything is opened: a second copy
    // leaves the running host's log and files alone and says only why it quits.
    const auto home = platform::xdg::userHome();
    const char* xdgRuntimeDir = std::getenv("XDG_RUNTIME_DIR");
    const auto cacheHome = platform::xdg::cacheHome(platform::xdg::environmentValue("XDG_CACHE_HOME"), home);
    const auto stateHome = platform::xdg::stateHome(platform::xdg::environmentValue("XDG_STATE_HOME"), home);
    const std::optional<std::filesystem::path> homeFolder =
        home ? std::optional<std::filesystem::path>(*home) : std::nullopt;
    const auto runtimeFolder = host::HostSingleInstance::privateRuntimeFolder(
        xdgRuntimeDir, ::getuid(), cacheHome, stateHome, platform::userPrivateGroup(::getuid()), homeFolder);
    // Without a lock a second launch would be a second host: a launch that
    // can take none says what to fix and does not run.
    const bool speaksChinese = host::HostText::fromPreferredLanguages(systemInfo->preferredLanguages()).usesChinese;
    if (!runtimeFolder) {
        std::fputs(host::HostSingleInstance::noPrivateFolderText(speaksChinese, xdgRuntimeDir, cacheHome, stateHome,
                                                                 homeFolder)
                       .c_str(),
                   stderr);
        return 1;
    }
    host::HostSingleInstance instance(runtimeFolder, std::make_shared<platform::ProcProcessInspector>(),
                                      systemInfo->executablePath());
    auto showWindowChannel = std::make_shared<platform::UnixSocketShowWindowChannel>(*runtimeFolder);
    if (!instance.acquire()) {
        if (instance.lockUnavailable()) {
            std::fputs(host::HostSingleInstance::unusableLockFileText(speaksChinese, *instance.lockPath()).c_str(),
                       stderr);
            return 1;
        }
        // The running copy shows its window; this one quits without its quit steps.
        // On a terminal the window is shown here, drawn from the running copy.
        const bool viewsHere = !headless;
        const bool delivered = !viewsHere && showWindowChannel->postShowWindow();
        if (!viewsHere) {
            std::fprintf(stderr, "tavelo-host: another copy is running; %s\n",
                         delivered ? "asked it to show its window" : "it could not be reached");
        }
        return viewsHere ? app::showRunningHostWindow(*showWindowChannel) : 0;
    }

    auto scheduler = ThreadScheduler::create(2);
    auto dataFolder = std::make_shared<platform::XdgDataFolder>();
    auto log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    // Under the test seam every subsystem is the tracing stand-in, so the quit
    // order can be read back; otherwise input is injected for real, the
    // screen is streamed and the app list is served.
    std::optional<app::StreamedScreen> screen;
    if (!trace) screen = app::chooseStreamedScreen(scheduler, log);
    auto permissions = screen ? app::permissionsForScreen(app::desktopPermissions(), *screen) : app::desktopPermissions();

    HostEnvironment env;
    env.scheduler = scheduler;
    env.random = std::make_shared<OpenSslRandomSource>();
    env.dataFolder = dataFolder;
    auto preferences = std::make_shared<platform::XdgSettings>(platform::XdgSettings::defaultFile(), log);
    env.settings = preferences;
    env.systemInfo = systemInfo;
    env.permissions = permissions;
    auto workspace = platform::SimWorkspaceEvents::create();
    env.workspace = workspace;
    // Sleep, wake and the session's switches come from logind; power claims go
    // to logind and the desktop's screensaver. Where a bus or service is
    // missing the host runs on without them (one diagnostic line each).
    env.power = platform::LogindPower::create({}, log);
    auto workspaceSource = std::make_unique<platform::LogindWorkspaceSource>(
        platform::LogindWorkspaceSource::Options{}, [workspace](platform::WorkspaceEvent event) { workspace->post(event); },
        log);
    // On X11 the screen configuration's changes come from RandR.
    std::unique_ptr<platform::X11ScreenChangeSource> screenChanges;
    if (const char* display = std::getenv("DISPLAY"); display && *display) {
        screenChanges = platform::X11ScreenChangeSource::open(
            "", [workspace](platform::WorkspaceEvent event) { workspace->post(event); });
    }
    env.diagnosticLog = log;
    env.systemLog = [headless](const std::string& line) {
        if (headless) std::fprintf(stderr, "tavelo-host: %s\n", line.c_str());
    };
    auto standIns = std::make_shared<app::UnavailableServiceFactory>(trace);
    // The user's sound server: the virtual speaker's sound goes to the deck.
    std::optional<app::SystemAudio> audio;
    // Closed at quit, once the controller is gone: a paste still waiting gives the user's content back.
    std::shared_ptr<platform::Clipboard> inputPasteboard;
    if (screen) {
        audio = app::openSystemAudio(log);
        standIns->useAudioDevices(audio->devices);
        env.services = app::withWindowFocus(
            app::withInputInjection(
                app::withSystemAudio(
                    app::withScreenStreaming(standIns, scheduler, log, permissions, *screen, env.systemLog),
                    scheduler, log, env.random, *audio, env.systemLog),
                scheduler, log, *preferences, runtimeFolder, &inputPasteboard),
            scheduler, log, false);
    } else {
        // Under the test seam window focus runs over the simulated Mac.
        env.services = app::withWindowFocus(standIns, scheduler, log, true);
    }
    // Linux has neither administrator scripts for driver installs nor code
    // signatures: the audio driver installer runs over the simulated Mac's, and
    // this build carries no driver bundle.
    {
        MicDriverInstaller::Layout layout;
        if (auto executable = systemInfo->executablePath()) layout.applicationBundle = executable->parent_path();
        auto installer = MicDriverInstaller::create(
            *scheduler,
            {std::make_shared<platform::SimPrivilegedScriptRunner>(), std::make_shared<platform::SimCodeSigning>(),
             [devices = audio ? audio->devices : nullptr](const std::string& uid) -> std::optional<uint32_t> {
                 return devices ? devices->deviceID(uid) : std::nullopt;
             }},
            std::move(layout), host::HostText::fromPreferredLanguages(systemInfo->preferredLanguages()).usesChinese);
        if (audio) {
            // The deck's microphone plays into the sound server's virtual
            // microphone; its service runs the driver installs itself.
            env.services = app::withMicrophone(
                env.services,
                {scheduler, audio->devices, "", preferences, permissions, std::move(installer), log, env.systemLog,
                 host::HostText::fromPreferredLanguages(systemInfo->preferredLanguages()).usesChinese});
        } else {
            env.services = app::withDriverInstaller(env.services, std::move(installer));
        }
    }
    // The LAN sockets run their I/O on a thread of their own; the advertiser
    // talks to an avahi-daemon when there is one and says so when there is not.
    boost::asio::io_context io;
    auto ioWork = boost::asio::make_work_guard(io);
    std::thread ioThread([&io] { io.run(); });
    auto stopLanIo = [&] {
        env.lanNetwork.reset();
        ioWork.reset();
        io.stop();
        ioThread.join();
    };
    // One netlink monitor follows both the connections' local addresses and the
    // machine's path, whose changes start a transport recovery.
    auto networkPaths = platform::NetlinkPathMonitor::create();
    if (!networkPaths) log->record("network", "no netlink socket: network path changes are not followed");
    env.networkPaths = networkPaths;
    env.lanNetwork = std::make_shared<AsioHostLanNetwork>(
        LanPlatform{io, networkPaths, platform::AvahiBonjourAdvertiser::create()});
    // The relay of the build's setting, or of TAVELO_RELAY_HOST when set; one
    // that cannot be reached is retried with the registration's backoff.
    env.relayNetwork = std::make_shared<ConfiguredHostRelayNetwork>();
    log->record("lifecycle", std::string("ports: settings, data folder and system info from Linux; power from "
                                         "logind and the screensaver; permissions from the X display; sleep, wake and session "
                                         "events ") +
                                 (workspaceSource->isListening() ? "from logind" : "simulated"));

    auto main = scheduler->mainQueue();
    std::shared_ptr<HostController> controller;
    main->sync([&] { controller = HostController::create(env); });

    main->async([weak = std::weak_ptr<HostController>(controller)] {
        if (auto c = weak.lock()) c->start();
    });

    std::atomic<bool> quitRequested{false};
    auto wakeSignals = [&] { ::kill(::getpid(), SIGTERM); };

    // The shell: window manager, the main window's content and its actions.
    auto windows = std::make_shared<app::TerminalWindowSystem>();
    std::shared_ptr<platform::Clipboard> clipboard;
    if (testDir && *testDir) {
        clipboard = std::make_shared<FileClipboard>(std::string(testDir) + "/clipboard.txt");
    } else {
        clipboard = std::make_shared<platform::CommandClipboard>(platform::CommandClipboard::environmentFromProcess());
    }
    auto pasteboard = std::make_shared<ClipboardPasteboard>(clipboard);
    const host::HostText text = host::HostText::fromPreferredLanguages(systemInfo->preferredLanguages());
    auto blockingTools = ThreadScheduler::create(1);
    std::shared_ptr<host::HostWindowManager> windowManager;
    std::shared_ptr<host::HostShell> shell;
    std::unique_ptr<host::HostAppDelegate> delegate;
    std::unique_ptr<platform::ShowWindowChannel::Listening> showWindowListening;
    std::shared_ptr<app::WindowViewerHost> viewers;
    std::shared_ptr<HeadlessPrinter> printer;
    // The menu-bar item: its menu, the login item and the updates (a Linux
    // host is updated by its package manager; the updater is simulated).
    std::shared_ptr<host::HostControllerMenuSession> menuSession;
    std::shared_ptr<host::HostStatusItemController> statusItem;
    std::shared_ptr<host::StatusMenuScreen> statusMenu;
    auto loginItem = std::make_shared<host::LoginItemController>(
        std::make_shared<platform::XdgAutostartLoginItem>(platform::XdgAutostartLoginItem::defaultEntry(),
                                                          systemInfo->executablePath().value_or(""), log),
        env.settings, log);
    // A settings page or link that cannot be opened says so under the panel too.
    auto systemSettings = std::make_shared<platform::XdgSystemSettings>(
        log, std::make_shared<platform::SpawnProcessRunner>(), blockingTools->makeQueue("tavelo.host.links"),
        [main, weakWindows = std::weak_ptr<app::TerminalWindowSystem>(windows)](const std::string& problem) {
            main->async([weakWindows, problem] {
                if (auto w = weakWindows.lock()) w->notice = problem;
            });
        });
    main->sync([&] {
        windowManager = host::HostWindowManager::create(main, windows);
        host::HostShell::Dependencies deps;
        deps.mainQueue = main;
        deps.controller = std::make_shared<host::HostControllerShell>(controller);
        deps.windowManager = windowManager;
        deps.pasteboard = pasteboard;
        deps.text = text;
        deps.startsController = true;
        // The footer's link: the same page as the menu's "Send Feedback…".
        deps.openFeedback = [systemSettings] {
            (void)systemSettings->openURL(host::HostStatusItemController::defaultFeedbackURL);
        };
        deps.terminate = [&quitRequested, wakeSignals] {
            quitRequested = true;
            wakeSignals();
        };
        deps.restartRecovery = [main, pasteboard, blockingTools, systemSettings, hostName = controller->hostName()](
                                   const std::string& hostID, std::function<void()> dismiss) {
            host::HostRestartRecoveryView::Dependencies r;
            r.mainQueue = main;
            r.pasteboard = pasteboard;
            r.sharingSettings = std::make_shared<SharingSettingsPane>(systemSettings);
            r.diskEncryption = std::make_shared<host::FileVaultStatusProbe>(
                blockingTools, std::make_shared<platform::SpawnProcessRunner>());
            r.dismiss = std::move(dismiss);
            if (const passwd* pw = ::getpwuid(::getuid())) r.facts.userName = pw->pw_name;
            r.facts.hostName = hostName;
            return host::HostRestartRecoveryView::create(std::move(r), hostID);
        };
        shell = host::HostShell::create(deps);
        delegate = std::make_unique<host::HostAppDelegate>(true, controller, windowManager);

        host::HostAppDelegate::LaunchSteps steps;
        steps.launchedAsLoginItem = launchedAtLogin;
        steps.setActivationPolicy = [windows](host::ActivationPolicy policy) { windows->setActivationPolicy(policy); };
        if (launchedAtLogin) log->record("lifecycle", "launched at login");
        auto presenter = std::make_shared<host::ShellMenuAlertPresenter>(shell);
        host::HostUpdateController::Options update;
        update.defaults = env.settings;
        update.build = platform::BuildInfo::current();
        update.makeUpdater = [](std::shared_ptr<platform::UpdaterUserDriver> driver,
                                std::weak_ptr<platform::UpdaterDelegate> updateDelegate) {
            return std::make_shared<platform::SimUpdater>(std::move(driver), std::move(updateDelegate));
        };
        update.standardInterface = std::make_shared<platform::SimStandardUpdateInterface>();
        update.presenter = presenter;
        update.usesChinese = text.usesChinese;
        update.standardOutput = [](const std::string& line) {
            std::printf("%s\n", line.c_str());
            std::fflush(stdout);
        };
        auto updates = host::HostUpdateController::create(std::move(update));
        host::HostStatusItemController::Options itemOptions;
        itemOptions.mainQueue = main;
        itemOptions.presenter = presenter;
        itemOptions.shell = std::make_shared<host::ShellStatusMenuShell>(shell, nullptr, deps.terminate);
        itemOptions.systemSettings = systemSettings;
        itemOptions.loginItem = loginItem;
        itemOptions.update = updates;
        itemOptions.usesChinese = text.usesChinese;
        if (audio) itemOptions.makeSoundMenu = app::soundMenuOver(audio->devices, main, scheduler->clock(), systemSettings);
        if (screen) {
            itemOptions.menuDisplay = [shown = *screen] { return app::menuDisplayOf(shown); };
            if (auto scale = app::displayScaleMenuFor(*screen, text.usesChinese)) {
                itemOptions.displayScaleItems = [scale](uint32_t display) {
                    return std::make_shared<const host::StatusMenu>(scale->populate(display));
                };
            }
        }
        statusItem = host::HostStatusItemController::create(std::move(itemOptions));
        menuSession = std::make_shared<host::HostControllerMenuSession>(controller);
        statusMenu = std::make_shared<host::StatusMenuScreen>(
            [weak = std::weak_ptr<host::HostStatusItemController>(statusItem)] {
                auto item = weak.lock();
                return item ? item->menuNeedsUpdate() : host::StatusMenu{};
            },
            [weak = std::weak_ptr<host::HostStatusItemController>(statusItem)](const host::StatusMenuItem& row) {
                if (auto item = weak.lock()) item->choose(row);
            });
        steps.applyLoginItemDefault = [&] { loginItem->applyDefaultOnFirstRun(); };
        steps.startUpdates = [updates] { updates->start(); };
        steps.installStatusItem = [&] {
            statusItem->install(menuSession);
            if (!showWindowChannel) return;
            // A second launch on a terminal shows the window there (a viewer); a
            // host on a terminal of its own brings its panel up instead.
            app::WindowViewerHost::Options viewerOptions;
            viewerOptions.mainQueue = main;
            viewerOptions.clock = scheduler->clock();
            viewerOptions.shell = shell;
            viewerOptions.windows = windows;
            viewerOptions.menu = statusMenu;
            viewerOptions.ownTerminal = !headless;
            viewerOptions.log = [log](const std::string& line) { log->record("lifecycle", line); };
            if (headless) {
                viewerOptions.announce = [](const std::string& line) {
                    std::printf("%s\n", line.c_str());
                    std::fflush(stdout);
                };
            }
            viewers = app::WindowViewerHost::create(std::move(viewerOptions));
            showWindowListening = showWindowChannel->listen(
                main,
                [weak = std::weak_ptr<host::HostShell>(shell), headless] {
                    if (headless) {
                        std::printf("main window: shown on request\n");
                        std::fflush(stdout);
                    }
                    if (auto s = weak.lock()) s->perform(host::shell_action::ShowWindow{});
                },
                [weak = std::weak_ptr<app::WindowViewerHost>(viewers)](
                    std::unique_ptr<platform::ShowWindowChannel::ViewerLink> link) {
                    if (auto v = weak.lock()) v->accept(std::move(link));
                });
        };
        delegate->applicationDidFinishLaunching(steps);
        // The window content comes up once launching has finished: its window
        // registers (a login launch hides it there, the flag being set by now)
        // and its appearance starts the controller. A headless host's window is
        // drawn only in a viewer's terminal.
        windowManager->registerWindow(windows->current());
        shell->appeared();
        if (headless) {
            printer = std::make_shared<HeadlessPrinter>(controller, main);
            printer->attach();
        }
    });

    std::thread signalWaiter([&] {
        int received = 0;
        sigwait(&stopSignals, &received);
        if (!quitRequested.exchange(true) && headless) {
            std::fprintf(stderr, "tavelo-host: %s received, quitting\n", received == SIGINT ? "SIGINT" : "SIGTERM");
        }
    });
    if (headless) {
        signalWaiter.join();
    } else {
        // The registration queued above, and the hide it queues for a login
        // launch, run before this turn: the panel's first frame never shows a
        // window that is meant to start hidden.
        main->sync([] {});
        app::TerminalPanel panel(main, shell, windows);
        panel.setStatusMenu(statusMenu);
        panel.run(quitRequested);
        if (signalWaiter.joinable()) {
            ::kill(::getpid(), SIGTERM);  // the waiter is still in sigwait when the panel quit
            signalWaiter.join();
        }
    }

    showWindowListening.reset();
    main->sync([&] {
        viewers.reset();
        delegate->applicationWillTerminate();
        if (trace) trace("controller.releaseSleepPreventionForTermination done");
        printer.reset();
        statusMenu.reset();
        statusItem.reset();
        menuSession.reset();
        shell.reset();
        delegate.reset();
        windowManager.reset();
        controller.reset();  // the controller's teardown
        if (inputPasteboard) inputPasteboard->close();
    });
    // The virtual audio devices this run added leave the sound server.
    if (audio) audio->close();
    workspaceSource.reset();
    screenChanges.reset();
    stopLanIo();
    blockingTools->shutdown();
    log->drain();
    scheduler->shutdown();
    return 0;
}
