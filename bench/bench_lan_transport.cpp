// Throughput of the LAN transport and the LAN UDP lane over loopback, with real
// threads. Reference points on this kind of machine: loopback TCP about
// 23 Gbit/s; 1200-byte UDP datagrams about 0.27 M/s with one send each.
//
// The sealed datagram path is measured beside plain sockets doing the same
// sends in the same run: RawUdp/Sendmsg against UdpLane/SealedDatagram (one
// datagram per system call), RawUdp/Sendmmsg against UdpLane/SealedBatch16
// (16 per call). RawUdp/SealThenSendmsg is the floor of a sealed datagram: the
// same AES-256-GCM work straight on a reused EVP context, then one sendmsg;
// UdpLane/SealedDatagram is the lane's path for the same bytes. All send to one
// plain receiver that a thread drains, the same receiver and thread for the
// whole run.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "core/net/NetworkTransport.h"
#include "core/secure/SessionCipher.h"
#include "core/net/UDPLane.h"
#include "base/runtime/ThreadScheduler.h"
#include "support/IoThread.h"

namespace {

using namespace tavelo;

using test::IoThread;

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

// A plain UDP socket on 127.0.0.1 that a thread drains by polling without
// sleeping: a sleeping reader would make each sender pay for waking it, more so
// the slower the sender, and the comparison would measure the reader.
class DrainedReceiver {
public:
    DrainedReceiver() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int size = 8 << 20;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address_;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &length);
        thread_ = std::thread([this] { drain(); });
    }
    ~DrainedReceiver() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int fd() const { return fd_; }
    const sockaddr_in& address() const { return address_; }
    uint64_t received() const { return received_.load(); }

private:
    void drain() {
        constexpr size_t batch = 64;
        std::vector<std::array<uint8_t, 2048>> buffers(batch);
        std::array<iovec, batch> vectors{};
        std::array<mmsghdr, batch> messages{};
        for (size_t i = 0; i < batch; ++i) {
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        while (!stop_) {
            const int n = ::recvmmsg(fd_, messages.data(), batch, MSG_DONTWAIT, nullptr);
            if (n > 0) received_ += static_cast<uint64_t>(n);
        }
    }

    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> received_{0};
    std::thread thread_;
};

// Made on first use and kept until the end of the run, so that both sides of
// each comparison send to a drain thread on the same processor. With a
// receiver per benchmark, one side sometimes got a drain thread that shares a
// core with the sender and the other did not, and the ratio of one run swung
// by a third.
class SharedReceiver {
public:
    DrainedReceiver& get() {
        if (!receiver_) receiver_.emplace();
        return *receiver_;
    }

private:
    std::optional<DrainedReceiver> receiver_;
};

constexpr size_t batchSize = 16;

void RawUdpSendmsg(benchmark::State& state, DrainedReceiver& receiver) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    Bytes payload(size, 0x33);
    iovec vector{payload.data(), payload.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&receiver.address());
    message.msg_namelen = sizeof(sockaddr_in);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    ::close(fd);
}

void RawUdpSendmmsg(benchmark::State& state, DrainedReceiver& receiver) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::vector<Bytes> payloads(batchSize, Bytes(size, 0x33));
    std::array<iovec, batchSize> vectors{};
    std::array<mmsghdr, batchSize> messages{};
    for (size_t i = 0; i < batchSize; ++i) {
        vectors[i] = {payloads[i].data(), payloads[i].size()};
        messages[i].msg_hdr.msg_name = const_cast<sockaddr_in*>(&receiver.address());
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(::sendmmsg(fd, messages.data(), batchSize, MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batchSize));
    ::close(fd);
}

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// Per datagram: seal the payload with a reused EVP context and a nonce drawn
// the way the session cipher draws them, into the layout the lane sends (two
// header bytes, counter, nonce, ciphertext, tag), then one sendmsg. The
// physical floor of a sealed datagram on this machine.
void RawUdpSealThenSendmsg(benchmark::State& state, DrainedReceiver& receiver) {
    const size_t size = static_cast<size_t>(state.range(0));
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    uint8_t key[32];
    std::memset(key, 0x42, sizeof key);
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) != 1) {
        state.SkipWithError("EVP init failed");
        ::close(fd);
        return;
    }
    const Bytes payload(size, 0x33);
    constexpr size_t counterAt = 2, nonceAt = counterAt + SessionCipher::counterBytes,
                     textAt = nonceAt + SessionCipher::nonceBytes;
    Bytes frame(2 + size + SessionCipher::overheadBytes);
    frame[0] = 3;
    frame[1] = 0x40;
    iovec vector{frame.data(), frame.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&receiver.address());
    message.msg_namelen = sizeof(sockaddr_in);
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    uint64_t counter = 0;
    uint8_t aad[1 + SessionCipher::counterBytes] = {1};
    bool sealed = true;
    for (auto _ : state) {
        std::memcpy(frame.data() + counterAt, &counter, sizeof counter);
        ++counter;
        std::memcpy(aad + 1, frame.data() + counterAt, sizeof counter);
        uint8_t* nonce = frame.data() + nonceAt;
        uint8_t* text = frame.data() + textAt;
        SessionCipher::takeFreshNonce(nonce);
        int n = 0;
        sealed &= EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, nonce) == 1;
        sealed &= EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad, sizeof aad) == 1;
        sealed &= EVP_EncryptUpdate(ctx.get(), text, &n, payload.data(), static_cast<int>(size)) == 1;
        sealed &= EVP_EncryptFinal_ex(ctx.get(), text + n, &n) == 1;
        OSSL_PARAM tag[2] = {
            OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, text + size, SessionCipher::tagBytes),
            OSSL_PARAM_construct_end()};
        sealed &= EVP_CIPHER_CTX_get_params(ctx.get(), tag) == 1;
        benchmark::DoNotOptimize(::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL));
    }
    if (!sealed) state.SkipWithError("EVP seal failed");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    ::close(fd);
}

