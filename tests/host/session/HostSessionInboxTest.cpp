// The requests of a live deck on their way to the main thread: they wait in a
// bounded line that holds the deck's socket while the main thread is behind,
// a newer request of a kind where only the newest matters replaces the one
// waiting, another deck is served between them, and the deck's last actions
// take effect after its connection has ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "core/wire/AppMessages.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/HelloMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/session/ControllerHarness.h"
#include "host/session/HostAdmission.h"
#include "host/session/HostRequestBudget.h"
#include "host/session/HostSessionInbox.h"
#include "host/session/ScriptedDeck.h"
#include "support/HandRunMainScheduler.h"
#include "support/QuietAdmissionHooks.h"

namespace tavelo {
namespace {

using test::ScriptedDeck;
using test::HandRunMainScheduler;
using test::ScriptedSocket;

struct SessionInbox : test::ControllerHarness {
    // The calls of the services whose name starts with one of `names`, in order.
    std::vector<std::string> callsOf(std::initializer_list<const char*> names) {
        std::vector<std::string> found;
        for (const auto& call : calls->calls()) {
            for (const char* name : names) {
                if (call.starts_with(name)) found.push_back(call);
            }
        }
        return found;
    }
};

// The deck pastes, opens an app and closes a window, asks for the app list and
// the Mac's clipboard, and is gone at once: its heartbeat's answer fails before
// the main thread takes the requests. The actions are carried out in the order
// sent; nothing is built for the deck; the session ends once, after them.
TEST_F(SessionInbox, ADecksLastActionsTakeEffectInOrderWhenItClosesRightAfterThem) {
    buildAndStart();
    ScriptedDeck alpha(*controller, *scheduler);
    calls->clear();

    Bytes chunk;
    alpha.add(chunk, Heartbeat{1, 0});
    alpha.add(chunk, Clipboard{7, std::string(ClipboardPolicy::textMIME), Bytes{'h', 'i'}});
    alpha.add(chunk, ClipboardCommand{ClipboardCommandAction::paste, 7});
    alpha.add(chunk, ActivateApp{42, "com.example.app"});
    alpha.add(chunk, WindowControl{WindowControlAction::close});
    alpha.add(chunk, RequestRunningApps{});
    alpha.add(chunk, ClipboardCommand{ClipboardCommandAction::read, 8});
    alpha.add(chunk, ClipboardCommand{ClipboardCommandAction::copy, 0});
    alpha.socket->peerGone = true;
    alpha.socket->arrive(std::move(chunk));
    alpha.socket->arrive(std::nullopt);
    scheduler->runUntilIdle();

    EXPECT_EQ(callsOf({"input.installClipboardAndPaste", "input.copySelection", "input.captureCurrentClipboard",
                       "input.releaseAllKeys", "focus.activateDockApp", "focus.performWindowControl",
                       "focus.sendRunningApps", "streaming.sendDisplayList"}),
              (std::vector<std::string>{"input.installClipboardAndPaste", "focus.activateDockApp 42 com.example.app",
                                        "focus.performWindowControl", "input.copySelection",
                                        "input.releaseAllKeys"}));
    EXPECT_FALSE(controller->activeChannel());
}

// While the main thread is behind, a newer picker request, a newer activation
// of the same app and a newer app-list request replace the waiting one; every
// other request keeps its place and its order.
TEST_F(SessionInbox, ANewerRequestOfWhichOnlyTheNewestMattersReplacesTheWaitingOne) {
    buildAndStart();
    ScriptedDeck alpha(*controller, *scheduler);
    calls->clear();
    // Activations are counted as they are read, replaced ones too: here each
    // is read a second after the one before, so all are within the budget.
    struct SecondPerLook final : Clock {
        mutable double seconds = 0;
        double uptime() const override { return seconds += 1; }
        WallTime now() const override { return {}; }
    };
    HostControllerTestPeer::replaceRequestBudget(*controller, std::make_shared<SecondPerLook>());

    Bytes chunk;
    for (uint16_t i = 1; i <= 100; ++i) {
        alpha.add(chunk, ShowAirPlayPicker{static_cast<uint16_t>(600 + i), 300});
        alpha.add(chunk, ActivateApp{42, "com.example.app"});
        alpha.add(chunk, RequestRunningApps{});
        if (i % 50 == 0) alpha.add(chunk, ActivateApp{i, "com.example.other"});
    }
    alpha.socket->arrive(std::move(chunk));
    scheduler->runUntilIdle();

    EXPECT_EQ(callsOf({"streaming.openAirPlayPicker", "focus.activateDockApp", "focus.sendRunningApps"}),
              (std::vector<std::string>{"focus.activateDockApp 50 com.example.other",
                                        "streaming.openAirPlayPicker 700x300",
                                        "focus.activateDockApp 42 com.example.app", "focus.sendRunningApps",
                                        "focus.activateDockApp 100 com.example.other"}));
    EXPECT_TRUE(controller->activeChannel());
}

// A live deck floods app activations of many apps; a second deck connects and
// says Hello meanwhile. The host answers the second deck after a few of the
// first deck's requests, not after all of them.
TEST_F(SessionInbox, AnotherDeckIsAnsweredBetweenTheRequestsOfAFloodingDeck) {
    constexpr uint32_t flood = 2000;
    buildAndStart();
    ScriptedDeck alpha(*controller, *scheduler);
    calls->clear();

    Bytes chunk;
    for (uint32_t i = 0; i < flood; ++i) alpha.add(chunk, ActivateApp{1000 + i, "com.example.app"});
    alpha.socket->arrive(std::move(chunk));

    auto betaSocket = std::make_shared<ScriptedSocket>();
    auto beta = std::make_shared<NWConnectionTransport>(betaSocket, scheduler->makeQueue("beta connection"),
                                                        NWConnectionTransport::defaultMaxReceive);
    controller->admission().admitLanConnection(beta);
    beta->start();
    betaSocket->stateHandler(TcpConnection::State::ready, {});
    std::optional<size_t> servedBeforeAnswer;
    betaSocket->onWrite = [&] {
        if (!servedBeforeAnswer) servedBeforeAnswer = calls->withPrefix("focus.activateDockApp").size();
    };
    betaSocket->arrive(Framing::encodeReliableRaw(ChannelID::control, MessageType::hello, 0,
                                                  encodedPayload(Hello{15, "iPad13,4", "Beta", 0})));
    scheduler->runUntilIdle();

    ASSERT_TRUE(servedBeforeAnswer.has_value()) << "the second deck got no answer";
    EXPECT_LT(*servedBeforeAnswer, 10u);
    EXPECT_EQ(calls->withPrefix("focus.activateDockApp").size(), static_cast<size_t>(HostRequestBudget::burst));
}

// A deck that floods a costly action has a burst of it carried out, then ten a
// second; the rest is dropped as it is read. Each kind has its own budget.
TEST_F(SessionInbox, AFloodOfACostlyActionIsCarriedOutOnlyWithinItsBudget) {
    buildAndStart();
    ScriptedDeck alpha(*controller, *scheduler);
    calls->clear();
    auto flood = [&](uint32_t from) {
        Bytes chunk;
        for (uint32_t i = 0; i < 100; ++i) {
            alpha.add(chunk, WindowControl{WindowControlAction::minimize});
            alpha.add(chunk, ActivateApp{from + i, "com.example.app"});
            alpha.add(chunk, ClipboardCommand{ClipboardCommandAction::copy, 0});
        }
        alpha.socket->arrive(std::move(chunk));
        scheduler->runUntilIdle();
    };
    auto carriedOut = [&] {
        return std::vector<size_t>{calls->count("focus.performWindowControl"),
                                   calls->withPrefix("focus.activateDockApp").size(),
                                   calls->count("input.copySelection")};
    };
    flood(1000);
    EXPECT_EQ(carriedOut(), std::vector<size_t>(3, 20));
    scheduler->advance(1.0);
    flood(2000);
    EXPECT_EQ(carriedOut(), std::vector<size_t>(3, 30));
    EXPECT_TRUE(controller->activeChannel());
}

// The budget counts a request when it is read: a deck that sends 30 pastes at
// once has the same ones carried out whether the main thread serves them at
// once or takes a second over each.
TEST_F(SessionInbox, WhatTheBudgetDropsDoesNotDependOnHowFastTheMainThreadServes) {
    // The host's clock, moving on by `secondsPerPaste` for each paste the main thread carries out.
    struct MainThreadClock final : Clock {
        std::shared_ptr<const Clock> base;
        std::shared_ptr<test::CallLog> calls;
        double secondsPerPaste = 0;
        double uptime() const override {
            return base->uptime() + secondsPerPaste * static_cast<double>(calls->count("input.pasteCurrentClipboard"));
        }
        WallTime now() const override { return base->now(); }
    };
    const struct Case {
        const char* name;
        double secondsPerPaste;
    } cases[] = {{"a main thread that serves at once", 0}, {"a main thread that takes a second a paste", 1}};
    buildAndStart();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->admission().endSession(std::nullopt, false);  // the previous case's deck
        scheduler->runUntilIdle();
        ScriptedDeck deck(*controller, *scheduler);
        calls->clear();
        auto clock = std::make_shared<MainThreadClock>();
        clock->base = scheduler->clock();
        clock->calls = calls;
        clock->secondsPerPaste = c.secondsPerPaste;
        HostControllerTestPeer::replaceRequestBudget(*controller, clock);

        Bytes chunk;
        for (int i = 0; i < 30; ++i) deck.add(chunk, ClipboardCommand{ClipboardCommandAction::paste, 0});
        deck.socket->arrive(std::move(chunk));
        scheduler->runUntilIdle();
        EXPECT_EQ(calls->count("input.pasteCurrentClipboard"), static_cast<size_t>(HostRequestBudget::burst));
    }
}

// --- Admission on its own, with a main thread the test runs by hand ----------

// The main thread does not run while the deck's chunks come in: the host
// stops reading once a line of requests waits, and reads on as the main thread
// takes them; every request is served in the order sent, and the end of the
// connection after the last of them.
TEST(SessionInboxFlow, TheHostReadsNoFurtherWhileTheDecksRequestsWaitForTheMainThread) {
    constexpr int chunks = 60;
    constexpr int perChunk = 10;
    auto scheduler = std::make_shared<HandRunMainScheduler>();
    std::vector<std::string> served;
    auto hooks = test::quietAdmissionHooks();
    hooks.activeFrame = [&](const FrameHeader& header, ByteReader& reader, uint64_t,
                            const std::shared_ptr<MessageChannel>&) {
        served.push_back(std::to_string(static_cast<int>(header.type)) + ":" + std::to_string(reader.getU32()));
    };
    hooks.ending = [&](HostAdmission::Teardown) { served.push_back("ending"); };
    auto admission = HostAdmission::create(scheduler, std::make_shared<SeededRandomSource>(7), std::make_shared<test::QuietDiagnosticSink>(), std::make_shared<test::QuietDiagnosticSink>(),
                                           nullptr, std::move(hooks));

    auto socket = std::make_shared<ScriptedSocket>();
    auto transport = std::make_shared<NWConnectionTransport>(socket, scheduler->makeQueue("lan connection"),
                                                             NWConnectionTransport::defaultMaxReceive);
    admission->admitLanConnection(transport);
    transport->start();
    socket->stateHandler(TcpConnection::State::ready, {});
    const Bytes key(SessionCipher::keyBytes, 3);
    auto hostCipher = std::make_shared<SessionCipher>(key, false);
    admission->slots()->seal(hostCipher);
    admission->slots()->activeChannel()->installCipher(hostCipher);
    SessionCipher deck(key, true);

    std::vector<std::string> sent;
    for (uint32_t c = 0; c < chunks; ++c) {
        Bytes chunk;
        for (uint32_t i = 0; i < perChunk; ++i) {
            const uint32_t n = c * perChunk + i;
            ByteWriter payload(4);
            payload.putU32(n);
            const Bytes frame = Framing::encodeReliableRaw(ChannelID::control, MessageType::windowControl,
                                                           FrameFlags::encrypted,
                                                           deck.seal(payload.data(), SessionCipher::Stream::reliable));
            chunk.insert(chunk.end(), frame.begin(), frame.end());
            sent.push_back(std::to_string(static_cast<int>(MessageType::windowControl)) + ":" + std::to_string(n));
        }
        socket->arrive(std::move(chunk));
    }
    socket->arrive(std::nullopt);
    sent.push_back("ending");

    scheduler->virtual_->runUntilIdle();
    const size_t unread = socket->incoming.size();
    EXPECT_GE(unread, static_cast<size_t>(chunks - (HostSessionInbox::frameLimit / perChunk + 2)))
        << "the host read on while its main thread was behind";

    // The main thread catches up bit by bit; the host reads on as it does.
    for (int round = 0; round < 10'000; ++round) {
        const size_t ran = scheduler->main_->runAll() + scheduler->virtual_->runUntilIdle();
        if (ran == 0) break;
    }
    EXPECT_TRUE(socket->incoming.empty());
    EXPECT_EQ(served, sent);
    EXPECT_FALSE(admission->slots()->activeChannel());
}

}  // namespace
}  // namespace tavelo
