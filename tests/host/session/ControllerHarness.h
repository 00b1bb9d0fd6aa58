#pragma once

// A session controller over the simulated Mac, the recording subsystem fakes
// and the recording power port, with a way to put a deck session in place
// (the admission code that normally does so is not involved).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/net/LoopbackTransport.h"
#include "base/runtime/VirtualScheduler.h"
#include "host/session/DiagnosticLines.h"
#include "host/session/HostController.h"
#include "host/session/HostRequestBudget.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimPower.h"
#include "platform/sim/SimSettings.h"
#include "platform/sim/SimSystemInfo.h"
#include "platform/sim/SimWorkspaceEvents.h"
#include "support/RecordingHostServices.h"
#include "support/TestEnvironment.h"

namespace tavelo {

// The registration a test puts in place of the one the relay opened.
struct HostRelayRegistrationTestPeer {
    static void setChannel(HostRelayRegistration& r, std::shared_ptr<MessageChannel> channel) {
        r.channel_ = std::move(channel);
    }
};

// A session put in place without admission or pairing.
struct HostSessionSlotsTestPeer {
    static void setSession(HostSessionSlots& s, std::shared_ptr<MessageChannel> channel,
                           std::shared_ptr<SessionCipher> cipher) {
        s.active_.connection.channel = std::move(channel);
        s.active_.cipher = std::move(cipher);
    }
};

struct HostHandshakeTestPeer {
    static void setCapabilities(HostHandshake& h, ClientCapabilities capabilities) {
        h.deck_.capabilities = capabilities;
    }
};

// A pending candidate put in place as admission would leave it, whatever the active slot holds.
struct HostAdmissionTestPeer {
    static void beginPendingSession(HostAdmission& a, std::shared_ptr<MessageChannel> channel, bool isRelay) {
        a.beginPendingSession({std::move(channel), nullptr, nullptr, isRelay});
    }
};

struct HostControllerTestPeer {
    static void setSession(HostController& c, std::shared_ptr<MessageChannel> channel,
                           std::shared_ptr<SessionCipher> cipher, ClientCapabilities capabilities) {
        HostSessionSlotsTestPeer::setSession(*c.slots_, std::move(channel), std::move(cipher));
        HostHandshakeTestPeer::setCapabilities(*c.handshake_, capabilities);
    }
    // The relay registration as the relay would leave it.
    static void setRelayChannel(HostController& c, std::shared_ptr<MessageChannel> channel) {
        HostRelayRegistrationTestPeer::setChannel(*c.relay_, std::move(channel));
    }
    // A live session's message as the main thread gets it from the channel.
    template <class M>
    static void liveMessage(HostController& c, const M& message) {
        ByteWriter writer(64);
        message.encodePayload(writer);
        const Bytes payload = writer.take();
        ByteReader reader(payload);
        c.liveSessionMessage(FrameHeader{M::channel, M::messageType, 0}, reader);
    }
    // A live session's frame as the channel's thread gets it; true when it was served there.
    template <class M>
    static bool liveFrameOffMain(HostController& c, const M& message, const std::shared_ptr<MessageChannel>& channel) {
        ByteWriter writer(64);
        message.encodePayload(writer);
        const Bytes payload = writer.take();
        ByteReader reader(payload);
        return c.handleLiveFrameOffMain(FrameHeader{M::channel, M::messageType, 0}, reader, c.slots_->generation(),
                                        channel);
    }
    // The budget of the deck's costly actions, counted on another clock.
    static void replaceRequestBudget(HostController& c, std::shared_ptr<const Clock> clock) {
        c.requestBudget_ = std::make_unique<HostRequestBudget>(std::move(clock));
    }
    // The generation of the session in the active slot.
    static uint64_t generation(HostController& c) { return c.slots_->generation(); }
    // A live session's message as the channel's delivery thread gets it; what
    // that thread declines goes on to the main thread. True when it was served there.
    template <class M>
    static bool liveMessageOffMain(HostController& c, const M& message, const std::shared_ptr<MessageChannel>& channel) {
        if (liveFrameOffMain(c, message, channel)) return true;
        liveMessage(c, message);
        return false;
    }
};

namespace test {

struct ControllerHarness : ::testing::Test {
    TempDir dir;
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<CallLog> calls = std::make_shared<CallLog>();
    std::shared_ptr<platform::SimSettings> settings = std::make_shared<platform::SimSettings>();
    std::shared_ptr<platform::SimPermissions> permissions = std::make_shared<platform::SimPermissions>();
    std::shared_ptr<platform::SimSystemInfo> systemInfo = std::make_shared<platform::SimSystemInfo>();
    std::shared_ptr<platform::SimWorkspaceEvents> workspace = platform::SimWorkspaceEvents::create();
    std::shared_ptr<platform::SimPower> power = platform::SimPower::create();
    std::shared_ptr<RecordingHostServiceFactory> services = std::make_shared<RecordingHostServiceFactory>(calls);
    std::shared_ptr<platform::FixedDataFolder> dataFolder = std::make_shared<platform::FixedDataFolder>(dir.path());
    std::shared_ptr<HostDiagnosticLog> log = HostDiagnosticLog::create(*dataFolder, *scheduler);
    std::vector<std::string> systemLines;
    std::shared_ptr<HostController> controller;

    virtual HostEnvironment environment() {
        HostEnvironment env;
        env.scheduler = scheduler;
        env.random = std::make_shared<SeededRandomSource>(1);
        env.dataFolder = dataFolder;
        env.settings = settings;
        env.systemInfo = systemInfo;
        env.permissions = permissions;
        env.workspace = workspace;
        env.diagnosticLog = log;
        env.services = services;
        env.power = power;
        env.systemLog = [this](const std::string& line) { systemLines.push_back(line); };
        return env;
    }
    void build() { controller = HostController::create(environment()); }
    void buildAndStart() {
        build();
        controller->start();
        scheduler->runUntilIdle();
    }
    std::vector<std::string> logLines() {
        scheduler->runUntilIdle();
        return diagnosticMessages(hostLogFile(dir.path()));
    }
    std::vector<std::string> logLines(const std::string& category) {
        std::vector<std::string> out;
        for (auto& line : logLines()) {
            if (line.starts_with("[" + category + "] ")) out.push_back(line.substr(category.size() + 3));
        }
        return out;
    }
    void post(platform::WorkspaceEvent event) {
        workspace->post(event);
        scheduler->runUntilIdle();
    }
};

}  // namespace test
}  // namespace tavelo
