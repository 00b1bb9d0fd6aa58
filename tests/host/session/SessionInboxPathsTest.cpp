// The paths by which a live deck's requests reach the main thread's line: the
// reliable stream (held at the line's limit) and the datagram lanes (which
// cannot be held: a datagram that finds the line full is dropped), also both at
// once from their own threads, where no lock may be taken in an order another
// thread can reverse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/wire/AppMessages.h"
#include "host/session/HostAdmission.h"
#include "host/session/HostSessionInbox.h"
#include "host/session/ScriptedDeck.h"
#include "support/HandRunMainScheduler.h"
#include "support/QuietAdmissionHooks.h"

namespace tavelo {
namespace {

using test::HandRunMainScheduler;
using test::ScriptedSocket;

// Admission with one live, sealed LAN connection over a scripted socket; every
// frame goes to the main thread, which counts what it serves.
struct LiveConnection {
    explicit LiveConnection(std::shared_ptr<HandRunMainScheduler> s) : scheduler(std::move(s)) {
        auto hooks = test::quietAdmissionHooks();
        hooks.activeFrame = [served = served](const FrameHeader&, ByteReader&, uint64_t,
                                              const std::shared_ptr<MessageChannel>&) { served->fetch_add(1); };
        admission = HostAdmission::create(scheduler, std::make_shared<SeededRandomSource>(7), std::make_shared<test::QuietDiagnosticSink>(), std::make_shared<test::QuietDiagnosticSink>(),
                                          nullptr, std::move(hooks));
        transport = std::make_shared<NWConnectionTransport>(socket, scheduler->makeQueue("lan connection"),
                                                            NWConnectionTransport::defaultMaxReceive);
        admission->admitLanConnection(transport);
        transport->start();
        socket->stateHandler(TcpConnection::State::ready, {});
        auto hostCipher = std::make_shared<SessionCipher>(key, false);
        admission->slots()->seal(hostCipher);
        admission->slots()->activeChannel()->installCipher(hostCipher);
    }

    // A main-thread request of the deck: reliable, or sealed as a datagram.
    Bytes frame(SessionCipher& deck, uint32_t n) const {
        return Framing::encodeReliableRaw(ChannelID::control, MessageType::windowControl, FrameFlags::encrypted,
                                          deck.seal(payload(n), SessionCipher::Stream::reliable));
    }
    Bytes datagram(SessionCipher& deck, uint32_t n) const {
        Bytes out{rawValue(ChannelID::control), rawValue(MessageType::windowControl)};
        const Bytes sealed = deck.seal(payload(n), SessionCipher::Stream::datagram);
        out.insert(out.end(), sealed.begin(), sealed.end());
        return out;
    }
    static Bytes payload(uint32_t n) {
        ByteWriter writer(4);
        writer.putU32(n);
        return std::move(writer).data();
    }

