// Crowds of unpaired peers against the places before pairing, on the virtual
// clock: admission with its waiting places, fake LAN sockets and relay
// transports, and a model of the handshake (every Hello is answered, each
// pairing frame is answered and counted as a step, a deck that holds a paired
// key proves it with its last frame). Each crowd runs over many seeded trials;
// in each the owner's paired deck comes back (on the LAN, through the relay)
// or a new deck pairs by PIN, and the time until it is in is measured. The
// worst time of every crowd is printed and held to the bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>

#include "base/runtime/VirtualScheduler.h"
#include "core/wire/Framing.h"
#include "host/session/HostAdmission.h"
#include "host/session/HostRelayRegistration.h"
#include "support/FakeTransport.h"
#include "support/QuietAdmissionHooks.h"

namespace tavelo {
namespace {

struct Quiet : platform::DiagnosticSink {
    void record(std::string_view, std::string_view) override {}
};

// A LAN socket: ready as soon as it starts, its peer's bytes handed in by the
// test, its cancel seen by the deck behind it.
struct SimSocket : TcpConnection, std::enable_shared_from_this<SimSocket> {
    explicit SimSocket(std::string host) : host(std::move(host)) {}
    void setStateHandler(StateHandler handler) override { state = std::move(handler); }
    void setViabilityHandler(std::function<void(bool)>) override {}
    void start(std::shared_ptr<SerialQueue> q) override {
        queue = std::move(q);
        std::weak_ptr<SimSocket> weak = shared_from_this();
        queue->async([weak] {
            auto self = weak.lock();
            if (self && !self->cancelled && self->state) self->state(State::ready, "");
        });
    }
    void receive(size_t, size_t, ReceiveCompletion completion) override {
        reader = std::move(completion);
        flush();
    }
    void send(Bytes, SendCompletion completion) override {
        if (queue) queue->async([completion] { completion(std::nullopt); });
    }
    void cancel() override {
        if (cancelled) return;
        cancelled = true;
        if (onCancel) onCancel();
        if (queue && state) {
            std::weak_ptr<SimSocket> weak = shared_from_this();
            queue->async([weak] {
                if (auto self = weak.lock(); self && self->state) self->state(State::cancelled, "");
            });
        }
    }
    std::optional<std::string> remoteHost() const override { return host; }
    std::optional<uint16_t> remotePort() const override { return 50000; }
    platform::InterfaceKind interfaceKind() const override { return platform::InterfaceKind::wifi; }
    int nativeHandle() const override { return -1; }
    bool peerHasSent() const override { return sent; }

    void deliver(const Bytes& bytes) {
        if (cancelled) return;
        sent = true;
        buffer.insert(buffer.end(), bytes.begin(), bytes.end());
        flush();
    }
    void flush() {
        if (!reader || buffer.empty() || !queue) return;
        auto completion = std::exchange(reader, nullptr);
        queue->async([completion, bytes = std::exchange(buffer, {})] { completion(bytes, false, std::nullopt); });
    }

