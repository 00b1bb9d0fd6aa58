/*
 * Runs a complete host and a client deck in one process for end-to-end audio tests. The host's
 * controller gets its streamer and microphone from a service factory that keeps a reference to
 * both, so a test can query the same instances. Pairing goes from the listener's port through
 * connection, hello and PIN exchange to an installed cipher; stream messages then arrive on that
 * channel and collect in vectors under the deck's lock. Controller state is reached by blocking
 * calls onto the main queue, while both network ends share one I/O context and its thread.
 * Teardown depends on the order of its steps.
 */
#pragma once

// A session controller with the real audio subsystems over a private sound
// server, on real threads, listening on 127.0.0.1; and a deck built from the
// core library that pairs with it by PIN over TCP and keeps what it receives.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime/ThreadScheduler.h"
#include "core/identity/IdentityStore.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/MicrophoneMessages.h"
#include "host/audio/DeviceAudioCapturer.h"
#include "host/audio/FFmpegAACEncoder.h"
#include "host/audio/HostAudioStreamer.h"
#include "host/audio/HostMicrophoneService.h"
#include "host/audio/KeyboardInjectorHotkeys.h"
#include "host/session/LoopbackHost.h"
#include "platform/linux/PulseAudioOutput.h"
#include "platform/linux/PulseAudioSystem.h"
#include "support/PrivatePulseAudio.h"
#include "support/TestEnvironment.h"

namespace tavelo::test {

// The recording fakes, except the system-audio streamer and the microphone
// service, which run over the sound server. Dictation hotkeys are recorded.
class PairedAudioServices final : public HostServiceFactory {
public:
    PairedAudioServices(std::shared_ptr<Scheduler> scheduler, std::shared_ptr<platform::PulseAudioSystem> pulse,
                        std::string server, std::shared_ptr<HostDiagnosticLog> log)
        : scheduler_(std::move(scheduler)), pulse_(std::move(pulse)), server_(std::move(server)), log_(std::move(log)) {}

    std::shared_ptr<InputServices> makeInputServices() override { return others_.makeInputServices(); }
    std::shared_ptr<StreamingServices> makeStreamingServices() override { return others_.makeStreamingServices(); }
    std::shared_ptr<FocusServices> makeFocusServices() override { return others_.makeFocusServices(); }
    std::shared_ptr<AudioServices> makeAudioServices() override {
        HostAudioStreamer::Options options;
        options.mainQueue = scheduler_->mainQueue();
        options.capturer = std::make_shared<DeviceAudioCapturer>(pulse_, pulse_, *scheduler_);
        // Captures a copy of the shared pointer rather than this, so the callback keeps the audio
        // system alive by itself and does not depend on how long the factory lives.
        options.defaultOutputUID = [pulse = pulse_] { return pulse->defaultOutputUID(); };
        options.monitoredDevices = pulse_;
        options.encoderFactory = FFmpegAACEncoder::factory();
        options.diagnosticLog = log_;
        // The member is a second owner beside the caller: a test can ask for its status, and the
        // streamer outlives the controller until the factory goes. Another call would replace it
        // here.
        streamer = HostAudioStreamer::create(std::move(options));
        return streamer;
    }
    std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices&) override {
        HostMicrophoneService::Environment env;
        env.scheduler = scheduler_;
        env.devices = pulse_;
        // The output units get the private server's address as well as the shared connection, so
        // microphone playback is aimed at the same server that the capture side uses.
        env.outputs = platform::PulseAudioOutputUnits::create({.server = server_}, pulse_);
        env.permissions = std::make_shared<platform::SimPermissions>();
        env.settings = std::make_shared<platform::SimSettings>();
        // The callback holds a bare this, so key events may arrive only while the factory exists.
        // It appends under the lock, and a test reading the keys must take the same lock.
        env.hotkeys = std::make_shared<KeyboardInjectorHotkeys>(
            [this](const KeyEvent& e) {
                std::lock_guard guard(lock);
                keys.emplace_back(e, scheduler_->clock()->uptime());
            },
            nullptr);
        env.diagnostics = log_;
        microphone = HostMicrophoneService::create(std::move(env));
        return microphone;
    }

    // Made on the main thread; read there.
    std::shared_ptr<HostAudioStreamer> streamer;
    std::shared_ptr<HostMicrophoneService> microphone;
    // The dictation hotkeys with the uptime they were pressed or released at.
    std::mutex lock;
    std::vector<std::pair<KeyEvent, double>> keys;

private:
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<platform::PulseAudioSystem> pulse_;
    std::string server_;
    std::shared_ptr<HostDiagnosticLog> log_;
    RecordingHostServiceFactory others_{std::make_shared<CallLog>()};
};