// A host lane bound to the drained receiver, which presents the token itself.
struct BoundHostLane {
    std::shared_ptr<ThreadScheduler> scheduler = ThreadScheduler::create(2);
    IoThread io;
    DrainedReceiver& receiver;
    std::shared_ptr<UDPHostLane> lane;
    bool bound = false;

    explicit BoundHostLane(DrainedReceiver& drained) : receiver(drained) {
        const Bytes token(16, 0x42);
        lane = UDPHostLane::create(token, scheduler->makeQueue("tavelo.udp.host"), io.io);
        lane->setExpectedToken(token, "127.0.0.1");
        Counter bindings;
        lane->setOnBound([&](UDPFlowID) { bindings.add(1); });
        lane->start();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(*lane->port());
        ::sendto(receiver.fd(), token.data(), token.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
        bound = bindings.waitFor(1);
        lane->setOnBound(nullptr);
    }
    ~BoundHostLane() {
        lane->stop();
        lane.reset();
        scheduler->shutdown();
    }
};

// A bound host lane, the session cipher and a slice payload of the
// benchmark's size; the benchmark is skipped when the lane does not bind.
struct SealedSliceBench {
    SealedSliceBench(benchmark::State& state, DrainedReceiver& receiver)
        : size(static_cast<size_t>(state.range(0))), host(receiver), payload(size, 0x33) {
        if (!host.bound) state.SkipWithError("no bind");
    }
    size_t size;
    BoundHostLane host;
    SessionCipher cipher{Bytes(32, 0x42), false};
    const Bytes payload;
};

// What the host does per video slice on the datagram lane: seal the payload
// behind the two header bytes into a reused buffer, send it.
void UdpLaneSealedDatagram(benchmark::State& state, DrainedReceiver& receiver) {
    SealedSliceBench bench(state, receiver);
    if (!bench.host.bound) return;
    auto& [size, host, cipher, payload] = bench;
    Bytes frame(2 + size + SessionCipher::overheadBytes);
    frame[0] = 3;
    frame[1] = 0x40;
    for (auto _ : state) {
        auto sealed = cipher.sealInto(payload, SessionCipher::Stream::datagram, std::span(frame).subspan(2));
        host.lane->send(ByteView(frame.data(), 2 + sealed.size()));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// The same for a chunk of 16 slices handed to the lane in one batch.
void UdpLaneSealedBatch16(benchmark::State& state, DrainedReceiver& receiver) {
    SealedSliceBench bench(state, receiver);
    if (!bench.host.bound) return;
    auto& [size, host, cipher, payload] = bench;
    std::vector<Bytes> frames(batchSize, Bytes(2 + size + SessionCipher::overheadBytes));
    std::array<ByteView, batchSize> views;
    for (auto& frame : frames) {
        frame[0] = 3;
        frame[1] = 0x40;
    }
    for (auto _ : state) {
        for (size_t i = 0; i < batchSize; ++i) {
            auto sealed = cipher.sealInto(payload, SessionCipher::Stream::datagram, std::span(frames[i]).subspan(2));
            views[i] = ByteView(frames[i].data(), 2 + sealed.size());
        }
        host.lane->sendBatch(views);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batchSize));
}
}  // namespace

int main(int argc, char** argv) {
    SharedReceiver receiver;
    const std::pair<const char*, void (*)(benchmark::State&, DrainedReceiver&)> comparisons[] = {
        {"RawUdp/Sendmsg", RawUdpSendmsg},
        {"RawUdp/Sendmmsg", RawUdpSendmmsg},
        {"RawUdp/SealThenSendmsg", RawUdpSealThenSendmsg},
        {"UdpLane/SealedDatagram", UdpLaneSealedDatagram},
        {"UdpLane/SealedBatch16", UdpLaneSealedBatch16},
    };
    for (const auto& [name, run] : comparisons) {
        benchmark::RegisterBenchmark(name, [&receiver, run = run](benchmark::State& state) {
            run(state, receiver.get());
        })->Arg(1200);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