    std::string host;
    StateHandler state;
    ReceiveCompletion reader;
    std::shared_ptr<SerialQueue> queue;
    Bytes buffer;
    bool sent = false;
    bool cancelled = false;
    std::function<void()> onCancel;
};

// A relay connection whose stop the deck behind it sees.
struct SimRelayTransport : test::FakeTransport {
    void stop() override {
        FakeTransport::stop();
        if (stops == 1 && onStop) onStop();
    }
    std::function<void()> onStop;
};

// What a connection of the crowd does: the delay of each frame after the
// host's answer to the one before (the first after its connection).
enum class Script { silent, hello, trustClaim, pinClaim, underEachDeadline, mixed };

struct Crowd {
    const char* name;
    double lanRate = 0;        // LAN connections a second
    int fixedAddresses = 0;    // 0: a fresh address for each connection
    bool fixedRenewal = false; // each fixed address renews every 2 to 2.9 s
    bool bursts = false;       // the second's connections all at once
    Script lan = Script::silent;
    bool relay = false;        // relay decks join at every registration
    Script relayScript = Script::silent;
};

enum class Comer { ownerLan, ownerRelay, pinLan };

constexpr double lanLatency = 0.01;    // one way
constexpr double relayLatency = 0.1;   // one way, through the relay
constexpr double warmUp = 1.0;         // the crowd runs before the deck comes (4 s for renewals)
constexpr double comeBackEvery = 1.0;  // a closed deck tries again this much later
constexpr double personTypesPin = 5.0; // the first PIN attempt's wait for its person
constexpr int relayRivals = 4;         // crowd decks waiting at the relay beside the deck

// One trial: a host, the crowd and the deck; returns the deck's time to get in
// (from its first attempt, or over the relay from its first join), or a
// negative number when it never got in within `limit`.
class Trial {
public:
    Trial(const Crowd& crowd, Comer comer, uint64_t seed)
        : crowd_(crowd), comer_(comer), rng_(seed) {
        HostAdmission::Hooks hooks = test::quietAdmissionHooks();
        hooks.activeFrame = [this](const FrameHeader& header, ByteReader&, uint64_t generation,
                                   const std::shared_ptr<MessageChannel>& channel) {
            if (channel != slots().activeChannel()) return;
            frame(deckOf(slots().activeConnection()), header.type, Place::active, channel, generation);
        };
        hooks.pendingFrame = [this](const FrameHeader& header, ByteReader&, uint64_t,
                                    const std::shared_ptr<MessageChannel>& channel) {
            if (channel != slots().pendingChannel()) return;
            frame(deckOf(slots().pendingConnection()), header.type, Place::pending, channel, 0);
        };
        hooks.answerWhereItWaits = [this](const std::shared_ptr<MessageChannel>& channel, bool, const FrameHeader&,
                                          ByteReader&) {
            answer(waitingDeck(channel), MessageType::hello);
            return true;
        };
        hooks.waitingDeckFrame = [this](const FrameHeader& header, ByteReader&,
                                        const std::shared_ptr<MessageChannel>& channel) {
            frame(waitingDeck(channel), header.type, Place::waiting, channel, 0);
        };
        hooks.waitingDeckLeft = [](const std::shared_ptr<MessageChannel>&) {};
        admission_ = HostAdmission::create(scheduler_, std::make_shared<SeededRandomSource>(seed * 7919 + 1),
                                           std::make_shared<Quiet>(), std::make_shared<Quiet>(), nullptr,
                                           std::move(hooks));
    }
    ~Trial() { admission_->shutdown(); }

    double run(double limit) {
        if (crowd_.lanRate > 0) {
            if (crowd_.fixedRenewal) {
                for (int i = 0; i < crowd_.fixedAddresses; ++i) renewFixed(i, uniform(0, 2.9));
            } else {
                scheduleNextLan(0);
            }
        }
        if (crowd_.relay || comer_ == Comer::ownerRelay) registration(0.05);
        const double first = (crowd_.fixedRenewal ? 4 * warmUp : warmUp) + uniform(0, 0.5);
        after(first, [this] { comeBack(); });
        double t = 0;
        while (!in_ && t < first + limit + 1) {
            scheduler_->advance(0.05);
            t += 0.05;
        }
        if (!in_) return -1;
        const double from = comer_ == Comer::ownerRelay ? firstJoin_ : first;
        return inAt_ - from;
    }

private:
    enum class Place { active, pending, waiting };
    struct Deck {
        bool ours = false;  // the deck whose time is measured
        bool relay = false;
        Script script = Script::silent;
        int sent = 0;  // frames sent
        std::shared_ptr<SimSocket> socket;
        std::shared_ptr<SimRelayTransport> relayTransport;
        std::shared_ptr<MessageChannel> relayChannel;
        bool closed = false;
    };

    HostSessionSlots& slots() { return *admission_->slots(); }
    double now() const { return scheduler_->clock()->uptime(); }
    double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
    void after(double delay, std::function<void()> task) { scheduler_->mainQueue()->asyncAfter(delay, std::move(task)); }

