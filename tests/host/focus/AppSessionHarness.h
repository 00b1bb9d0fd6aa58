#pragma once

// A live session for the app list tests: the real controller with the real app
// list over given ports, reached by a deck built from the core library over
// loopback TCP. Screen streaming is the recording fake, which sends empty
// display records.

#include <memory>
#include <vector>

#include "core/wire/AppIconMessages.h"
#include "core/wire/AppMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/focus/AppListFocusServices.h"
#include "host/session/PairingHarness.h"

namespace tavelo::test {

using pairing::World;

struct AppDeck : test::pairing::Deck {
    using Deck::Deck;
    void received(const FrameHeader& header, ByteReader& reader) override {
        if (header.type == MessageType::runningApps) {
            const ByteView payload = reader.unread();
            payloads.emplace_back(payload.begin(), payload.end());
            lists.push_back(RunningApps::decode(reader));
        } else if (header.type == MessageType::appIcons) {
            icons.push_back(AppIcons::decode(reader));
        } else {
            Deck::received(header, reader);
        }
    }
    // The message types received since the mark.
    std::vector<MessageType> since(size_t mark) const { return {types.begin() + static_cast<long>(mark), types.end()}; }

    std::vector<Bytes> payloads;
    std::vector<RunningApps> lists;
    std::vector<AppIcons> icons;
};

// A controller whose app list reads `ports`, and one deck that said Hello with
// `capabilities` and waits to pair.
struct AppSessionHarness {
    AppSessionHarness(uint32_t capabilities, RunningAppPorts ports)
        : world([&](World& w) {
              factory = std::make_shared<AppListServiceFactory>(ports, w.scheduler, w.log, w.services);
              w.serviceFactory = factory;
          }) {
        world.services->streaming->sendsDisplayRecords = true;
        world.start();
        deck = std::make_unique<AppDeck>(world);
        EXPECT_TRUE(world.pump([&] { return deck->ready() && world.controller->activeChannel() != nullptr; }));
        deck->hello("Deck", capabilities);
        EXPECT_TRUE(world.pump([&] { return deck->helloAcked && world.controller->pairingInProgress(); }));
    }
    bool pair() { return test::pairing::pairDeck(world, *deck, PairMode::pin, world.pin()); }
    AppListService& apps() { return *factory->apps(); }
    bool waitForCount(MessageType type, size_t n) { return world.pump([&] { return deck->count(type) >= n; }); }

    std::shared_ptr<AppListServiceFactory> factory;
    World world;
    std::unique_ptr<AppDeck> deck;
};

}  // namespace tavelo::test
