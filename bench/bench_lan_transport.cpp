// Throughput of the LAN transport and the LAN UDP lane over loopback, with real
// threads. Reference points on this kind of machine: loopback TCP about
// 23 Gbit/s; 1200-byte UDP datagrams about 0.27 M/s with one send each.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/link/NetworkTransport.h"
#include "core/link/UDPLane.h"
#include "core/runtime/ThreadScheduler.h"

namespace {

using namespace tavelo;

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

struct Counter {
    std::mutex lock;
    std::condition_variable changed;
    uint64_t count = 0;
    bool ready = false;
    void add(uint64_t n) {
        std::lock_guard guard(lock);
        count += n;
        changed.notify_all();
    }
    bool waitFor(uint64_t target) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return count >= target; });
    }
};

// Bytes from deck to host through NWConnectionTransport in 64 KiB sends.
void BM_TcpTransportThroughput(benchmark::State& state) {
    auto scheduler = ThreadScheduler::create(4);
    IoThread io;
    LanPlatform platform{io.io, nullptr, nullptr};
    auto server = TCPServer::create(std::nullopt, scheduler->makeQueue("tavelo.server"), platform);
    Counter received;
    Counter deckReady;
    std::shared_ptr<NWConnectionTransport> host;
    server->setOnAccept([&](std::shared_ptr<NWConnectionTransport> t) {
        t->setOnReliableBytes([&](Bytes b) { received.add(b.size()); });
        host = std::move(t);
    });
    server->start();
    auto deck = NWConnectionTransport::connect("127.0.0.1", *server->port(), scheduler->makeQueue("deck"), platform);
    deck->setOnState([&](const TransportState& s) {
        if (s == TransportState::ready()) deckReady.add(1);
    });
    deck->start();
    if (!deckReady.waitFor(1)) {
        state.SkipWithError("no connection");
        return;
    }
    const size_t chunk = 65536;
    const int perIteration = 64;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < perIteration; ++i) {
            deck->sendReliable(Bytes(chunk, 0x5A));
            sent += chunk;
        }
        received.waitFor(sent);
    }
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    deck->stop();
    if (host) host->stop();
    server->stop();
    scheduler->shutdown();
}
BENCHMARK(BM_TcpTransportThroughput)->UseRealTime()->Unit(benchmark::kMillisecond);

// 1200-byte datagrams from the deck's client lane to the host lane's bound flow.
void BM_UdpLaneDatagrams(benchmark::State& state) {
    auto scheduler = ThreadScheduler::create(4);
    IoThread io;
    auto hostQueue = scheduler->makeQueue("tavelo.udp.host");
    const Bytes token(16, 0x42);
    auto hostLane = UDPHostLane::create(token, hostQueue, io.io);
    hostLane->setExpectedToken(token, "127.0.0.1");
    Counter received;
    Counter bound;
    hostLane->setOnBound([&](UDPFlowID) { bound.add(1); });
    hostLane->setOnReceive([&](Bytes) { received.add(1); });
    hostLane->start();
    auto deckQueue = scheduler->makeQueue("deck.udp");
    auto deckLane = std::make_shared<UDPClientLane>("127.0.0.1", *hostLane->port(), token, deckQueue,
                                                    scheduler->clock(), LanPlatform{io.io, nullptr, nullptr});
    deckQueue->sync([&] { deckLane->start(); });
    if (!bound.waitFor(1)) {
        state.SkipWithError("no bind");
        return;
    }
    const int perIteration = 256;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < perIteration; ++i) {
            deckQueue->async([&] { deckLane->send(Bytes(1200, 0x33)); });
            ++sent;
        }
        // Datagrams may be lost under load: wait for most, not all.
        std::unique_lock guard(received.lock);
        received.changed.wait_for(guard, std::chrono::milliseconds(200),
                                  [&] { return received.count + perIteration / 8 >= sent; });
    }
    state.counters["delivered"] = static_cast<double>(received.count) / static_cast<double>(sent);
    state.SetItemsProcessed(static_cast<int64_t>(sent));
    deckQueue->sync([&] { deckLane->stop(); });
    hostLane->stop();
    scheduler->shutdown();
}
BENCHMARK(BM_UdpLaneDatagrams)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
