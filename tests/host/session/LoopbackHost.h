#pragma once

// One host whose controller runs on the virtual clock over the simulated Mac
// and the recording subsystem fakes, reached over real loopback sockets, and
// the channel end every deck of the session tests is built on.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/LanTestSupport.h"
#include "support/LoopbackLanNetwork.h"
#include "core/channel/MessageChannel.h"
#include "core/secure/PairingCrypto.h"
#include "core/secure/PairingStateMachine.h"
#include "core/secure/SessionCipher.h"
#include "base/runtime/VirtualScheduler.h"
#include "host/session/DiagnosticLines.h"
#include "host/session/HostController.h"
#include "platform/sim/SimBonjourAdvertiser.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimSettings.h"
#include "platform/sim/SimSystemInfo.h"
#include "platform/sim/SimWorkspaceEvents.h"
#include "support/RecordingHostServices.h"
#include "support/SimHostEnvironment.h"
#include "support/TestEnvironment.h"

namespace tavelo::test {

inline constexpr const char* waitingStatus = "Advertising as \u201CSimulated Mac\u201D \u2014 waiting for an iPad";

inline bool isPairingType(MessageType type) {
    return type == MessageType::pairBegin || type == MessageType::kxEphemeral || type == MessageType::kxConfirm ||
           type == MessageType::pairIdentity || type == MessageType::pairResult;
}

// The parts of a test host: its folder, the socket I/O and the virtual clock,
// the recording services, the diagnostic log and the controller, which the
// test builds from `loopbackEnvironment`.
struct LoopbackHost {
    TempDir dir;
    boost::asio::io_context io;
    std::shared_ptr<VirtualScheduler> scheduler;
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    std::shared_ptr<RecordingHostServiceFactory> services = std::make_shared<RecordingHostServiceFactory>(calls);
    std::shared_ptr<platform::FixedDataFolder> dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log;
    std::shared_ptr<HostController> controller;
    // The workspace events of the environments built here; tests post to it.
    std::shared_ptr<platform::SimWorkspaceEvents> workspace = platform::SimWorkspaceEvents::create();
    // How long `pump` waits when the test names no limit.
    std::chrono::milliseconds pumpLimit{5000};

    explicit LoopbackHost(std::shared_ptr<VirtualScheduler> virtualScheduler = VirtualScheduler::create())
        : scheduler(std::move(virtualScheduler)), log(HostDiagnosticLog::create(*dataFolder, *scheduler)) {}
    ~LoopbackHost() {
        controller.reset();
        settle();
    }
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    // The simulated environment with the recording services and the LAN on loopback.
    HostEnvironment loopbackEnvironment(uint64_t seed) {
        HostEnvironment env = simulatedHostEnvironment(scheduler, seed, dataFolder, log, services);
        env.lanNetwork = std::make_shared<LoopbackLanNetwork>(io);
        env.workspace = workspace;
        return env;
    }

    bool pump(const std::function<bool()>& done, std::optional<std::chrono::milliseconds> limit = std::nullopt) {
        return lan::pumpUntil(io, *scheduler, done, limit.value_or(pumpLimit));
    }
    void settle() { lan::settle(io, *scheduler); }
    void advance(double seconds) {
        scheduler->advance(seconds);
        settle();
    }
    uint16_t port() const { return controller->lanPresence().listener()->port().value_or(0); }
    std::string status() const { return controller->snapshot()->statusText; }
    std::string pin() const { return controller->snapshot()->pin; }
    std::string code() const { return controller->snapshot()->relayCode; }

    std::vector<std::string> logLines() const { return diagnosticMessages(hostLogFile(dir.path())); }
    size_t logCount(const std::string& text) const {
        size_t n = 0;
        for (const auto& line : logLines()) n += line.find(text) != std::string::npos;
        return n;
    }
};

// The channel end of a deck built from the core library: keeps the transport
// states and the type of every message, hands the pairing messages to its
// pairing and installs the session cipher once that pairing completes.
struct DeckChannel {
    explicit DeckChannel(IdentityKey key) : identity(std::move(key)) {}
    virtual ~DeckChannel() {
        if (!channel) return;
        channel->setOnState(nullptr);
        channel->setOnMessage(nullptr);
        channel->stop();
    }
    DeckChannel(const DeckChannel&) = delete;
    DeckChannel& operator=(const DeckChannel&) = delete;

    // Starts the channel over `transport`; each message goes to `received`
    // first, a pairing message then to the pairing.
    void open(std::shared_ptr<Transport> transport, Scheduler& scheduler) {
        channel = MessageChannel::create(std::move(transport), scheduler);
        channel->setOnState([this](const TransportState& s) { states.push_back(s); });
        channel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) {
            types.push_back(header.type);
            received(header, reader);
            if (isPairingType(header.type) && pairing) handle(pairing->receive(header, reader));
        });
        channel->start();
    }
    virtual void received(const FrameHeader&, ByteReader&) {}

    // Pairs by PIN as the initiator.
    void pair(const std::string& pin) {
        pairing = std::make_unique<PairingStateMachine>(PairingRole::initiator, PairMode::pin, pin,
                                                        PairingCrypto::pairingSalt(), identity);
        handle(pairing->start());
    }
    void handle(const std::vector<PairingStateMachine::Event>& events) {
        for (const auto& event : events) {
            if (const auto* send = std::get_if<PairingStateMachine::Send>(&event)) {
                channel->sendRawReliable(send->frame);
            } else if (const auto* done = std::get_if<PairingStateMachine::Completed>(&event)) {
                channel->installCipher(std::make_shared<SessionCipher>(done->success.sessionKey, true));
                sessionKey = done->success.sessionKey;
            } else if (const auto* failed = std::get_if<PairingStateMachine::Failed>(&event)) {
                failure = failed->reason;
            }
        }
    }

    bool ready() const { return std::find(states.begin(), states.end(), TransportState::ready()) != states.end(); }
    bool closed() const {
        return std::any_of(states.begin(), states.end(), [](const TransportState& s) { return s.isTerminal(); });
    }
    size_t count(MessageType type) const { return static_cast<size_t>(std::count(types.begin(), types.end(), type)); }

    IdentityKey identity;
    std::shared_ptr<MessageChannel> channel;
    std::unique_ptr<PairingStateMachine> pairing;
    std::vector<TransportState> states;
    std::vector<MessageType> types;
    std::optional<Bytes> sessionKey;
    std::optional<PairFailureReason> failure;
};

}  // namespace tavelo::test