// The deck: the initiator of a LAN session, its callbacks on a queue of its own.
class PairedDeck {
public:
    PairedDeck(uint16_t port, Scheduler& scheduler, boost::asio::io_context& io)
        : identity_(IdentityKey::generate()) {
        auto transport = NWConnectionTransport::connect("127.0.0.1", port, scheduler.makeQueue("deck"),
                                                        LanPlatform{io, nullptr, nullptr});
        channel_ = MessageChannel::create(std::move(transport), scheduler);
        // Both callbacks are installed before start(), so no early state change or message is
        // missed. The ready flag latches: a later state does not clear it, so it tells that the
        // connection came up once, not that it is still up.
        channel_->setOnState([this](const TransportState& s) {
            std::lock_guard guard(lock);
            if (s == TransportState::ready()) ready_ = true;
        });
        channel_->setOnMessage([this](const FrameHeader& header, ByteReader& reader) { received(header, reader); });
        channel_->start();
    }
    ~PairedDeck() { stop(); }
    PairedDeck(const PairedDeck&) = delete;
    PairedDeck& operator=(const PairedDeck&) = delete;

    bool ready() {
        std::lock_guard guard(lock);
        return ready_;
    }
    bool paired() {
        std::lock_guard guard(lock);
        return paired_;
    }
    void hello(ClientCapabilities capabilities) { channel_->send(Hello{15, "iPad13,4", "Audio Deck", capabilities.rawValue}); }
    // Needs a ready channel and a host that already has pairing in progress. The state machine is
    // created and started under the lock because received() uses it from the deck's queue. Its
    // events are handled after the lock is released: handle() takes the same non-recursive mutex
    // on completion and would deadlock.
    void pair(const std::string& pin) {
        std::vector<PairingStateMachine::Event> events;
        {
            std::lock_guard guard(lock);
            pairing_ = std::make_unique<PairingStateMachine>(PairingRole::initiator, PairMode::pin, pin,
                                                             PairingCrypto::pairingSalt(), identity_);
            events = pairing_->start();
        }
        handle(events);
    }
    template <typename M>
    void send(const M& message) {
        channel_->send(message);
    }
    // The callbacks point at this object, so they are detached before the channel stops. The
    // destructor calls this too, so after an explicit stop the sequence runs a second time.
    void stop() {
        channel_->setOnState(nullptr);
        channel_->setOnMessage(nullptr);
        channel_->stop();
    }

    // Guards the three vectors below and also the pairing state and flags. Hold it once to read
    // formats and frames together, but don't call frameCount(), ready() or paired() while holding
    // it, as they lock it themselves.
    std::mutex lock;
    std::vector<AudioFormat> formats;
    std::vector<std::pair<size_t, AudioFrame>> frames;  // with the index of the format before them
    std::vector<MicStatus> micStatuses;

    size_t frameCount() {
        std::lock_guard guard(lock);
        return frames.size();
    }

private:
    void received(const FrameHeader& header, ByteReader& reader) {
        std::vector<PairingStateMachine::Event> events;
        {
            std::lock_guard guard(lock);
            if (header.type == MessageType::audioFormat) formats.push_back(AudioFormat::decode(reader));
            // A frame that comes before any format is dropped, since size() - 1 would wrap around
            // on an empty vector. After two formats a frame is stored with index 1, which lets a
            // test sort frames by generation when the stream restarts.
            if (header.type == MessageType::audioFrame && !formats.empty()) {
                frames.emplace_back(formats.size() - 1, AudioFrame::decode(reader));
            }
            if (header.type == MessageType::micStatus) micStatuses.push_back(MicStatus::decode(reader));
            // Pairing messages that arrive before pair() has made the state machine are ignored.
            if (isPairingType(header.type) && pairing_) events = pairing_->receive(header, reader);
        }
        handle(events);
    }
    // Takes the events in order, so a frame listed before the completion is handed to the channel
    // before the cipher is installed. Must be called without the lock.
    void handle(const std::vector<PairingStateMachine::Event>& events) {
        for (const auto& event : events) {
            if (const auto* out = std::get_if<PairingStateMachine::Send>(&event)) {
                channel_->sendRawReliable(out->frame);
            } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
                channel_->installCipher(std::make_shared<SessionCipher>(done->success.sessionKey, true));
                // Set after the cipher is in place, so whoever sees paired() return true can send
                // over the encrypted channel.
                std::lock_guard guard(lock);
                paired_ = true;
            }
        }
    }

    IdentityKey identity_;
    std::shared_ptr<MessageChannel> channel_;
    std::unique_ptr<PairingStateMachine> pairing_;
    bool ready_ = false;
    bool paired_ = false;
};

