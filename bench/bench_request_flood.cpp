// A deck floods one kind of request over real loopback TCP into the host's
// admission (real threads, the LAN listener, the channel and the line of
// requests that waits for the main thread), while it sends a probe request
// every 100 ms. The main thread spends `cost` microseconds on each request
// that its budget lets through (see HostRequestBudget: app activations and
// window controls are costly actions; the AirPlay picker is not).
// Reported per kind:
//   rss_growth_MiB    the most the process's resident memory grew over its
//                     size before the flood,
//   answer_max_ms     the longest a probe waited from its send until the main
//                     thread served it,
//   end_after_close_ms from the deck's close until its session had ended
//                     (the next deck can then be served),
//   served            requests the main thread served.
// The flood lasts 3 s by default; TAVELO_FLOOD_SECONDS sets another length.
// BM_MicControlFlood floods the deck's microphone controls (or deck-active
// changes) into the host's microphone service over the same connection, each
// question to the sound server costing `cost` microseconds, and reports also
//   next_deck_ms      from the deck's close until a next deck's microphone
//                     start had been acted on.
// BM_TextInputFlood floods typed text into the host's input router, each
// character costing `cost` microseconds to type, and reports also
//   typed_after_close_ms how long the deck's text was still typed after it
//                     closed its connection,
//   typed_after_end_ms how long the ended session's text was still typed,
//   next_deck_ms      from the deck's close until a next deck's pointer move
//                     had been posted,
//   rss_MB_per_text_MB the process's growth per MB of one text (the deck's
//                     own copies of what it sends, made in this process, included).
// Its rows with `heartbeat` 1 send one text with a heartbeat right behind it,
// in the same write, as a deck's heartbeat or pointer record often follows a
// long text (the read that ends the text then also holds the start of the
// next frame), and report the host's own memory, sampled every millisecond
// from the send until its typing has begun (the resident size less the
// deck's batch), per MiB of text:
//   host_peak_per_text   the most,
//   host_typing_per_text what it held 0.1 s into the typing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/runtime/ThreadScheduler.h"
#include "core/net/NetworkTransport.h"
#include "core/secure/SessionCipher.h"
#include "core/wire/AppMessages.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/PointerMessages.h"
#include "core/wire/SessionMessages.h"
#include "core/wire/Framing.h"
#include "core/wire/HostNoticeMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/audio/HostMicrophoneService.h"
#include "host/input/ClipboardBridge.h"
#include "host/input/HostInputRouter.h"
#include "host/session/HostAdmission.h"
#include "host/session/HostRequestBudget.h"
#include "platform/sim/SimClipboard.h"
#include "platform/sim/SimEventPoster.h"
#include "platform/sim/SimAudioOutput.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/MemoryRelease.h"
#include "platform/sim/SimSettings.h"
#include "support/IoThread.h"
#include "support/QuietAdmissionHooks.h"
#include "core/relay/RelayTransport.h"
#include "core/secure/PairingCrypto.h"
#include "core/secure/PairingStateMachine.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/PairingMessages.h"
#include "host/session/HostDiagnosticLog.h"
#include "core/identity/IdentityStore.h"
#include "host/session/HostController.h"
#include "host/session/HostRelayNetwork.h"
#include "support/LoopbackLanNetwork.h"
#include "support/LoopbackRelay.h"
#include "support/RecordingHostServices.h"
#include "support/SimHostEnvironment.h"
#include "support/TestEnvironment.h"
#include "tests/host/audio/MicTestSupport.h"