    const Bytes key = Bytes(SessionCipher::keyBytes, 3);
    std::shared_ptr<HandRunMainScheduler> scheduler;
    std::shared_ptr<std::atomic<size_t>> served = std::make_shared<std::atomic<size_t>>(0);
    std::shared_ptr<HostAdmission> admission;
    std::shared_ptr<ScriptedSocket> socket = std::make_shared<ScriptedSocket>();
    std::shared_ptr<NWConnectionTransport> transport;
};

// The main thread is behind: datagrams fill the line up to its limit and those
// that come after are dropped, while a reliable request is still taken (the
// reliable stream is held instead). Once the main thread has caught up, the
// line takes datagrams again.
TEST(SessionInboxPaths, ADatagramThatFindsTheLineFullIsDroppedAndAReliableRequestIsHeldInstead) {
    auto scheduler = std::make_shared<HandRunMainScheduler>();
    LiveConnection live(scheduler);
    SessionCipher deck(live.key, true);

    for (uint32_t n = 0; n < HostSessionInbox::frameLimit + 10; ++n) live.transport->deliverDatagram(live.datagram(deck, n));
    live.socket->arrive(live.frame(deck, 1000));
    live.socket->arrive(live.frame(deck, 1001));
    scheduler->virtual_->runUntilIdle();
    EXPECT_FALSE(live.socket->incoming.empty()) << "the host read on while its line was full";

    for (int round = 0; round < 100; ++round) {
        if (scheduler->main_->runAll() + scheduler->virtual_->runUntilIdle() == 0) break;
    }
    EXPECT_EQ(live.served->load(), HostSessionInbox::frameLimit + 2);
    EXPECT_TRUE(live.socket->incoming.empty());

    live.transport->deliverDatagram(live.datagram(deck, 2000));
    scheduler->main_->runAll();
    EXPECT_EQ(live.served->load(), HostSessionInbox::frameLimit + 3);
}

// A deck floods main-thread requests on its connection and its datagram lane
// at once. The connection's thread (the transport's queue), the lane's thread
// and the main thread each run on a thread of their own; all of it must be
// taken in or dropped, and served, without any of them waiting for good.
TEST(SessionInboxPaths, AFloodOnTheConnectionAndTheDatagramLaneAtOnceStopsNoThread) {
    constexpr uint32_t reliableChunks = 3000;
    constexpr uint32_t perChunk = 8;
    constexpr uint32_t datagrams = 60'000;
    auto scheduler = std::make_shared<HandRunMainScheduler>();
    auto live = std::make_shared<LiveConnection>(scheduler);
    auto stop = std::make_shared<std::atomic<bool>>(false);

    // The connection's thread: hands the socket a chunk once the host has read
    // the one before, and runs the transport's queue.
    auto connectionDone = std::make_shared<std::promise<void>>();
    std::thread connection([live, scheduler, stop, connectionDone] {
        SessionCipher deck(live->key, true);
        uint32_t n = 0;
        for (uint32_t c = 0; c < reliableChunks && !stop->load(); ++c) {
            Bytes chunk;
            for (uint32_t i = 0; i < perChunk; ++i) {
                const Bytes frame = live->frame(deck, n++);
                chunk.insert(chunk.end(), frame.begin(), frame.end());
            }
            live->socket->arrive(std::move(chunk));
            while (!live->socket->incoming.empty() && !stop->load()) {
                if (scheduler->virtual_->runUntilIdle() == 0) std::this_thread::yield();
            }
        }
        connectionDone->set_value();
    });
    // The datagram lane's thread.
    auto laneDone = std::make_shared<std::promise<void>>();
    std::thread lane([live, stop, laneDone] {
        SessionCipher deck(live->key, true);
        for (uint32_t n = 0; n < datagrams && !stop->load(); ++n) live->transport->deliverDatagram(live->datagram(deck, n));
        laneDone->set_value();
    });
    // The main thread.
    auto mainStop = std::make_shared<std::atomic<bool>>(false);
    std::thread mainThread([scheduler, mainStop] {
        while (!mainStop->load()) {
            if (scheduler->main_->runAll() == 0) std::this_thread::yield();
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const bool finished = connectionDone->get_future().wait_until(deadline) == std::future_status::ready &&
                          laneDone->get_future().wait_until(deadline) == std::future_status::ready;
    if (!finished) {
        // The threads wait on each other for good: leave them (they keep what
        // they use alive) rather than hang the suite.
        stop->store(true);
        mainStop->store(true);
        connection.detach();
        lane.detach();
        mainThread.detach();
        FAIL() << "the connection's or the lane's thread did not finish within 120 s: the threads wait on each other";
    }
    connection.join();
    lane.join();
    mainStop->store(true);
    mainThread.join();
    // What is left waiting is served.
    for (int round = 0; round < 100'000; ++round) {
        if (scheduler->main_->runAll() + scheduler->virtual_->runUntilIdle() == 0) break;
    }
    EXPECT_TRUE(live->socket->incoming.empty());
    EXPECT_GE(live->served->load(), size_t{reliableChunks} * perChunk) << "every reliable request is served";
}

}  // namespace
}  // namespace tavelo