// The host: its controller, built and driven on the main queue of real threads.
class PairedAudioHost {
public:
    explicit PairedAudioHost(const PrivatePulseAudio& server)
        : scheduler(ThreadScheduler::create(3)),
          main(scheduler->mainQueue()),
          pulse(platform::PulseAudioSystem::create({.server = server.server()})),
          work_(boost::asio::make_work_guard(io)),
          ioThread_([this] { io.run(); }) {
        auto dataFolder = std::make_shared<platform::FixedDataFolder>(dir_.path());
        log = HostDiagnosticLog::create(*dataFolder, *scheduler);
        services = std::make_shared<PairedAudioServices>(scheduler, pulse, server.server(), log);
        HostEnvironment env = simulatedHostEnvironment(scheduler, 42, dataFolder, log, services);
        env.identityStore = std::make_shared<InMemoryIdentityStore>(IdentityKey::generate());
        env.lanNetwork = std::make_shared<LoopbackLanNetwork>(io);
        // The blocking call lets the lambda refer to the local environment, and the controller has
        // been started by the time the constructor returns.
        main->sync([&] {
            controller = HostController::create(env);
            controller->start();
        });
    }
    ~PairedAudioHost() {
        // The deck goes first, while the I/O thread and the host still run to serve its closing.
        // The controller is then released on the queue that built it.
        deck.reset();
        main->sync([&] { controller.reset(); });
        work_.reset();
        // Makes run() return even with operations still pending. The join must follow, because
        // destroying a joinable std::thread ends the process.
        io.stop();
        ioThread_.join();
        pulse->shutdown();
        // Device changes the shutdown announced run now, while the pool still
        // runs work: a task left queued at shutdown keeps what it holds for good.
        main->sync([] {});
        log->drain();
        scheduler->shutdown();
    }
    PairedAudioHost(const PairedAudioHost&) = delete;
    PairedAudioHost& operator=(const PairedAudioHost&) = delete;

    template <typename F>
    auto onMain(F f) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            main->sync(f);
        } else {
            // The optional gives the result a place to be filled from the other thread without
            // needing a default constructor. The value is returned by copy, so a caller holds a
            // snapshot that may already be out of date.
            std::optional<R> result;
            main->sync([&] { result = f(); });
            return *result;
        }
    }

    // Connects a deck with `capabilities` and pairs it by the host's PIN;
    // true once the session is live on both sides.
    bool pairDeck(ClientCapabilities capabilities) {
        const bool listening = eventually([&] {
            return onMain([&]() -> bool {
                auto listener = controller->lanPresence().listener();
                // A port of 0 means the listener is not bound yet, and the PIN is needed further
                // down, so both must be there before the deck connects.
                return listener && listener->port().value_or(0) != 0 && !controller->snapshot()->pin.empty();
            });
        });
        if (!listening) return false;
        const uint16_t port = onMain([&] { return controller->lanPresence().listener()->port().value_or(0); });
        deck = std::make_unique<PairedDeck>(port, *scheduler, io);
        if (!eventually([&] { return deck->ready(); })) return false;
        deck->hello(capabilities);
        // The deck opens the PIN exchange, so it waits until the hello has made the host ready to
        // pair. The PIN is read after that, from the current snapshot.
        if (!eventually([&] { return onMain([&] { return controller->pairingInProgress(); }); })) return false;
        deck->pair(onMain([&] { return controller->snapshot()->pin; }));
        return eventually([&] {
            return deck->paired() &&
                   onMain([&] { return controller->sessionIsEncrypted() && controller->snapshot()->connectedDevice.has_value(); });
        });
    }

    std::shared_ptr<ThreadScheduler> scheduler;
    std::shared_ptr<SerialQueue> main;
    std::shared_ptr<platform::PulseAudioSystem> pulse;
    boost::asio::io_context io;
    std::shared_ptr<HostDiagnosticLog> log;
    std::shared_ptr<PairedAudioServices> services;
    std::shared_ptr<HostController> controller;
    // Null until pairDeck() finds the host listening. It stays set when a later pairing step
    // fails, and another pairDeck() connects the new deck before the old one is destroyed.
    std::unique_ptr<PairedDeck> deck;

private:
    TempDir dir_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread ioThread_;
};

}  // namespace tavelo::test