namespace {

using namespace tavelo;
using Steady = std::chrono::steady_clock;

using test::IoThread;

double residentMiB() {
    long pages = 0;
    long resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void spin(std::chrono::microseconds cost) {
    const auto until = Steady::now() + cost;
    while (Steady::now() < until) {
    }
}

double floodSeconds() {
    if (const char* text = std::getenv("TAVELO_FLOOD_SECONDS")) return std::max(0.5, std::atof(text));
    return 3.0;
}

enum class Kind { airPlayPicker, activateSameApp, windowControl };

const Bytes sessionKey(SessionCipher::keyBytes, 0x6b);

Bytes sealed(SessionCipher& deck, MessageType type, ByteView payload) {
    return Framing::encodeReliableRaw(ChannelID::control, type, FrameFlags::encrypted,
                                      deck.seal(payload, SessionCipher::Stream::reliable));
}

Bytes floodFrame(SessionCipher& deck, Kind kind) {
    switch (kind) {
        case Kind::airPlayPicker:
            return sealed(deck, MessageType::showAirPlayPicker, encodedPayload(ShowAirPlayPicker{}));
        case Kind::activateSameApp:
            return sealed(deck, MessageType::activateApp, encodedPayload(ActivateApp{42, "com.example.app"}));
        case Kind::windowControl:
            return sealed(deck, MessageType::windowControl,
                          encodedPayload(WindowControl{WindowControlAction::minimize}));
    }
    return {};
}

// A probe: a deck action carrying the steady clock at its send.
Bytes probeFrame(SessionCipher& deck) {
    ByteWriter payload(12);
    payload.putU8(0);
    payload.putU64(static_cast<uint64_t>(Steady::now().time_since_epoch().count()));
    return sealed(deck, MessageType::deckAction, payload.data());
}

// Sends batches of `batchSize` frames made by `next` for floodSeconds(), with a
// probe every 100 ms when `probes` is set; returns the peak resident memory
// growth over `before` seen meanwhile (sampled every 100 ms).
// `beforeSend`, when set, runs right before each batch is sent.
double flood(int deck, SessionCipher& cipher, const std::function<Bytes(SessionCipher&)>& next, double before,
             int batchSize = 256, bool probes = true, const std::function<void()>& beforeSend = {}) {
    double growthMiB = 0;
    Bytes batch;
    const auto start = Steady::now();
    auto nextProbe = start;
    while (Steady::now() - start < std::chrono::duration<double>(floodSeconds())) {
        if (Steady::now() >= nextProbe) {
            if (probes) {
                const Bytes probe = probeFrame(cipher);
                if (::send(deck, probe.data(), probe.size(), MSG_NOSIGNAL) < 0) break;
            }
            nextProbe += std::chrono::milliseconds(100);
            growthMiB = std::max(growthMiB, residentMiB() - before);
        }
        batch.clear();
        for (int i = 0; i < batchSize; ++i) {
            const Bytes frame = next(cipher);
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        if (beforeSend) beforeSend();
        if (::send(deck, batch.data(), batch.size(), MSG_NOSIGNAL) < 0) break;
    }
    return std::max(growthMiB, residentMiB() - before);
}

// The host side every flood below shares: real threads, the LAN listener and
// the admission with its line of requests. Each accepted connection is sealed
// at once, as a completed pairing leaves it; `sessionBegins` (main thread)
// then starts what a session starts. Deck actions carrying a send time are
// timed as the main thread serves them. Declare it after everything its hooks
// use: it stops the listener, the admission and the scheduler first.
class FloodHost {
public:
    explicit FloodHost(std::shared_ptr<ThreadScheduler> scheduler) : scheduler(std::move(scheduler)) {
        // Memory is measured as the host keeps it.
        platform::useHostAllocatorSettings();
    }
    FloodHost(const FloodHost&) = delete;
    FloodHost& operator=(const FloodHost&) = delete;
    ~FloodHost() {
        if (server_) server_->stop();
        if (admission_) scheduler->mainQueue()->sync([&] { admission_->shutdown(); });
        if (onShutdown_) scheduler->mainQueue()->sync(onShutdown_);
        scheduler->shutdown();
    }

    // Starts listening. `sessionBegins` runs on the main thread after each seal.
    void start(HostAdmission::Hooks hooks, std::function<void()> sessionBegins = {},
               std::function<void()> onShutdown = {}) {
        onShutdown_ = std::move(onShutdown);
        auto ended = std::move(hooks.ended);
        hooks.ended = [this, ended](HostAdmission::Teardown teardown) {
            if (ended) ended(teardown);
            std::lock_guard guard(lock_);
            ended_ = true;
            changed_.notify_all();
        };
        admission_ = HostAdmission::create(scheduler, std::make_shared<SeededRandomSource>(7), std::make_shared<test::QuietDiagnosticSink>(), std::make_shared<test::QuietDiagnosticSink>(),
                                           nullptr, std::move(hooks));
        server_ = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), lan_);
        server_->setConnectionQueues([this] { return scheduler->makeQueue("tavelo.connection"); });
        server_->setOnAccept([this, sessionBegins = std::move(sessionBegins)](
                                 std::shared_ptr<NWConnectionTransport> transport) {
            scheduler->mainQueue()->sync([&] {
                admission_->admitLanConnection(transport);
                admission_->slots()->seal(std::make_shared<SessionCipher>(sessionKey, false));
                if (sessionBegins) sessionBegins();
            });
        });
        server_->start();
    }

    HostAdmission& admission() { return *admission_; }

    // A new deck's socket, connected; -1 when none could be made.
    int connectDeck() {
        {
            std::lock_guard guard(lock_);
            ended_ = false;
            answerMaxMs_ = 0;
        }
        const int deck = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*server_->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (deck >= 0 && ::connect(deck, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return deck;
        if (deck >= 0) ::close(deck);
        return -1;
    }

    // Main thread: a deck action that is a probe, timed.
    bool serveProbe(const FrameHeader& header, ByteReader& reader) {
        if (header.type != MessageType::deckAction) return false;
        reader.getU8();
        const auto sentAt = Steady::time_point(Steady::duration(static_cast<int64_t>(reader.getU64())));
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - sentAt).count();
        std::lock_guard guard(lock_);
        answerMaxMs_ = std::max(answerMaxMs_, ms);
        return true;
    }
    double answerMaxMs() {
        std::lock_guard guard(lock_);
        return answerMaxMs_;
    }

    // A deck connects, floods with frames made by `next` (see flood()) and
    // closes, and its session ends. Empty, with the benchmark skipped, when
    // one of these failed.
    struct Run {
        double before;     // resident MiB before the deck connected
        double growthMiB;  // the most that grew during the flood
        Steady::time_point closedAt;
        Steady::time_point endedAt;
    };
    std::optional<Run> floodAndLeave(benchmark::State& state, const std::function<Bytes(SessionCipher&)>& next,
                                     int batchSize = 256, bool probes = true,
                                     const std::function<void()>& beforeSend = {}) {
        Run run{residentMiB(), 0, {}, {}};
        const int deck = connectDeck();
        if (deck < 0) {
            state.SkipWithError("no loopback connection");
            return std::nullopt;
        }
        SessionCipher cipher(sessionKey, true);
        run.growthMiB = flood(deck, cipher, next, run.before, batchSize, probes, beforeSend);
        run.closedAt = Steady::now();
        ::close(deck);
        if (!waitEnded()) {
            state.SkipWithError("the session did not end");
            return std::nullopt;
        }
        run.endedAt = Steady::now();
        return run;
    }

    // Waits (2 minutes at most) for the session to end.
    bool waitEnded() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(120), [&] { return ended_; });
    }

    const std::shared_ptr<ThreadScheduler> scheduler;

private:
    IoThread io_;
    LanPlatform lan_{io_.io, nullptr, nullptr};
    std::shared_ptr<HostAdmission> admission_;
    std::shared_ptr<TCPServer> server_;
    std::function<void()> onShutdown_;
    std::mutex lock_;
    std::condition_variable changed_;
    bool ended_ = false;
    double answerMaxMs_ = 0;
};

void BM_RequestFlood(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const std::chrono::microseconds cost(state.range(1));
    auto scheduler = ThreadScheduler::create(4);
    std::atomic<uint64_t> served{0};
    HostRequestBudget budget(scheduler->clock());
    FloodHost host(scheduler);
    auto hooks = test::quietAdmissionHooks();
    hooks.activeFrame = [&](const FrameHeader& header, ByteReader& reader, uint64_t,
                            const std::shared_ptr<MessageChannel>&) {
        served.fetch_add(1, std::memory_order_relaxed);
        if (host.serveProbe(header, reader)) return;
        // The controller's budget for costly actions, then their cost.
        const bool costly = header.type == MessageType::activateApp || header.type == MessageType::windowControl;
        if (costly && !budget.take(1, header.type)) return;
        spin(cost);
    };
    host.start(std::move(hooks));

    double growthMiB = 0;
    double endAfterCloseMs = 0;
    for (auto _ : state) {
        served = 0;
        const auto run = host.floodAndLeave(state, [&](SessionCipher& cipher) { return floodFrame(cipher, kind); });
        if (!run) return;
        growthMiB = run->growthMiB;
        endAfterCloseMs = std::chrono::duration<double, std::milli>(run->endedAt - run->closedAt).count();
    }
    state.counters["rss_growth_MiB"] = growthMiB;
    state.counters["answer_max_ms"] = host.answerMaxMs();
    state.counters["end_after_close_ms"] = endAfterCloseMs;
    state.counters["served"] = static_cast<double>(served.load());
}
// Kinds: 0 AirPlay picker, 1 activation of one app, 2 window control (no
// replacement); main-thread cost per request in microseconds.
BENCHMARK(BM_RequestFlood)
    ->ArgNames({"kind", "cost_us"})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({2, 50})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A deck floods clipboard reads while a file of 20 MiB is on the simulated
