// The host's relay registration against the test relay (node and its `ws`
// package on loopback, TLS with a test CA made at test time): the relay checks
// the host's signed hello, a deck joins the room and pairs by connection code,
// sealed records flow, a closed registration is opened again after its backoff
// and a clock-skew refusal shows the clock warning.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/LoopbackRelay.h"
#include "tests/host/session/SessionWorld.h"

namespace tavelo {
namespace {

using Json = nlohmann::json;
using test::SessionDeck;
using test::SessionWorld;

class HostRelayServer : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<test::LoopbackRelay>();
        const test::RelayInstall& install = server->install;
        if (!install.dir) {
            if (install.offline) GTEST_SKIP() << "the package registry is out of reach: " << install.why;
            FAIL() << "the test relay cannot be installed: " << install.why;
        }
        ASSERT_TRUE(server->running()) << install.why;
        relay = server->relay.get();
        const ConfiguredHostRelayNetwork::Endpoint& endpoint = server->endpoint;
        // The relay judges the hello's time against its own clock.
        world = std::make_unique<SessionWorld>(std::make_shared<ConfiguredHostRelayNetwork>(endpoint), 7,
                                               std::chrono::time_point_cast<WallTime::duration>(
                                                   std::chrono::system_clock::now()));
        caFile = *endpoint.options.extraCAFile;
        url = endpoint.url;
    }
    void TearDown() override {
        deck.reset();
        world.reset();
    }

    std::vector<Json> hostHellos() {
        std::vector<Json> out;
        for (const auto& e : relay->events()) {
            if (e["type"] == "hello" && e["hello"]["role"] == "host") out.push_back(e);
        }
        return out;
    }
    std::unique_ptr<SessionDeck> joinDeck() {
        RelayTransport::Options options;
        options.extraCAFile = caFile;
        auto t = RelayTransport::create(*world->scheduler, url, RelayTransport::Role::deck, world->fingerprint(),
                                        std::nullopt, options);
        return std::make_unique<SessionDeck>(*world, t);
    }
    // The delay of the latest "registration retry scheduled" line.
    double lastRetryDelay() {
        double delay = -1;
        for (const auto& line : world->logLines()) {
            const auto at = line.find("registration retry scheduled delay=");
            if (at != std::string::npos) delay = std::stod(line.substr(at + 35));
        }
        return delay;
    }

    std::unique_ptr<test::LoopbackRelay> server;
    test::NodeRelay* relay = nullptr;  // the server's
    std::unique_ptr<SessionWorld> world;
    std::unique_ptr<SessionDeck> deck;
    std::string caFile;
    RelayURL url;
};

TEST_F(HostRelayServer, ADeckPairsThroughTheRelayAndAClosedRegistrationComesBackAfterItsBackoff) {
    world->start();
    ASSERT_TRUE(world->pump([&] { return hostHellos().size() == 1; }));
    EXPECT_EQ(hostHellos()[0]["verdict"], "signed");
    EXPECT_EQ(hostHellos()[0]["hello"]["room"], world->fingerprint());

    deck = joinDeck();
    ASSERT_TRUE(world->pump([&] { return deck->ready() && world->controller->activeChannel(); }));
    EXPECT_TRUE(world->controller->snapshot()->relayOnline);
    deck->hello(15, "Far iPad");
    ASSERT_TRUE(world->pump([&] { return world->controller->pairingInProgress(); }));
    deck->pair(PairingCrypto::normalizePairingCode(world->code()));
    ASSERT_TRUE(world->pump([&] { return world->controller->snapshot()->connectedDevice == "Far iPad"; }))
        << world->status();
    ASSERT_TRUE(deck->sessionKey.has_value());

    // Sealed records both ways: a heartbeat and its answer.
    deck->channel->send(Heartbeat{42, 0});
    ASSERT_TRUE(world->pump([&] { return deck->count(MessageType::heartbeatAck) == 1; }));

    // A new registration waits for the next deck 0.1 s after the session began.
    world->advance(0.11);
    ASSERT_TRUE(world->pump([&] { return hostHellos().size() == 2 && world->controller->relayRegistration().channel(); }));

    // The relay drops that registration: it is opened again after 3 s ± 20 %.
    ASSERT_TRUE(relay->command({{"cmd", "kick"}, {"room", world->fingerprint()}, {"role", "host"}}));
    ASSERT_TRUE(world->pump([&] { return world->logCount("[relay] registration failed error=relay closed") == 1; }));
    const double delay = lastRetryDelay();
    EXPECT_GE(delay, 2.4);
    EXPECT_LE(delay, 3.6);
    world->advance(delay - 0.05);
    world->pump([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(hostHellos().size(), 2u);
    world->advance(0.1);
    ASSERT_TRUE(world->pump([&] { return hostHellos().size() == 3; }));

    // The live session went on undisturbed.
    deck->channel->send(Heartbeat{43, 0});
    ASSERT_TRUE(world->pump([&] { return deck->count(MessageType::heartbeatAck) == 2; }));
    EXPECT_EQ(world->controller->snapshot()->connectedDevice, "Far iPad");
}

TEST_F(HostRelayServer, AClockSkewRefusalShowsHowFarTheClockIsOff) {
    world->start();
    ASSERT_TRUE(world->pump([&] { return hostHellos().size() == 1; }));
    ASSERT_TRUE(relay->command({{"cmd", "kick"}, {"room", world->fingerprint()}, {"role", "host"}}));
    ASSERT_TRUE(world->pump([&] { return world->controller->relayRegistration().reRegisterPending(); }));
    // The relay's clock reads 95 s less than the Mac's when the next hello arrives.
    const double delay = lastRetryDelay() + 0.01;
    const auto then = std::chrono::duration_cast<std::chrono::seconds>(
                          (world->scheduler->now() + std::chrono::duration_cast<WallTime::duration>(
                                                         std::chrono::duration<double>(delay)))
                              .time_since_epoch())
                          .count();
    ASSERT_TRUE(relay->command({{"cmd", "reject-next"},
                                {"event", {{"event", "error"}, {"code", "clockSkew"}, {"message", "clock"}, {"now", then - 95}}}}));
    world->advance(delay);
    ASSERT_TRUE(world->pump([&] { return world->status().starts_with("Warning:"); })) << world->status();
    EXPECT_EQ(world->status(),
              "Warning: The internet relay rejected this Mac because its clock is off (95 s ahead) \u2014 turn on "
              "automatic date & time in System Settings \u25B8 General \u25B8 Date & Time.");
    // Retried with the next step of the backoff.
    ASSERT_TRUE(world->pump([&] { return world->logCount("registration retry scheduled") == 2; }));
    EXPECT_GE(lastRetryDelay(), 4.8);
    EXPECT_LE(lastRetryDelay(), 7.2);
}

}  // namespace
}  // namespace tavelo