    std::shared_ptr<Deck> deckOf(const HostSessionSlots::Connection& connection) {
        const void* key = connection.isRelay ? static_cast<const void*>(connection.channel.get())
                                             : static_cast<const void*>(connection.transport.get());
        auto found = decks_.find(key);
        return found == decks_.end() ? nullptr : found->second.lock();
    }
    std::shared_ptr<Deck> waitingDeck(const std::shared_ptr<MessageChannel>& channel) {
        const auto* waiting = admission_->waitingConnections().connection(channel);
        if (!waiting) return nullptr;
        return deckOf({waiting->channel, waiting->transport, waiting->relayTransport, waiting->isRelay});
    }

    // The frames a deck sends, in order.
    static constexpr MessageType steps[] = {MessageType::hello, MessageType::pairBegin, MessageType::kxConfirm,
                                            MessageType::pairIdentity};
    // How many frames a crowd deck sends, and how long it waits before each.
    int framesOf(Script script) const {
        switch (script) {
            case Script::silent: return 0;
            case Script::hello: return 1;
            case Script::trustClaim:
            case Script::pinClaim: return 2;
            case Script::underEachDeadline: return 3;
            case Script::mixed: return 0;
        }
        return 0;
    }
    // From the host's answer to the deck's next frame at the host (from its
    // connection for its Hello): the way there and back, and what it waits.
    double delayOf(const Deck& deck) {
        if (deck.script == Script::underEachDeadline) {
            return deck.sent == 0 ? HostWaitingConnections::helloTimeout - 0.05
                                  : HostWaitingConnections::exchangeTimeout - 0.05;
        }
        const double latency = deck.relay ? relayLatency : lanLatency;
        const double way = deck.sent == 0 ? latency : 2 * latency;
        // A person types the PIN shown on the Mac after the deck's first Hello;
        // the deck keeps it for its next attempts.
        if (deck.ours && comer_ == Comer::pinLan && deck.sent == 1) {
            if (pinTypedAt_ < 0) pinTypedAt_ = now() + way + personTypesPin;
            return std::max(way, pinTypedAt_ - now());
        }
        return way;
    }

    void sendNext(const std::shared_ptr<Deck>& deck) {
        if (!deck || deck->closed) return;
        const int total = deck->ours ? 4 : framesOf(deck->script);
        if (deck->sent >= total) return;
        std::weak_ptr<Deck> weak = deck;
        after(delayOf(*deck), [this, weak] {
            auto d = weak.lock();
            if (!d || d->closed) return;
            const MessageType type = steps[d->sent++];
            const uint8_t mode = d->script == Script::trustClaim ? 1 : 0;
            const Bytes payload = type == MessageType::pairBegin ? Bytes{mode} : Bytes{};
            const Bytes bytes = Framing::encodeReliableRaw(ChannelID::control, type, 0, payload);
            if (d->socket) d->socket->deliver(bytes);
            if (d->relayTransport && d->relayTransport->onReliable) d->relayTransport->onReliable(bytes);
        });
    }

    // The host's model of the handshake: it answers, and a deck that proves a
    // paired key with its last frame is in.
    void answer(const std::shared_ptr<Deck>& deck, MessageType) {
        if (deck) sendNext(deck);
    }
    void frame(const std::shared_ptr<Deck>& deck, MessageType type, Place place,
               const std::shared_ptr<MessageChannel>& channel, uint64_t generation) {
        if (type != MessageType::hello && (type < MessageType::pairBegin || type > MessageType::pairResult)) return;
        if (place == Place::waiting && type != MessageType::hello) admission_->waitingDeckStepped(channel);
        if (type == MessageType::hello) {
            // As the handshake does: the candidate has its pairing's time now.
            if (place == Place::active) slots().armPairingTimeout(generation, channel);
            if (place == Place::pending && !slots().pendingHello()) {
                slots().notePendingHello(Hello{});
                slots().armPendingTimeout(90.0, channel);
            }
        }
        if (deck && deck->ours && type == MessageType::pairIdentity) {
            in_ = true;
            inAt_ = now();
            return;
        }
        answer(deck, type);
    }