// Mac's clipboard (each read's answer would carry the whole file), then
// closes; the next deck pastes an 8x8 PNG. Real threads, the admission and its
// line of requests, the real clipboard bridge with its I/O queue; the answers
// are counted, not sent. Reported:
//   rss_growth_MiB       the most resident memory grew, from before the flood
//                        until the next deck's paste was answered,
//   reads_answered       reads of the flooding deck that were answered,
//   next_paste_after_close_ms  from the flooding deck's close until the next
//                        deck's paste was answered (the host first reads what
//                        the deck left in its socket),
//   next_paste_after_end_ms    from the flooding deck's session end until then.
void BM_ClipboardReadFlood(benchmark::State& state) {
    // An 8x8 RGB PNG.
    static const Bytes smallPNG = {
        0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x08, 0x00, 0x00, 0x00, 0x08, 0x08, 0x02, 0x00, 0x00, 0x00, 0x4b, 0x6d, 0x29, 0xdc, 0x00, 0x00, 0x00,
        0x6c, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x15, 0xcd, 0x41, 0x15, 0x00, 0x51, 0x08, 0x42, 0x51, 0xa3, 0x18,
        0x85, 0x28, 0x46, 0x79, 0x51, 0x88, 0x42, 0x14, 0xa2, 0xcc, 0x1f, 0x97, 0x5c, 0x0e, 0xce, 0x0c, 0x3b, 0x68,
        0xb8, 0x81, 0xc1, 0x43, 0x86, 0x0e, 0x33, 0xcb, 0x2e, 0x5a, 0x6e, 0x61, 0xf1, 0x92, 0xa5, 0xfb, 0x40, 0xac,
        0x90, 0x38, 0x81, 0xb0, 0x88, 0xa8, 0x1e, 0x1c, 0x7b, 0xe8, 0xb8, 0x83, 0xc3, 0x47, 0x8e, 0xde, 0x83, 0x7f,
        0xe0, 0x55, 0x5f, 0xf8, 0x9f, 0x21, 0xd0, 0xf7, 0x6e, 0xcc, 0x1a, 0x99, 0xf3, 0x1f, 0xdb, 0xc4, 0xd4, 0x0f,
        0xc2, 0x06, 0x85, 0xcb, 0x5f, 0x76, 0x48, 0x68, 0x1e, 0x94, 0x2d, 0x2a, 0xd7, 0x7f, 0xc2, 0x25, 0xa5, 0xe5,
        0x03, 0xc6, 0x7b, 0x58, 0x01, 0x57, 0x39, 0x36, 0xf2, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae,
        0x42, 0x60, 0x82};
    char folderTemplate[] = "/tmp/tavelo-bench-clipboard-XXXXXX";
    if (!::mkdtemp(folderTemplate)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::filesystem::path folder(folderTemplate);
    const std::filesystem::path file = folder / "large.bin";
    {
        std::ofstream out(file, std::ios::binary);
        const std::string block(1 << 20, 'c');
        for (int i = 0; i < 20; ++i) out << block;
    }

    auto scheduler = ThreadScheduler::create(4);
    auto pasteboard = std::make_shared<platform::SimClipboard>();
    const std::string url = ClipboardFileStore::fileURL(file);
    pasteboard->setByUser({{{platform::PasteboardType::fileURL, Bytes(url.begin(), url.end())}}});
    auto keyboard = KeyboardInjector::create(std::make_shared<platform::SimEventPoster>(), scheduler->mainQueue(),
                                             scheduler->clock(), {pasteboard, nullptr, nullptr, {}});
    auto files = std::make_shared<ClipboardFileStore>(folder / "installed", [] { return std::string("one"); });
    auto bridge = ClipboardBridge::create(keyboard, pasteboard, files, *scheduler);
    std::atomic<uint64_t> answered{0};
    FloodHost host(scheduler);

    auto hooks = test::quietAdmissionHooks();
    hooks.activeFrame = [&](const FrameHeader& header, ByteReader& reader, uint64_t,
                            const std::shared_ptr<MessageChannel>&) {
        if (header.type != MessageType::clipboardCommand) return;
        if (ClipboardCommand::decode(reader).action != ClipboardCommandAction::read) return;
        bridge->captureCurrentClipboard([&](Clipboard) { answered.fetch_add(1, std::memory_order_relaxed); });
    };
    // The session's end releases the keyboard, as the controller's teardown does.
    hooks.ending = [&](HostAdmission::Teardown) { keyboard->releaseAll(); };
    host.start(std::move(hooks));

    double growthMiB = 0;
    double nextPasteMs = 0;
    double nextPasteAfterEndMs = 0;
    for (auto _ : state) {
        answered = 0;
        uint32_t transfer = 0;
        const auto run = host.floodAndLeave(
            state,
            [&](SessionCipher& cipher) {
                return sealed(cipher, MessageType::clipboardCommand,
                              encodedPayload(ClipboardCommand{ClipboardCommandAction::read, ++transfer}));
            },
            64, false);
        if (!run) return;
        const double before = run->before;
        const auto closedAt = run->closedAt;
        const auto endedAt = run->endedAt;
        growthMiB = run->growthMiB;
        // The next deck pastes a small picture.
        auto pasted = std::make_shared<std::atomic<bool>>(false);
        scheduler->mainQueue()->async([&bridge, pasted] {
            bridge->installClipboardAndPaste(Clipboard{1, std::string(ClipboardPolicy::pngMIME), smallPNG},
                                             [pasted](bool) { *pasted = true; });
        });
        while (!*pasted && Steady::now() - closedAt < std::chrono::seconds(120)) {
            growthMiB = std::max(growthMiB, residentMiB() - before);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!*pasted) {
            state.SkipWithError("the next deck's paste was not answered");
            return;
        }
        nextPasteMs = std::chrono::duration<double, std::milli>(Steady::now() - closedAt).count();
        nextPasteAfterEndMs = std::chrono::duration<double, std::milli>(Steady::now() - endedAt).count();
        growthMiB = std::max(growthMiB, residentMiB() - before);
    }
    state.counters["rss_growth_MiB"] = growthMiB;
    state.counters["reads_answered"] = static_cast<double>(answered.load());
    state.counters["next_paste_after_close_ms"] = nextPasteMs;
    state.counters["next_paste_after_end_ms"] = nextPasteAfterEndMs;
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}
BENCHMARK(BM_ClipboardReadFlood)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the deck's microphone

enum class MicKind { dictationsInTurn, oneMeetingToggled, deckActiveToggles };

// The sound server: every question costs `cost`.
class SlowDevices final : public platform::AudioDevices {
public:
    SlowDevices(std::shared_ptr<platform::AudioDevices> inner, std::chrono::microseconds cost)
        : inner_(std::move(inner)), cost_(cost) {}
    std::vector<platform::AudioDevice> allDevices() override { return spin(cost_), inner_->allDevices(); }
    std::optional<platform::AudioDevice> describe(uint32_t id) override { return spin(cost_), inner_->describe(id); }
    std::optional<uint32_t> deviceID(const std::string& uid) override { return spin(cost_), inner_->deviceID(uid); }
    std::optional<std::string> defaultOutputUID() override { return spin(cost_), inner_->defaultOutputUID(); }
    std::optional<std::string> defaultInputUID() override { return spin(cost_), inner_->defaultInputUID(); }
    bool setDefaultInput(const std::string& uid) override { return spin(cost_), inner_->setDefaultInput(uid); }
    std::unique_ptr<Subscription> subscribe(std::function<void(platform::AudioSystemChange)> listener) override {
        return inner_->subscribe(std::move(listener));
    }

private:
    std::shared_ptr<platform::AudioDevices> inner_;
    std::chrono::microseconds cost_;
};

struct NoKeys : MicHotkeyKeyboard {
    void press(KeyID) override {}
    void release(KeyID) override {}
    bool releaseStuck(KeyID) override { return true; }
};

Bytes micFrame(SessionCipher& deck, MicKind kind, uint32_t n) {
    if (kind == MicKind::deckActiveToggles) {
        MicFormat format = test::pcmFormat(1);
        format.deckActive = n % 2 == 0;
        return sealed(deck, MessageType::micFormat, encodedPayload(format));
    }
    MicControl control;
    control.sessionID = kind == MicKind::dictationsInTurn ? n / 2 + 1 : 1;
    control.action = n % 2 == 0 ? MicControlAction::start : MicControlAction::stop;
    control.purpose = kind == MicKind::dictationsInTurn ? MicPurpose::dictation : MicPurpose::meeting;
    return sealed(deck, MessageType::micControl, encodedPayload(control));
}

void BM_MicControlFlood(benchmark::State& state) {
    const auto kind = static_cast<MicKind>(state.range(0));
    const std::chrono::microseconds cost(state.range(1));
    auto scheduler = ThreadScheduler::create(4);
    auto audio = platform::SimAudioSystem::create();
    audio->installDriver();
    HostMicrophoneService::Environment env;
    env.scheduler = scheduler;
    env.devices = std::make_shared<SlowDevices>(audio, cost);
    env.outputs = platform::SimAudioOutputUnits::create();
    env.settings = std::make_shared<platform::SimSettings>();
    env.hotkeys = std::make_shared<NoKeys>();
    env.diagnostics = std::make_shared<test::QuietDiagnosticSink>();
    std::shared_ptr<HostMicrophoneService> microphone;
    scheduler->mainQueue()->sync([&] {
        microphone = HostMicrophoneService::create(std::move(env));
        microphone->start();
    });
    FloodHost host(scheduler);

    auto hooks = test::quietAdmissionHooks();
    hooks.activeFrameOffMain = [&](const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                   const std::shared_ptr<MessageChannel>&) {
        if (!microphone->handles(header.type)) return false;
        microphone->route(header, reader.unread(), generation);
        return true;
    };
    hooks.activeFrame = [&](const FrameHeader& header, ByteReader& reader, uint64_t,
                            const std::shared_ptr<MessageChannel>&) { host.serveProbe(header, reader); };
    hooks.activating = [&](uint64_t generation) { microphone->connectionActivated(generation); };
    hooks.ended = [&](HostAdmission::Teardown) { microphone->sessionDidEnd(); };
    // The encrypted session begins, as a completed pairing begins it.
    host.start(
        std::move(hooks),
        [&] {
            auto& slots = *host.admission().slots();
            microphone->sessionDidBegin(slots.activeChannel(), ClientCapabilities::microphoneUplink,
                                        slots.generation());
        },
        [&] { microphone->prepareForTermination(); });

    double growthMiB = 0;
    double endAfterCloseMs = 0;
    double nextDeckMs = 0;
    uint64_t nextGeneration = 1'000'000;
    for (auto _ : state) {
        uint32_t n = 0;
        const auto run =
            host.floodAndLeave(state, [&](SessionCipher& cipher) { return micFrame(cipher, kind, n++); });
        if (!run) return;
        growthMiB = run->growthMiB;
        const auto closedAt = run->closedAt;
        endAfterCloseMs = std::chrono::duration<double, std::milli>(run->endedAt - closedAt).count();
        // The next deck: its session begins and it starts a meeting.
        const uint64_t next = ++nextGeneration;
        scheduler->mainQueue()->sync([&] {
            microphone->connectionActivated(next);
            microphone->sessionDidBegin(nullptr, ClientCapabilities::microphoneUplink, next);
        });
        MicControl meeting;
        meeting.sessionID = 4242;
        meeting.purpose = MicPurpose::meeting;
        const Bytes payload = encodedPayload(meeting);
        microphone->route(FrameHeader{MicControl::channel, MicControl::messageType, 0}, payload, next);
        bool served = false;
        while (!served && Steady::now() - closedAt < std::chrono::seconds(120)) {
            scheduler->mainQueue()->sync([&] { served = microphone->coordinator().meetingSessionID() == 4242U; });
        }
        nextDeckMs = std::chrono::duration<double, std::milli>(Steady::now() - closedAt).count();
        scheduler->mainQueue()->sync([&] { microphone->sessionDidEnd(); });
    }
    state.counters["rss_growth_MiB"] = growthMiB;
    state.counters["answer_max_ms"] = host.answerMaxMs();
    state.counters["end_after_close_ms"] = endAfterCloseMs;
    state.counters["next_deck_ms"] = nextDeckMs;
}
// Kinds: 0 dictations started and stopped in turn, 1 one meeting started and
// stopped, 2 the deck inactive and active in turn; each question to the sound
// server costs cost_us microseconds.
BENCHMARK(BM_MicControlFlood)
    ->ArgNames({"kind", "cost_us"})
    ->Args({0, 500})
    ->Args({1, 500})
    ->Args({2, 500})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- typed text

// Text typed at `cost` per character; remembers when it last typed.
class SlowTyping final : public HostInputRouter::TextInjection {
public:
    explicit SlowTyping(std::chrono::microseconds cost) : cost_(cost) {}
    Route textRoute(const std::string&) override { return Route::type; }
    void typeText(const std::string& text) override {
        spin(cost_ * static_cast<int64_t>(text.size()));
        lastTyped.store(Steady::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    void pasteText(const std::string&) override {}
    std::atomic<int64_t> lastTyped{0};

private:
    std::chrono::microseconds cost_;
};

void BM_TextInputFlood(benchmark::State& state) {
    const auto characters = static_cast<size_t>(state.range(0));
    const std::chrono::microseconds cost(state.range(1));
    const bool heartbeatBehind = state.range(2) != 0;
    auto scheduler = ThreadScheduler::create(4);
    // A short tail of events: the host's own event tap keeps no more.
    auto tap = std::make_shared<platform::SimEventPoster>(16);
    std::atomic<bool> pointerMoved{false};
    tap->setOnPost([&] {
        const auto events = tap->events();
        if (!events.empty() && (std::holds_alternative<platform::MouseEvent>(events.back()) ||
                                std::holds_alternative<platform::CursorWarp>(events.back())))
            pointerMoved = true;
    });
    auto keyboard = KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock());
    auto pointer = PointerInjector::create(tap, scheduler->mainQueue(), scheduler->clock(), 1,
                                           PointerInjector::Rect{0, 0, 1000, 1000});
    auto typing = std::make_shared<SlowTyping>(cost);
    auto router = HostInputRouter::create(pointer, keyboard, typing, *scheduler);
    FloodHost host(scheduler);

    auto hooks = test::quietAdmissionHooks();
    hooks.activeFrameOffMain = [&](const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                   const std::shared_ptr<MessageChannel>& channel) {
        if (!isHostInputType(header.type)) return false;
        router->holdReadingWhileWaiting(channel);
        router->route(header, reader, generation);
        return true;
    };
    hooks.activeFrame = [&](const FrameHeader& header, ByteReader& reader, uint64_t,
                            const std::shared_ptr<MessageChannel>&) { host.serveProbe(header, reader); };
    // As the controller's teardown: the session's input ends with it.
    hooks.ending = [&](HostAdmission::Teardown) { router->endSession(false); };
    host.start(std::move(hooks), [&] { router->beginSession(host.admission().slots()->generation()); },
               [&] { router->endSession(false); });

    double growthMiB = 0;
    double endAfterCloseMs = 0;
    double typedAfterEndMs = 0;
    double typedAfterCloseMs = 0;
    double nextDeckMs = 0;
    uint64_t nextGeneration = 1'000'000;
    double hostPeakMiB = 0;
    double hostTypingMiB = 0;
    for (auto _ : state) {
        uint32_t n = 0;
        // With a heartbeat behind it the text is sent once, and the host's
        // own memory is sampled from its send until its typing has begun:
        // the process's resident size less the before and the deck's batch.
        std::atomic<bool> sampling{false};
        std::atomic<double> deckMiB{0};
        std::atomic<double> peakMiB{0};
        std::atomic<double> typingMiB{0};
        std::thread sampler;
        const double hostBefore = residentMiB();
        const auto run = host.floodAndLeave(
            state,
            [&](SessionCipher& cipher) {
                if (heartbeatBehind && n > 0) return Bytes();
                Bytes text = sealed(cipher, MessageType::textInput,
                                    encodedPayload(TextInput{std::string(characters, static_cast<char>('a' + n++ % 26))}));
                if (!heartbeatBehind) return text;
                const Bytes heartbeat = sealed(cipher, MessageType::heartbeat, encodedPayload(Heartbeat{n, 0}));
                ByteWriter both(text.size() + heartbeat.size());
                both.putData(text);
                text = Bytes();
                both.putData(heartbeat);
                deckMiB = static_cast<double>(both.data().size()) / (1024.0 * 1024.0);
                return std::move(both).data();
            },
            characters >= 1'000'000 ? 1 : 16, true, [&] {
                if (!heartbeatBehind || sampling.exchange(true)) return;
                sampler = std::thread([&] {
                    const auto until = Steady::now() + std::chrono::seconds(120);
                    int after = 0;
                    while (after < 100 && Steady::now() < until) {
                        const double now = residentMiB() - hostBefore - deckMiB.load();
                        if (now > peakMiB.load()) peakMiB = now;
                        if (typing->lastTyped.load() != 0 && ++after == 100) typingMiB = now;
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                });
            });
        deckMiB = 0;  // the deck's batch is gone with its flood
        if (sampler.joinable()) sampler.join();
        if (!run) return;
        hostPeakMiB = std::max(hostPeakMiB, peakMiB.load());
        hostTypingMiB = std::max(hostTypingMiB, typingMiB.load());
        const double before = run->before;
        const auto closedAt = run->closedAt;
        const auto endedAt = run->endedAt;
        growthMiB = run->growthMiB;
        endAfterCloseMs = std::chrono::duration<double, std::milli>(endedAt - closedAt).count();
        // The next deck: its session begins and it moves the pointer.
        const uint64_t next = ++nextGeneration;
        pointerMoved = false;
        scheduler->mainQueue()->sync([&] { router->beginSession(next); });
        const Bytes move = encodedPayload(PointerPosition{1, 0.25F, 0.75F});
        router->route(FrameHeader{PointerPosition::channel, PointerPosition::messageType, 0}, ByteReader(ByteView(move)), next);
        while (!pointerMoved && Steady::now() - closedAt < std::chrono::seconds(120)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!pointerMoved) {
            state.SkipWithError("the next deck's pointer did not move");
            return;
        }
        nextDeckMs = std::chrono::duration<double, std::milli>(Steady::now() - closedAt).count();
        growthMiB = std::max(growthMiB, residentMiB() - before);
        // What the ended session left is dropped by now, the text being typed
        // when the next session began included.
        while (router->waitingRecords() > 0 && Steady::now() - closedAt < std::chrono::seconds(120)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        scheduler->mainQueue()->sync([] {});
        const auto lastTyped = Steady::time_point(Steady::duration(typing->lastTyped.load()));
        typedAfterEndMs = std::max(0.0, std::chrono::duration<double, std::milli>(lastTyped - endedAt).count());
        typedAfterCloseMs = std::max(0.0, std::chrono::duration<double, std::milli>(lastTyped - closedAt).count());
        scheduler->mainQueue()->sync([&] { router->endSession(false); });
    }
    state.counters["rss_growth_MiB"] = growthMiB;
    state.counters["answer_max_ms"] = host.answerMaxMs();
    state.counters["end_after_close_ms"] = endAfterCloseMs;
    state.counters["typed_after_end_ms"] = typedAfterEndMs;
    state.counters["typed_after_close_ms"] = typedAfterCloseMs;
    state.counters["next_deck_ms"] = nextDeckMs;
    state.counters["dropped"] = static_cast<double>(router->droppedRecords());
    // Per MB of one text: what the process grew by (the deck's own copies
    // of its frames, made in this process, included), in MB.
    state.counters["rss_MB_per_text_MB"] = growthMiB * 1.048576 / (static_cast<double>(characters) / 1e6);
    // The host's own memory per MB of the text (rows with a heartbeat behind
    // the text): the most from the text's send until its typing had begun,
    // and what it held 0.1 s into the typing.
    if (heartbeatBehind) {
        const double textMiB = static_cast<double>(characters) / (1024.0 * 1024.0);
        state.counters["host_peak_per_text"] = hostPeakMiB / textMiB;
        state.counters["host_typing_per_text"] = hostTypingMiB / textMiB;
    }
}
// Characters per text, the typing cost per character in microseconds (the
// large records are sent one at a time), and whether a heartbeat follows each
// text in the same write.
BENCHMARK(BM_TextInputFlood)
    ->ArgNames({"chars", "cost_us", "heartbeat"})
    ->Args({4000, 20, 0})
    ->Args({1, 200, 0})
    ->Args({60000, 20, 0})
    ->Args({10000000, 2, 0})
    ->Args({150000000, 1, 0})
    ->Args({150000000, 1, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// ---------------------------------------------------------------------------
// BM_UnpairedFlood: while a paired deck sends a probe every 100 ms, peers that
// have not paired (1 or 50 connections, each from a loopback address of its
// own, reading what the host sends or not) send 8-byte plain frames as fast as
// the host takes them, into the real listener and admission: the first is the
// pending candidate, the next wait for their Hello, the rest are turned away.
// The main thread spends `cost` microseconds on each frame of theirs it
// handles. Reported:
//   rss_growth_MiB    the most resident memory grew over its size before the flood,
//   answer_max_ms     the longest a paired deck's probe waited for the main thread,
//   turned_away       connections the listener closed as it accepted them,
//   unpaired_served   frames of unpaired peers the main thread handled.
// With `relay`, a whole host (simulated Mac, real threads) registers at the
// project's test relay and one peer in its room says Hello, then sends sealed
// 8-byte frames as fast as its own connection takes them, reading what the
// host sends or holding its reading; no deck is paired, so answer_max_ms is
// the longest a task posted to the main thread every 100 ms waited, and
//   sent_MiB          what the peer sent through the relay.

namespace {

using namespace tavelo;

// An unpaired peer's socket from 127.0.0.(2 + index); -1 when none could be made.
int connectUnpaired(uint16_t port, int index) {
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (peer < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<uint32_t>(index));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(peer, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(peer);
        return -1;
    }
    return peer;
}

// A whole host (simulated Mac, real threads) with its LAN on loopback and,
// where one is given, a relay, started; stopped when it goes.
struct LoopbackWholeHost {
    explicit LoopbackWholeHost(std::shared_ptr<HostRelayNetwork> relayNetwork = nullptr) {
        env.relayNetwork = std::move(relayNetwork);
        env.lanNetwork = std::make_shared<test::LoopbackLanNetwork>(io.io, nullptr);
        env.identityStore = std::make_shared<InMemoryIdentityStore>(IdentityKey::generate());
        scheduler->mainQueue()->sync([&] {
            controller = HostController::create(env);
            controller->start();
        });
    }
    ~LoopbackWholeHost() {
        scheduler->mainQueue()->sync([&] { controller.reset(); });
        scheduler->shutdown();
    }
    std::shared_ptr<ThreadScheduler> scheduler = ThreadScheduler::create(4);
    IoThread io;
    test::TempDir dir;
    std::shared_ptr<platform::FixedDataFolder> dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    HostEnvironment env = test::simulatedHostEnvironment(
        scheduler, 7, dataFolder, log,
        std::make_shared<test::RecordingHostServiceFactory>(std::make_shared<test::CallLog>()));
    std::shared_ptr<HostController> controller;
};

void unpairedRelayFlood(benchmark::State& state, bool reading) {
    test::LoopbackRelay relay;
    if (!relay.running()) {
        state.SkipWithError(("the test relay cannot be installed: " + relay.install.why).c_str());
        return;
    }
    const ConfiguredHostRelayNetwork::Endpoint& endpoint = relay.endpoint;

    LoopbackWholeHost host(std::make_shared<ConfiguredHostRelayNetwork>(endpoint));
    const auto& scheduler = host.scheduler;
    std::string fingerprint;
    scheduler->mainQueue()->sync(
        [&] { fingerprint = PairingCrypto::fingerprint(host.controller->identityKey().publicKey()); });
    const auto giveUp = Steady::now() + std::chrono::seconds(60);
    while (relay.hostRegistrations() == 0 && Steady::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    double growthMiB = 0;
    double answerMaxMs = 0;
    double sentMiB = 0;
    for (auto _ : state) {
        RelayTransport::Options options;
        options.extraCAFile = endpoint.options.extraCAFile;
        auto transport = RelayTransport::create(*scheduler, endpoint.url, RelayTransport::Role::deck, fingerprint,
                                                std::nullopt, options);
        auto channel = MessageChannel::create(transport, *scheduler);
        std::atomic<bool> ready{false};
        std::atomic<bool> closed{false};
        channel->setOnState([&](const TransportState& s) {
            if (s == TransportState::ready()) ready = true;
            if (s.isTerminal()) closed = true;
        });
        channel->start();
        while (!ready && !closed && Steady::now() < giveUp + std::chrono::seconds(30)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ready) {
            state.SkipWithError("the relay peer did not join the host's room");
            break;
        }
        channel->send(Hello{15, "iPad13,4", "Far", 0});
        if (!reading) transport->queue()->sync([&] { (void)transport->holdReceiving(); });
        Bytes chunk;
        {
            ByteWriter writer(16);
            Framing::putReliableHeader(writer, ChannelID::control, MessageType::heartbeat, FrameFlags::encrypted, 8);
            Bytes frame = std::move(writer).data();
            frame.resize(frame.size() + 8, 9);
            while (chunk.size() < (64u << 10)) chunk.insert(chunk.end(), frame.begin(), frame.end());
        }
        const double before = residentMiB();
        size_t sent = 0;
        const auto start = Steady::now();
        auto nextProbe = start;
        std::atomic<int64_t> pendingSince{-1};
        while (Steady::now() - start < std::chrono::duration<double>(floodSeconds()) && !closed) {
            if (Steady::now() >= nextProbe) {
                int64_t expected = -1;
                const int64_t now = Steady::now().time_since_epoch().count();
                if (pendingSince.compare_exchange_strong(expected, now)) {
                    scheduler->mainQueue()->async([&pendingSince, &answerMaxMs] {
                        const auto postedAt = Steady::time_point(Steady::duration(pendingSince.load()));
                        answerMaxMs = std::max(
                            answerMaxMs, std::chrono::duration<double, std::milli>(Steady::now() - postedAt).count());
                        pendingSince = -1;
                    });
                }
                nextProbe += std::chrono::milliseconds(100);
                growthMiB = std::max(growthMiB, residentMiB() - before);
            }
            if (transport->reliableBacklogBytes() < (256u << 10)) {
                channel->sendRawReliable(chunk);
                sent += chunk.size();
            } else {
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }
        growthMiB = std::max(growthMiB, residentMiB() - before);
        // A probe still waiting counts too.
        scheduler->mainQueue()->sync([] {});
        sentMiB = static_cast<double>(sent) / (1 << 20);
        channel->setOnState(nullptr);
        channel->stop();
    }
    state.counters["rss_growth_MiB"] = growthMiB;
    state.counters["answer_max_ms"] = answerMaxMs;
    state.counters["sent_MiB"] = sentMiB;
}

// A deck of the owner's over loopback TCP: says Hello, pairs by PIN or by
// trust of its identity once answered, and notes when its connection ends.
struct OwnerDeck {
    OwnerDeck(ThreadScheduler& scheduler, boost::asio::io_context& io, uint16_t port, const IdentityKey& key,
              std::optional<std::string> pin)
        : identity(key), pin(std::move(pin)) {
        auto transport = NWConnectionTransport::connect("127.0.0.1", port, scheduler.makeQueue("deck"),
                                                        LanPlatform{io, nullptr, nullptr});
        channel = MessageChannel::create(transport, scheduler);
        channel->setOnState([this](const TransportState& s) {
            if (s == TransportState::ready()) channel->send(Hello{15, "iPad13,4", "Owner", 0});
            if (s.isTerminal()) ended = true;
        });
        channel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) {
            std::lock_guard guard(lock);
            if (header.type == MessageType::helloAck && !pairing) {
                pairing = std::make_unique<PairingStateMachine>(
                    PairingRole::initiator, this->pin ? PairMode::pin : PairMode::tofu, this->pin.value_or(""),
                    PairingCrypto::pairingSalt(), identity, [](ByteView) { return true; });
                handle(pairing->start());
            } else if (pairing && header.channel == ChannelID::control) {
                handle(pairing->receive(header, reader));
            }
        });
        channel->start();
    }
    ~OwnerDeck() {
        channel->setOnState(nullptr);
        channel->setOnMessage(nullptr);
        channel->stop();
    }
    void handle(const std::vector<PairingStateMachine::Event>& events) {
        for (const auto& event : events) {
            if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
                channel->sendRawReliable(send->frame);
            } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
                channel->installCipher(std::make_shared<SessionCipher>(done->success.sessionKey, true));
                paired = true;
            }
        }
    }
    IdentityKey identity;
    std::optional<std::string> pin;
    std::shared_ptr<MessageChannel> channel;
    std::mutex lock;
    std::unique_ptr<PairingStateMachine> pairing;
    std::atomic<bool> ended{false};
    std::atomic<bool> paired{false};
};

// An unpaired peer's socket from a fresh loopback address (127.10.0.0/16 on),
// which says Hello and begins a PIN pairing, then nothing; -1 when none.
int crowdPeer(uint16_t port, int index, const Bytes& opening) {
    const int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    if (peer < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl((127u << 24) | (10u << 16) | static_cast<uint32_t>(1 + index % 65000));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(peer, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(peer, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(peer);
        return -1;
    }
    (void)::send(peer, opening.data(), opening.size(), MSG_NOSIGNAL);
    return peer;
}

// The owner's deck paired before; a crowd of `size` unpaired peers from fresh
// addresses, each coming back from a new address when the host ends it, at
// most `perSecond` new connections a second (more than the host's waiting
// places, so it holds them all and every newcomer makes one give way). Each
// connection of the crowd sends, by `kind`: 0 nothing, 1 a Hello and a PIN
// PairBegin, 2 a Hello and a PairBegin claiming trust, 3 a Hello. After 1 s of
// crowd (with `drops`, the owner's live session then dropping) the owner's
// deck comes back by trust of its identity, trying again a second after each
// closed attempt; `trials` times. A whole host (simulated Mac, real threads)
// on loopback. Reported:
//   back_in_median_ms, back_in_worst_ms  from the owner's first attempt until
//                     its session is live, over the trials (-1: never),
//   crowd_per_s       connections the crowd opened a second.
void unpairedCrowdComeback(benchmark::State& state, bool drops, int size, int kind, double perSecond) {
    constexpr int trials = 5;
    LoopbackWholeHost host;
    const auto& scheduler = host.scheduler;
    const auto& controller = host.controller;
    auto& io = host.io;
    auto onMain = [&](auto read) {
        decltype(read()) value{};
        scheduler->mainQueue()->sync([&] { value = read(); });
        return value;
    };
    auto connected = [&] { return onMain([&] { return controller->snapshot()->connectedDevice; }); };
    uint16_t port = 0;
    const auto giveUp = Steady::now() + std::chrono::seconds(30);
    while (port == 0 && Steady::now() < giveUp) {
        port = onMain([&]() -> uint16_t {
            const auto& listener = controller->lanPresence().listener();
            return listener ? listener->port().value_or(0) : 0;
        });
        if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const IdentityKey ownerKey = IdentityKey::generate();
    Bytes opening;
    if (kind != 0) opening = Framing::encodeReliable(Hello{15, "iPad13,4", "Crowd", 0});
    if (kind == 1 || kind == 2) {
        const Bytes begin = Framing::encodeReliable(PairBegin{kind == 1 ? PairMode::pin : PairMode::tofu});
        opening.insert(opening.end(), begin.begin(), begin.end());
    }
    std::vector<double> times;
    int opened = 0;
    double crowdSeconds = 0;
    for (auto _ : state) {
        auto owner = std::make_unique<OwnerDeck>(*scheduler, io.io, port, ownerKey,
                                                 onMain([&] { return controller->snapshot()->pin; }));
        while (connected() != "Owner" && Steady::now() < giveUp) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (connected() != "Owner") {
            state.SkipWithError("the owner's deck did not pair");
            break;
        }
        std::vector<int> crowd(static_cast<size_t>(size), -1);
        double budget = 0;
        auto last = Steady::now();
        auto keepUp = [&] {
            const auto now = Steady::now();
            const double seconds = std::chrono::duration<double>(now - last).count();
            budget = std::min(budget + seconds * perSecond, static_cast<double>(size));
            crowdSeconds += seconds;
            last = now;
            for (int& peer : crowd) {
                if (peer >= 0) {
                    uint8_t byte;
                    const ssize_t n = ::recv(peer, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
                    if (n != 0 && !(n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        // Take what the host sent; the connection goes on.
                        std::array<uint8_t, 4096> sink{};
                        while (::recv(peer, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
                        }
                        continue;
                    }
                    ::close(peer);
                    peer = -1;
                }
                if (budget < 1) continue;
                budget -= 1;
                peer = crowdPeer(port, opened++, opening);
            }
        };
        for (int trial = 0; trial < trials; ++trial) {
            if (!drops) {
                owner.reset();
                const auto wait = Steady::now() + std::chrono::seconds(30);
                while (connected() && Steady::now() < wait) {
                    keepUp();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
            const auto crowdUntil = Steady::now() + std::chrono::seconds(1);
            while (Steady::now() < crowdUntil) {
                keepUp();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            if (drops) owner.reset();
            const auto start = Steady::now();
            const auto limit = start + std::chrono::seconds(60);
            auto nextAttempt = start;
            std::unique_ptr<OwnerDeck> back;
            double backInMs = -1;
            while (Steady::now() < limit) {
                keepUp();
                if (!back || (back->ended && Steady::now() >= nextAttempt)) {
                    back = std::make_unique<OwnerDeck>(*scheduler, io.io, port, ownerKey, std::nullopt);
                    nextAttempt = Steady::now() + std::chrono::seconds(1);
                }
                if (back->paired && !back->ended && connected() == "Owner") {
                    backInMs = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            times.push_back(backInMs);
            if (backInMs < 0) break;
            owner = std::move(back);
        }
        owner.reset();
        for (int peer : crowd) {
            if (peer >= 0) ::close(peer);
        }
    }
    std::sort(times.begin(), times.end());
    const bool missed = times.empty() || times.front() < 0;
    state.counters["back_in_median_ms"] = missed ? -1 : times[times.size() / 2];
    state.counters["back_in_worst_ms"] = missed ? -1 : times.back();
    state.counters["crowd_per_s"] = crowdSeconds > 0 ? opened / crowdSeconds : 0;
}

void BM_UnpairedFlood(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const bool reading = state.range(1) != 0;
    if (state.range(3) != 0) {
        unpairedRelayFlood(state, reading);
        return;
    }
    if (state.range(4) != 0) {
        unpairedCrowdComeback(state, state.range(4) == 2, connections, static_cast<int>(state.range(5)),
                              static_cast<double>(state.range(6)));
        return;
    }
    const std::chrono::microseconds cost(state.range(2));
    auto scheduler = ThreadScheduler::create(4);
    std::atomic<uint64_t> unpairedServed{0};
    IoThread io;
    LanPlatform lan{io.io, nullptr, nullptr};
    std::shared_ptr<HostAdmission> admission;
    std::mutex lock;
    double answerMaxMs = 0;
    auto hooks = test::quietAdmissionHooks();
    hooks.activeFrame = [&](const FrameHeader& header, ByteReader& reader, uint64_t,
                            const std::shared_ptr<MessageChannel>&) {
        if (header.type != MessageType::deckAction) return;
        reader.getU8();
        const auto sentAt = Steady::time_point(Steady::duration(static_cast<int64_t>(reader.getU64())));
        std::lock_guard guard(lock);
        answerMaxMs = std::max(answerMaxMs, std::chrono::duration<double, std::milli>(Steady::now() - sentAt).count());
    };
    hooks.pendingFrame = [&](const FrameHeader&, ByteReader&, uint64_t, const std::shared_ptr<MessageChannel>&) {
        unpairedServed.fetch_add(1, std::memory_order_relaxed);
        spin(cost);
    };
    admission = HostAdmission::create(scheduler, std::make_shared<SeededRandomSource>(7), std::make_shared<test::QuietDiagnosticSink>(),
                                      std::make_shared<test::QuietDiagnosticSink>(), nullptr, std::move(hooks));
    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), lan);
    server->setConnectionQueues([&] { return scheduler->makeQueue("tavelo.connection"); });
    std::atomic<bool> pairedOne{false};
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport> transport) {
        scheduler->mainQueue()->sync([&] {
            admission->admitLanConnection(transport);
            // The first connection is the paired deck: sealed as a completed pairing leaves it.
            if (!pairedOne.exchange(true)) admission->slots()->seal(std::make_shared<SessionCipher>(sessionKey, false));
        });
    });
    server->start();
    const uint16_t port = *server->port();

    double growthMiB = 0;
    for (auto _ : state) {
        const int deck = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (deck < 0 || ::connect(deck, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            state.SkipWithError("no loopback connection");
            break;
        }
        while (!pairedOne.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        SessionCipher cipher(sessionKey, true);
        const double before = residentMiB();
        std::vector<int> peers;
        for (int i = 0; i < connections; ++i) {
            const int peer = connectUnpaired(port, i);
            if (peer >= 0) peers.push_back(peer);
        }
        Bytes batch;
        const Bytes frame = Framing::encodeReliableRaw(ChannelID::control, MessageType::heartbeat, 0, Bytes(8, 7));
        while (batch.size() < (64u << 10)) batch.insert(batch.end(), frame.begin(), frame.end());
        std::vector<uint8_t> sink(64 << 10);
        const auto start = Steady::now();
        auto nextProbe = start;
        while (Steady::now() - start < std::chrono::duration<double>(floodSeconds())) {
            if (Steady::now() >= nextProbe) {
                const Bytes probe = probeFrame(cipher);
                (void)::send(deck, probe.data(), probe.size(), MSG_NOSIGNAL);
                nextProbe += std::chrono::milliseconds(100);
                growthMiB = std::max(growthMiB, residentMiB() - before);
            }
            for (int peer : peers) {
                (void)::send(peer, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (reading) (void)::recv(peer, sink.data(), sink.size(), MSG_DONTWAIT);
            }
        }
        growthMiB = std::max(growthMiB, residentMiB() - before);
        for (int peer : peers) ::close(peer);
        ::close(deck);
    }
    state.counters["rss_growth_MiB"] = growthMiB;
    {
        std::lock_guard guard(lock);
        state.counters["answer_max_ms"] = answerMaxMs;
    }
    state.counters["turned_away"] = static_cast<double>(server->turnedAway());
    state.counters["unpaired_served"] = static_cast<double>(unpairedServed.load());
    server->stop();
    scheduler->mainQueue()->sync([&] { admission->shutdown(); });
    scheduler->shutdown();
}
// Unpaired connections, whether they read, main-thread cost per frame of theirs in microseconds.
// With `relay`, one peer through the test relay (the cost is the host's own).
// With `comeback`, a whole host: a crowd of `connections` of `kind`, at most
// `per_s` new connections a second (see unpairedCrowdComeback), and the
// owner's deck coming back (2: its live session having just dropped).
BENCHMARK(BM_UnpairedFlood)
    ->ArgNames({"connections", "reading", "cost_us", "relay", "comeback", "kind", "per_s"})
    ->Args({1, 1, 20, 0, 0, 0, 0})
    ->Args({1, 0, 20, 0, 0, 0, 0})
    ->Args({50, 1, 20, 0, 0, 0, 0})
    ->Args({50, 0, 20, 0, 0, 0, 0})
    ->Args({1, 1, 0, 1, 0, 0, 0})
    ->Args({1, 0, 0, 1, 0, 0, 0})
    ->Args({136, 1, 0, 0, 1, 0, 1000})
    ->Args({136, 1, 0, 0, 1, 1, 200})
    ->Args({136, 1, 0, 0, 1, 1, 1000})
    ->Args({136, 1, 0, 0, 1, 2, 1000})
    ->Args({136, 1, 0, 0, 1, 3, 1000})
    ->Args({136, 1, 0, 0, 2, 1, 1000})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
