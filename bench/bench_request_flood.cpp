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
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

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
#include "core/wire/Framing.h"
#include "core/wire/HostNoticeMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/audio/HostMicrophoneService.h"
#include "host/input/ClipboardBridge.h"
#include "host/session/HostAdmission.h"
#include "host/session/HostRequestBudget.h"
#include "platform/sim/SimClipboard.h"
#include "platform/sim/SimEventPoster.h"
#include "platform/sim/SimAudioOutput.h"
#include "platform/sim/SimAudioSystem.h"
#include "platform/sim/SimSettings.h"

namespace {

using namespace tavelo;
using Steady = std::chrono::steady_clock;

struct IoThread {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~IoThread() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

struct NoLines : platform::DiagnosticSink {
    void record(std::string_view, std::string_view) override {}
};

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

void BM_RequestFlood(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const std::chrono::microseconds cost(state.range(1));
    auto scheduler = ThreadScheduler::create(4);
    IoThread io;
    LanPlatform platform{io.io, nullptr, nullptr};

    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    double answerMaxMs = 0;
    std::atomic<uint64_t> served{0};

    HostRequestBudget budget(scheduler->clock());
    HostAdmission::Hooks hooks;
    hooks.started = [] { return true; };
    hooks.connectedDevice = [] { return std::nullopt; };
    hooks.setStatus = [](std::string) {};
    hooks.activeFrameOffMain = [](const FrameHeader&, ByteReader&, uint64_t, const std::shared_ptr<MessageChannel>&) {
        return false;
    };
    hooks.activeFrame = [&](const FrameHeader& header, ByteReader& reader, uint64_t,
                            const std::shared_ptr<MessageChannel>&) {
        served.fetch_add(1, std::memory_order_relaxed);
        if (header.type == MessageType::deckAction) {
            reader.getU8();
            const auto sentAt = Steady::time_point(Steady::duration(static_cast<int64_t>(reader.getU64())));
            const double ms = std::chrono::duration<double, std::milli>(Steady::now() - sentAt).count();
            std::lock_guard guard(lock);
            answerMaxMs = std::max(answerMaxMs, ms);
            return;
        }
        // The controller's budget for costly actions, then their cost.
        const bool costly = header.type == MessageType::activateApp || header.type == MessageType::windowControl;
        if (costly && !budget.take(1, header.type)) return;
        spin(cost);
    };
    hooks.pendingFrame = [](const FrameHeader&, ByteReader&, uint64_t, const std::shared_ptr<MessageChannel>&) {};
    hooks.activating = [](uint64_t) {};
    hooks.activeChannelChanged = [] {};
    hooks.sessionBegins = [](const std::shared_ptr<MessageChannel>&, uint64_t) {};
    hooks.ending = [](HostAdmission::Teardown) {};
    hooks.ended = [&](HostAdmission::Teardown) {
        std::lock_guard guard(lock);
        ended = true;
        changed.notify_all();
    };
    hooks.relayCandidateDisplaced = [] {};
    hooks.relayCandidateLeft = [](bool) {};
    auto admission = HostAdmission::create(scheduler, std::make_shared<NoLines>(), std::make_shared<NoLines>(),
                                           nullptr, std::move(hooks));

    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), platform);
    server->setConnectionQueues([&] { return scheduler->makeQueue("tavelo.connection"); });
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport> transport) {
        scheduler->mainQueue()->sync([&] {
            admission->admitLanConnection(transport);
            // A live session as a completed pairing leaves it (the channel gets the cipher too).
            admission->slots()->seal(std::make_shared<SessionCipher>(sessionKey, false));
        });
    });
    server->start();


    double growthMiB = 0;
    double endAfterCloseMs = 0;
    for (auto _ : state) {
        {
            std::lock_guard guard(lock);
            ended = false;
            answerMaxMs = 0;
        }
        served = 0;
        const double before = residentMiB();
        const int deck = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (deck < 0 || ::connect(deck, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("no loopback connection");
            return;
        }
        SessionCipher deckCipher(sessionKey, true);
        Bytes batch;
        const auto start = Steady::now();
        auto nextProbe = start;
        while (Steady::now() - start < std::chrono::duration<double>(floodSeconds())) {
            if (Steady::now() >= nextProbe) {
                const Bytes probe = probeFrame(deckCipher);
                if (::send(deck, probe.data(), probe.size(), MSG_NOSIGNAL) < 0) break;
                nextProbe += std::chrono::milliseconds(100);
                growthMiB = std::max(growthMiB, residentMiB() - before);
            }
            batch.clear();
            for (int i = 0; i < 256; ++i) {
                const Bytes frame = floodFrame(deckCipher, kind);
                batch.insert(batch.end(), frame.begin(), frame.end());
            }
            if (::send(deck, batch.data(), batch.size(), MSG_NOSIGNAL) < 0) break;
        }
        growthMiB = std::max(growthMiB, residentMiB() - before);
        const auto closedAt = Steady::now();
        ::close(deck);
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(120), [&] { return ended; })) {
            state.SkipWithError("the session did not end");
            return;
        }
        endAfterCloseMs = std::chrono::duration<double, std::milli>(Steady::now() - closedAt).count();
    }
    state.counters["rss_growth_MiB"] = growthMiB;
    state.counters["answer_max_ms"] = answerMaxMs;
    state.counters["end_after_close_ms"] = endAfterCloseMs;
    state.counters["served"] = static_cast<double>(served.load());
    server->stop();
    scheduler->mainQueue()->sync([&] { admission->shutdown(); });
    scheduler->shutdown();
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
    IoThread io;
    LanPlatform lan{io.io, nullptr, nullptr};
    auto pasteboard = std::make_shared<platform::SimClipboard>();
    const std::string url = ClipboardFileStore::fileURL(file);
    pasteboard->setByUser({{{platform::PasteboardType::fileURL, Bytes(url.begin(), url.end())}}});
    auto keyboard = KeyboardInjector::create(std::make_shared<platform::SimEventPoster>(), scheduler->mainQueue(),
                                             scheduler->clock(), {pasteboard, nullptr, nullptr, {}});
    auto files = std::make_shared<ClipboardFileStore>(folder / "installed", [] { return std::string("one"); });
    auto bridge = ClipboardBridge::create(keyboard, pasteboard, files, *scheduler);

    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    std::atomic<uint64_t> answered{0};

    HostAdmission::Hooks hooks;
    hooks.started = [] { return true; };
    hooks.connectedDevice = [] { return std::nullopt; };
    hooks.setStatus = [](std::string) {};
    hooks.activeFrameOffMain = [](const FrameHeader&, ByteReader&, uint64_t, const std::shared_ptr<MessageChannel>&) {
        return false;
    };
    hooks.activeFrame = [&](const FrameHeader& header, ByteReader& reader, uint64_t,
                            const std::shared_ptr<MessageChannel>&) {
        if (header.type != MessageType::clipboardCommand) return;
        if (ClipboardCommand::decode(reader).action != ClipboardCommandAction::read) return;
        bridge->captureCurrentClipboard([&](Clipboard) { answered.fetch_add(1, std::memory_order_relaxed); });
    };
    hooks.pendingFrame = [](const FrameHeader&, ByteReader&, uint64_t, const std::shared_ptr<MessageChannel>&) {};
    hooks.activating = [](uint64_t) {};
    hooks.activeChannelChanged = [] {};
    hooks.sessionBegins = [](const std::shared_ptr<MessageChannel>&, uint64_t) {};
    // The session's end releases the keyboard, as the controller's teardown does.
    hooks.ending = [&](HostAdmission::Teardown) { keyboard->releaseAll(); };
    hooks.ended = [&](HostAdmission::Teardown) {
        std::lock_guard guard(lock);
        ended = true;
        changed.notify_all();
    };
    hooks.relayCandidateDisplaced = [] {};
    hooks.relayCandidateLeft = [](bool) {};
    auto admission = HostAdmission::create(scheduler, std::make_shared<NoLines>(), std::make_shared<NoLines>(),
                                           nullptr, std::move(hooks));

    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), lan);
    server->setConnectionQueues([&] { return scheduler->makeQueue("tavelo.connection"); });
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport> transport) {
        scheduler->mainQueue()->sync([&] {
            admission->admitLanConnection(transport);
            admission->slots()->seal(std::make_shared<SessionCipher>(sessionKey, false));
        });
    });
    server->start();

    double growthMiB = 0;
    double nextPasteMs = 0;
    double nextPasteAfterEndMs = 0;
    for (auto _ : state) {
        {
            std::lock_guard guard(lock);
            ended = false;
        }
        answered = 0;
        const double before = residentMiB();
        const int deck = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (deck < 0 || ::connect(deck, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("no loopback connection");
            return;
        }
        SessionCipher deckCipher(sessionKey, true);
        Bytes batch;
        uint32_t transfer = 0;
        const auto start = Steady::now();
        auto nextSample = start;
        while (Steady::now() - start < std::chrono::duration<double>(floodSeconds())) {
            if (Steady::now() >= nextSample) {
                growthMiB = std::max(growthMiB, residentMiB() - before);
                nextSample += std::chrono::milliseconds(100);
            }
            batch.clear();
            for (int i = 0; i < 64; ++i) {
                const Bytes frame = sealed(deckCipher, MessageType::clipboardCommand,
                                           encodedPayload(ClipboardCommand{ClipboardCommandAction::read, ++transfer}));
                batch.insert(batch.end(), frame.begin(), frame.end());
            }
            if (::send(deck, batch.data(), batch.size(), MSG_NOSIGNAL) < 0) break;
        }
        const auto closedAt = Steady::now();
        ::close(deck);
        std::unique_lock guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(120), [&] { return ended; })) {
            state.SkipWithError("the session did not end");
            return;
        }
        guard.unlock();
        const auto endedAt = Steady::now();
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
    server->stop();
    scheduler->mainQueue()->sync([&] { admission->shutdown(); });
    scheduler->shutdown();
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
        MicFormat format;
        format.generation = 1;
        format.codec = MicCodec::pcmS16LE;
        format.sampleRate = 48'000;
        format.channels = 1;
        format.samplesPerFrame = 480;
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
    IoThread io;
    LanPlatform platform{io.io, nullptr, nullptr};

    std::mutex lock;
    std::condition_variable changed;
    bool ended = false;
    double answerMaxMs = 0;

    auto audio = platform::SimAudioSystem::create();
    audio->installDriver();
    HostMicrophoneService::Environment env;
    env.scheduler = scheduler;
    env.devices = std::make_shared<SlowDevices>(audio, cost);
    env.outputs = platform::SimAudioOutputUnits::create();
    env.settings = std::make_shared<platform::SimSettings>();
    env.hotkeys = std::make_shared<NoKeys>();
    env.diagnostics = std::make_shared<NoLines>();
    std::shared_ptr<HostMicrophoneService> microphone;
    scheduler->mainQueue()->sync([&] {
        microphone = HostMicrophoneService::create(std::move(env));
        microphone->start();
    });

    HostAdmission::Hooks hooks;
    hooks.started = [] { return true; };
    hooks.connectedDevice = [] { return std::nullopt; };
    hooks.setStatus = [](std::string) {};
    hooks.activeFrameOffMain = [&](const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                   const std::shared_ptr<MessageChannel>&) {
        if (!microphone->handles(header.type)) return false;
        microphone->route(header, reader.unread(), generation);
        return true;
    };
    hooks.activeFrame = [&](const FrameHeader& header, ByteReader& reader, uint64_t,
                            const std::shared_ptr<MessageChannel>&) {
        if (header.type != MessageType::deckAction) return;
        reader.getU8();
        const auto sentAt = Steady::time_point(Steady::duration(static_cast<int64_t>(reader.getU64())));
        const double ms = std::chrono::duration<double, std::milli>(Steady::now() - sentAt).count();
        std::lock_guard guard(lock);
        answerMaxMs = std::max(answerMaxMs, ms);
    };
    hooks.pendingFrame = [](const FrameHeader&, ByteReader&, uint64_t, const std::shared_ptr<MessageChannel>&) {};
    hooks.activating = [&](uint64_t generation) { microphone->connectionActivated(generation); };
    hooks.activeChannelChanged = [] {};
    hooks.sessionBegins = [](const std::shared_ptr<MessageChannel>&, uint64_t) {};
    hooks.ending = [](HostAdmission::Teardown) {};
    hooks.ended = [&](HostAdmission::Teardown) {
        microphone->sessionDidEnd();
        std::lock_guard guard(lock);
        ended = true;
        changed.notify_all();
    };
    hooks.relayCandidateDisplaced = [] {};
    hooks.relayCandidateLeft = [](bool) {};
    auto admission = HostAdmission::create(scheduler, std::make_shared<NoLines>(), std::make_shared<NoLines>(),
                                           nullptr, std::move(hooks));

    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), platform);
    server->setConnectionQueues([&] { return scheduler->makeQueue("tavelo.connection"); });
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport> transport) {
        scheduler->mainQueue()->sync([&] {
            admission->admitLanConnection(transport);
            admission->slots()->seal(std::make_shared<SessionCipher>(sessionKey, false));
            // The encrypted session begins, as a completed pairing begins it.
            microphone->sessionDidBegin(admission->slots()->activeChannel(), ClientCapabilities::microphoneUplink,
                                        admission->slots()->generation());
        });
    });
    server->start();

    double growthMiB = 0;
    double endAfterCloseMs = 0;
    double nextDeckMs = 0;
    uint64_t nextGeneration = 1'000'000;
    for (auto _ : state) {
        {
            std::lock_guard guard(lock);
            ended = false;
            answerMaxMs = 0;
        }
        const double before = residentMiB();
        const int deck = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(*server->port());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (deck < 0 || ::connect(deck, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            state.SkipWithError("no loopback connection");
            return;
        }
        SessionCipher deckCipher(sessionKey, true);
        Bytes batch;
        uint32_t n = 0;
        const auto start = Steady::now();
        auto nextProbe = start;
        while (Steady::now() - start < std::chrono::duration<double>(floodSeconds())) {
            if (Steady::now() >= nextProbe) {
                const Bytes probe = probeFrame(deckCipher);
                if (::send(deck, probe.data(), probe.size(), MSG_NOSIGNAL) < 0) break;
                nextProbe += std::chrono::milliseconds(100);
                growthMiB = std::max(growthMiB, residentMiB() - before);
            }
            batch.clear();
            for (int i = 0; i < 256; ++i) {
                const Bytes frame = micFrame(deckCipher, kind, n++);
                batch.insert(batch.end(), frame.begin(), frame.end());
            }
            if (::send(deck, batch.data(), batch.size(), MSG_NOSIGNAL) < 0) break;
        }
        growthMiB = std::max(growthMiB, residentMiB() - before);
        const auto closedAt = Steady::now();
        ::close(deck);
        {
            std::unique_lock guard(lock);
            if (!changed.wait_for(guard, std::chrono::seconds(120), [&] { return ended; })) {
                state.SkipWithError("the session did not end");
                return;
            }
        }
        endAfterCloseMs = std::chrono::duration<double, std::milli>(Steady::now() - closedAt).count();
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
    state.counters["answer_max_ms"] = answerMaxMs;
    state.counters["end_after_close_ms"] = endAfterCloseMs;
    state.counters["next_deck_ms"] = nextDeckMs;
    server->stop();
    scheduler->mainQueue()->sync([&] {
        admission->shutdown();
        microphone->prepareForTermination();
    });
    scheduler->shutdown();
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

}  // namespace