    Script pick(Script script) {
        if (script != Script::mixed) return script;
        static constexpr Script kinds[] = {Script::silent, Script::hello, Script::trustClaim, Script::pinClaim,
                                           Script::underEachDeadline};
        return kinds[std::uniform_int_distribution<int>(0, 4)(rng_)];
    }

    std::shared_ptr<Deck> connectLan(const std::string& host, Script script, bool ours) {
        auto deck = std::make_shared<Deck>();
        deck->ours = ours;
        deck->script = script;
        deck->socket = std::make_shared<SimSocket>(host);
        auto transport = std::make_shared<NWConnectionTransport>(deck->socket, scheduler_->makeQueue("lan"),
                                                                 NWConnectionTransport::defaultMaxReceive);
        decks_[transport.get()] = deck;
        held_.push_back(deck);
        std::weak_ptr<Deck> weak = deck;
        deck->socket->onCancel = [this, weak] { closed(weak.lock()); };
        // As the listener does: admitted, then started.
        admission_->admitLanConnection(transport);
        transport->start();
        sendNext(deck);
        return deck;
    }
    void closed(const std::shared_ptr<Deck>& deck) {
        if (!deck || deck->closed) return;
        deck->closed = true;
        if (deck->ours && !in_) after(comeBackEvery, [this] { comeBack(); });
    }

    void scheduleNextLan(double delay) {
        after(delay, [this] {
            const int count = crowd_.bursts ? static_cast<int>(crowd_.lanRate) : 1;
            for (int i = 0; i < count; ++i) {
                const std::string host = crowd_.fixedAddresses > 0
                                             ? "10.0.1." + std::to_string(fresh_++ % crowd_.fixedAddresses)
                                             : "fd00::" + std::to_string(++fresh_);
                connectLan(host, pick(crowd_.lan), false);
            }
            scheduleNextLan(crowd_.bursts ? 1.0 : std::exponential_distribution<double>(crowd_.lanRate)(rng_));
        });
    }
    void renewFixed(int address, double delay) {
        after(delay, [this, address] {
            connectLan("10.0.1." + std::to_string(address), pick(crowd_.lan), false);
            renewFixed(address, uniform(2.0, 2.9));
        });
    }

    // The host's registration opens a while after each join; the relay joins
    // one of the decks waiting in the room, its own choice.
    void registration(double delay) {
        after(delay, [this] {
            const bool oursWaits = ourRelayWaiting_;
            const int rivals = crowd_.relay ? relayRivals : 0;
            const bool joinOurs =
                oursWaits && std::uniform_int_distribution<int>(0, rivals)(rng_) == 0;
            if (joinOurs) {
                ourRelayWaiting_ = false;
                if (firstJoin_ < 0) firstJoin_ = now();
                joinRelay(Script::silent, true);
            } else if (crowd_.relay) {
                joinRelay(pick(crowd_.relayScript), false);
            }
            const bool anyone = crowd_.relay || ourRelayWaiting_;
            registration(anyone ? HostRelayRegistration::reRegisterAfterJoin + relayLatency : 0.05);
        });
    }
    void joinRelay(Script script, bool ours) {
        auto deck = std::make_shared<Deck>();
        deck->ours = ours;
        deck->relay = true;
        deck->script = script;
        deck->relayTransport = std::make_shared<SimRelayTransport>();
        deck->relayChannel = MessageChannel::create(deck->relayTransport, *scheduler_);
        deck->relayChannel->start();
        decks_[deck->relayChannel.get()] = deck;
        held_.push_back(deck);
        std::weak_ptr<Deck> weak = deck;
        deck->relayTransport->onStop = [this, weak] {
            auto d = weak.lock();
            if (!d || d->closed) return;
            d->closed = true;
            if (d->ours && !in_) after(comeBackEvery, [this] { ourRelayWaiting_ = true; });
        };
        admission_->relayPeerJoined(deck->relayChannel, nullptr);
        sendNext(deck);
    }

    void comeBack() {
        if (in_) return;
        if (comer_ == Comer::ownerRelay) {
            ourRelayWaiting_ = true;
            return;
        }
        // The deck's own address: on a LAN with privacy addresses, a new one.
        ours_ = connectLan("fd00:1::" + std::to_string(++ownAttempts_), Script::silent, true);
    }

    const Crowd& crowd_;
    Comer comer_;
    std::mt19937_64 rng_;
    std::shared_ptr<VirtualScheduler> scheduler_ = VirtualScheduler::create();
    std::shared_ptr<HostAdmission> admission_;
    std::map<const void*, std::weak_ptr<Deck>> decks_;
    std::vector<std::shared_ptr<Deck>> held_;
    std::shared_ptr<Deck> ours_;
    uint64_t fresh_ = 0;
    int ownAttempts_ = 0;
    bool ourRelayWaiting_ = false;
    double pinTypedAt_ = -1;
    double firstJoin_ = -1;
    bool in_ = false;
    double inAt_ = 0;
};

struct Bound {
    Comer comer;
    const char* name;
    double seconds;
    int trials;  // ADVERSARY_TRIALS times as many when set
};

const Crowd crowds[] = {
    {"none"},
    {"32 fixed addresses renewing silent connections under 3 s", 13, 32, true, false, Script::silent},
    {"silent, fresh addresses, 1000/s", 1000, 0, false, false, Script::silent},
    {"silent, 32 fixed addresses, 1000/s", 1000, 32, false, false, Script::silent},
    {"silent, fresh addresses, bursts of 1000 each second", 1000, 0, false, true, Script::silent},
    {"Hello and nothing more, 1000/s", 1000, 0, false, false, Script::hello},
    {"trust claims, 1000/s", 1000, 0, false, false, Script::trustClaim},
    {"PIN claims, 1000/s", 1000, 0, false, false, Script::pinClaim},
    {"each step just under its deadline, 1000/s", 1000, 0, false, false, Script::underEachDeadline},
    {"seeded mixture, 1000/s", 1000, 0, false, false, Script::mixed},
    {"relay decks claiming trust at every registration", 0, 0, false, false, Script::silent, true,
     Script::trustClaim},
    {"relay decks, each step just under its deadline", 0, 0, false, false, Script::silent, true,
     Script::underEachDeadline},
    {"seeded mixture on the LAN and the relay, 1000/s", 1000, 0, false, false, Script::mixed, true, Script::mixed},
};

struct AdmissionAdversary : ::testing::TestWithParam<size_t> {};

TEST_P(AdmissionAdversary, NoCrowdOfUnpairedPeersKeepsTheOwnersDeckOrANewPinDeckOut) {
    const Crowd& crowd = crowds[GetParam()];
    const Bound bounds[] = {
        {Comer::ownerLan, "owner, LAN", 5.0, 10},
        {Comer::ownerRelay, "owner, relay", 10.0, 10},
        {Comer::pinLan, "new PIN deck, LAN", 30.0, 2},
    };
    const int scale = std::getenv("ADVERSARY_TRIALS") ? std::max(1, std::atoi(std::getenv("ADVERSARY_TRIALS"))) : 1;
    for (const auto& bound : bounds) {
        SCOPED_TRACE(std::string(crowd.name) + " / " + bound.name);
        const int trials = bound.trials * scale;
        double worst = 0;
        std::vector<double> times;
        int misses = 0;
        for (int trial = 0; trial < trials; ++trial) {
            Trial run(crowd, bound.comer, 1000 * (GetParam() + 1) + static_cast<uint64_t>(trial));
            const double time = run.run(bound.seconds);
            if (time < 0 || time > bound.seconds) {
                ++misses;
            } else {
                times.push_back(time);
                worst = std::max(worst, time);
            }
        }
        std::sort(times.begin(), times.end());
        const double median = times.empty() ? -1 : times[times.size() / 2];
        std::printf("%-58s %-18s median %6.3f s worst %6.3f s misses %d/%d\n", crowd.name, bound.name, median, worst,
                    misses, trials);
        EXPECT_EQ(misses, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCrowd, AdmissionAdversary, ::testing::Range<size_t>(0, std::size(crowds)));

}  // namespace
}  // namespace tavelo
