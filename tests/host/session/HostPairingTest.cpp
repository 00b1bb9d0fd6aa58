// Responder pairing end to end: decks built from the core library pair with the
// controller over real loopback TCP while its clock is virtual.
#include <sys/stat.h>

#include <fstream>

#include "PairingHarness.h"
#include "host/session/HostPairingResponder.h"
#include "host/session/PairedDeviceRegistry.h"
#include "host/shell/PairedDevicesSheetModel.h"

namespace tavelo {
namespace {

// World, Deck, connectAndHello, pairDeck.
using namespace test::pairing;

// Compared byte for byte with the status after the fifth wrong PIN, both through the controller
// and from noteFailure's return value, so the host's wording and its 60 s lock are fixed here as
// well.
constexpr const char* lockoutStatus =
    "Too many wrong PINs \u2014 pairing is paused for 60 s; the PIN and connection code have been replaced.";

// Gives six digits that differ from the PIN passed in, whatever the random source drew: "000000"
// gives "111111", and "482913" gives "000000". The PIN must be the current one, since the answer
// is sure to be wrong for that PIN alone.
std::string wrongPIN(const std::string& pin) { return pin == "000000" ? "111111" : "000000"; }

// Reads the PIN at the moment of the call, so inside a pump condition the expected text follows a
// rotation instead of holding the PIN from before it.
std::string prompt(World& world, const std::string& name) {
    return "Pairing with " + name + " \u2014 enter " + world.pin() + " on the iPad";
}

using test::readFile;

TEST(HostPairing, PinPairingGoesLiveAnswersSealedHeartbeatsAndRecordsTheDeck) {
    World world;
    world.start();
    const std::string pin = world.pin();
    const std::string code = world.code();
    auto deck = connectAndHello(world, "Studio iPad");
    EXPECT_TRUE(world.pump([&] { return world.status() == prompt(world, "Studio iPad"); })) << world.status();

    ASSERT_TRUE(pairDeck(world, *deck, PairMode::pin, pin));
    const auto state = world.controller->snapshot();
    EXPECT_EQ(state->connectedDevice, "Studio iPad");
    EXPECT_EQ(world.status(), "Connected to Studio iPad \u00B7 stream 1920\u00D71080");
    EXPECT_EQ(world.controller->connectedPeerFingerprint(), deck->fingerprint());
    EXPECT_TRUE(world.controller->sessionIsEncrypted());

    // A sealed heartbeat is answered; the main thread's table ignores
    // heartbeats, so the answer came from the channel's thread.
    deck->channel->send(Heartbeat{77, 5});
    ASSERT_TRUE(world.pump([&] { return deck->heartbeatAcks.size() == 1; }));
    EXPECT_EQ(deck->heartbeatAcks[0].seq, 77u);
    // The stamp is the virtual wall clock in nanoseconds, 1767225600 s times 10^9. It can be
    // compared exactly because nothing in this case advances that clock.
    EXPECT_EQ(deck->heartbeatAcks[0].rxTimestampNanos, 1767225600000000000ull);

    // The PIN is replaced, the connection code stays.
    EXPECT_NE(world.pin(), pin);
    EXPECT_EQ(world.pin().size(), 6u);
    EXPECT_EQ(world.code(), code);
    EXPECT_EQ(world.controller->pairingResponder().limiter(), PairingAttemptLimiter{});

    // Trusted, listed, and saved privately.
    EXPECT_EQ(world.store->trustedPeerKey(deck->fingerprint()), deck->identity.publicKey());
    ASSERT_EQ(state->pairedDevices.size(), 1u);
    EXPECT_EQ(state->pairedDevices[0].fingerprint, deck->fingerprint());
    EXPECT_EQ(state->pairedDevices[0].name, "Studio iPad");
    EXPECT_EQ(state->pairedDevices[0].model, "iPad13,4");
    EXPECT_EQ(state->pairedDevices[0].lastRoute, "LAN");
    struct stat info{};
    ASSERT_EQ(::stat(world.registryFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_NE(readFile(world.registryFile()).find(deck->fingerprint()), std::string::npos);
    EXPECT_EQ(world.logCount("[session] pairing completed route=LAN mode=pin"), 1u);
    EXPECT_EQ(world.logCount("[session] LAN PIN rotated (PIN pairing completed)"), 1u);
    // The secrets never reach the log.
    EXPECT_EQ(world.logCount(pin), 0u);
    EXPECT_EQ(world.logCount(world.pin()), 0u);
}

// One wrong PIN from a new connection; returns the deck's failure reason.
std::optional<PairFailureReason> attempt(World& world, const std::string& secret, const std::string& name = "Deck") {
    // The deck is local, so each attempt opens its own connection and drops it on return. The
    // limiter's counts have to outlive a connection for the callers to see them grow.
    auto deck = connectAndHello(world, name);
    EXPECT_FALSE(pairDeck(world, *deck, PairMode::pin, secret));
    EXPECT_TRUE(world.pump([&] { return deck->failure.has_value(); }));
    world.settle();
    return deck->failure;
}

// Failures 601 s apart still add up to three in a row, so time alone does not clear the
// consecutive count. The third one replaces the PIN but leaves the connection code as it is and
// sets no lock.
TEST(HostPairing, ThreeWrongPinsFarApartReplaceThePinOnceAndNeverLock) {
    World world;
    world.start();
    const std::string code = world.code();
    std::vector<std::string> pins{world.pin()};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(attempt(world, wrongPIN(world.pin())), PairFailureReason::wrongPIN);
        EXPECT_EQ(world.status(), "Pairing with Deck failed (wrongPIN)");
        if (world.pin() != pins.back()) pins.push_back(world.pin());
        world.advance(601);
    }
    EXPECT_EQ(pins.size(), 2u);  // replaced once, at the third
    EXPECT_EQ(world.code(), code);
    const auto& limiter = world.controller->pairingResponder().limiter();
    EXPECT_EQ(limiter.consecutiveFailures, 3);
    EXPECT_EQ(limiter.lockoutCount, 0);
    EXPECT_FALSE(limiter.lockedUntil.has_value());
    EXPECT_EQ(world.logCount("[session] LAN PIN rotated (3 consecutive wrong PINs)"), 1u);
    EXPECT_EQ(world.logCount("[session] pairing failed route=LAN reason=wrongPIN"), 3u);
}

// Wrong PINs 10 s apart climb the limiter's steps: the third replaces the PIN, the fifth replaces
// PIN and code and starts the lock. The rest of the case runs through the lock, past it and back
// to a normal pairing.
TEST(HostPairing, FiveWrongPinsLockFor60SecondsAndReplaceBothSecrets) {
    World world;
    world.start();
    // One row for each attempt, telling which secret must differ from the value read just before
    // it. Row index 2 is the third failure (PIN alone) and row index 4 the fifth (both).
    const struct Step {
        bool pinChanges;
        bool codeChanges;
    } steps[] = {{false, false}, {false, false}, {true, false}, {false, false}, {true, true}};
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        // Both secrets are read again each turn: the comparison is with the value just before this
        // attempt, and a wrong PIN made from a PIN already replaced could happen to be the right
        // one.
        const std::string pin = world.pin();
        const std::string code = world.code();
        EXPECT_EQ(attempt(world, wrongPIN(pin)), PairFailureReason::wrongPIN);
        EXPECT_EQ(world.pin() != pin, steps[i].pinChanges);
        EXPECT_EQ(world.code() != code, steps[i].codeChanges);
        // This also runs after the fifth failure, so 10 s of the 60 s lock are gone when the loop
        // ends. The attempts below fall into the remaining 50 s, and the later step of 61 s goes
        // past them.
        world.advance(10);
    }
    EXPECT_EQ(world.status(), lockoutStatus);
    EXPECT_EQ(world.logCount("[session] pairing locked out for 60s after repeated wrong PINs"), 1u);
    EXPECT_EQ(world.logCount("[session] LAN PIN rotated (pairing locked for 60s)"), 1u);
    EXPECT_EQ(world.logCount("[session] relay connection code rotated (pairing locked for 60s)"), 1u);

    // During the lock even the right PIN is refused at once, and not counted.
    const std::string pin = world.pin();
    // Getting lockedOut for the right PIN shows that the lock decides before the PIN does. The
    // count stays at 5, so knocking during the lock neither adds to the run of failures nor
    // replaces the PIN.
    EXPECT_EQ(attempt(world, pin, "Other"), PairFailureReason::lockedOut);
    EXPECT_EQ(world.status(), "Pairing with Other failed (lockedOut)");
    EXPECT_EQ(world.controller->pairingResponder().limiter().consecutiveFailures, 5);
    EXPECT_EQ(world.pin(), pin);

    // After the lock the sixth wrong PIN replaces the PIN again, without a new lock.
    world.advance(61);
    const std::string code = world.code();
    EXPECT_EQ(attempt(world, wrongPIN(pin)), PairFailureReason::wrongPIN);
    EXPECT_EQ(world.status(), "Pairing with Deck failed (wrongPIN)");
    EXPECT_NE(world.pin(), pin);
    EXPECT_EQ(world.code(), code);
    EXPECT_EQ(world.controller->pairingResponder().limiter().lockoutCount, 1);
    // Waiting out the lock does not reset the run: 5 becomes 6, and that sixth failure replaces
    // the PIN although it is the first one after the lock, while the lockout count stays at 1.
    EXPECT_EQ(world.controller->pairingResponder().limiter().consecutiveFailures, 6);

    // And the right PIN pairs again and clears the counts.
    auto deck = connectAndHello(world);
    EXPECT_TRUE(pairDeck(world, *deck, PairMode::pin, world.pin()));
    EXPECT_EQ(world.controller->pairingResponder().limiter(), PairingAttemptLimiter{});
}

// A tofu pairing carries no secret and stands on the key alone. So it must not touch the PIN, the
// code or the limiter, whether it is accepted or refused.
TEST(HostPairing, TrustOnFirstUseAcceptsOnlyAStoredListedKeyAndChangesNoSecret) {
    World world;
    world.start();
    const IdentityKey known = IdentityKey::generate();
    {
        auto deck = connectAndHello(world, "Known", known);
        ASSERT_TRUE(pairDeck(world, *deck, PairMode::pin, world.pin()));
    }
    // The first deck was destroyed with its block, but the host learns of that through the socket.
    // Without this wait the next deck could arrive while the old session is still active.
    ASSERT_TRUE(world.pump([&] { return !world.controller->activeChannel(); }));
    // One failure has to be standing: with a count of zero, a tofu pairing that cleared the
    // limiter could not be told from one that left it alone.
    EXPECT_EQ(attempt(world, wrongPIN(world.pin())), PairFailureReason::wrongPIN);
    const auto limiter = world.controller->pairingResponder().limiter();
    ASSERT_EQ(limiter.consecutiveFailures, 1);

    const struct Case {
        const char* name;
        bool stored;
        bool pairs;
    } cases[] = {{"stored key", true, true}, {"unknown key", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(world.pump([&] { return !world.controller->activeChannel(); }));
        const std::string pin = world.pin();
        const std::string code = world.code();
        auto deck = connectAndHello(world, "Known", c.stored ? known : IdentityKey::generate());
        EXPECT_EQ(pairDeck(world, *deck, PairMode::tofu, ""), c.pairs);
        if (!c.pairs) {
            EXPECT_EQ(world.status(), "Pairing with Known failed (identityChanged)");
        }
        EXPECT_EQ(world.pin(), pin);
        EXPECT_EQ(world.code(), code);
        EXPECT_EQ(world.controller->pairingResponder().limiter(), limiter);
        deck.reset();
    }
    EXPECT_EQ(world.logCount("[session] pairing completed route=LAN mode=tofu"), 1u);
}

// Sixteen hex digits and the terminator fill the 17 bytes. Index 0 gives "0000000000001000" and
// index 1 ends in 1001. The first eight characters, which the log shows, are zeros for the indexes
// used here.
std::string fakeFingerprint(int i) {
    char text[17];
    std::snprintf(text, sizeof text, "%016x", i + 0x1000);
    return text;
}

TEST(HostPairing, The65thDeckDropsTheLeastRecentlySeenAndItsTrust) {
    World world([](World& w) {
        PairedDeviceRegistry registry(w.registryFile());
        // Deck i was last seen i minutes after a base 100 hours back, so index 0 is the oldest and
        // even index 63 lies almost 99 hours before the new deck.
        const WallTime base = w.scheduler->now() - std::chrono::hours(100);
        for (int i = 0; i < 64; ++i) {
            registry.noteTrusted(fakeFingerprint(i), "Deck " + std::to_string(i), "", "LAN",
                                 base + std::chrono::minutes(i));
            w.store->trustPeer(Bytes(32, static_cast<uint8_t>(i)), fakeFingerprint(i));
        }
    });
    world.start();
    ASSERT_EQ(world.controller->snapshot()->pairedDevices.size(), 64u);
    auto deck = connectAndHello(world, "Newest");
    ASSERT_TRUE(pairDeck(world, *deck, PairMode::pin, world.pin()));

    const auto devices = world.controller->snapshot()->pairedDevices;
    ASSERT_EQ(devices.size(), 64u);
    // The list runs from most to least recently seen: the new deck comes first, and with index 0
    // gone index 1 is the last.
    EXPECT_EQ(devices.front().fingerprint, deck->fingerprint());
    EXPECT_EQ(devices.back().fingerprint, fakeFingerprint(1));
    EXPECT_FALSE(world.store->trustedPeerKey(fakeFingerprint(0)).has_value());
    EXPECT_TRUE(world.store->trustedPeerKey(fakeFingerprint(1)).has_value());
    EXPECT_EQ(readFile(world.registryFile()).find(fakeFingerprint(0)), std::string::npos);
    EXPECT_EQ(world.logCount("paired device dropped by the 64-deck limit fingerprint=00000000"), 1u);
}

// The same key paired twice has to end as one record, matched by fingerprint: the name and the
// last visit are overwritten, the first pairing time is kept.
TEST(HostPairing, ARepairKeepsFirstPairedAtAndTakesTheLatestName) {
    World world;
    world.start();
    const IdentityKey key = IdentityKey::generate();
    const WallTime first = world.scheduler->now();
    {
        auto deck = connectAndHello(world, "Old name", key);
        ASSERT_TRUE(pairDeck(world, *deck, PairMode::pin, world.pin()));
    }
    ASSERT_TRUE(world.pump([&] { return !world.controller->activeChannel(); }));
    world.advance(3600);
    auto deck = connectAndHello(world, "New name", key);
    ASSERT_TRUE(pairDeck(world, *deck, PairMode::pin, world.pin()));
    const auto devices = world.controller->snapshot()->pairedDevices;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "New name");
    EXPECT_EQ(devices[0].firstPairedAt, first);
    EXPECT_EQ(devices[0].lastSeenAt, first + std::chrono::seconds(3600));
}

TEST(HostPairing, RevokingTheConnectedDeckEndsItsSessionAndEverySecretItHeld) {
    World world;
    world.start();
    const IdentityKey key = IdentityKey::generate();
    auto deck = connectAndHello(world, "Deck", key);
    ASSERT_TRUE(pairDeck(world, *deck, PairMode::pin, world.pin()));
    // Read after pairing, which had already replaced the PIN. The change checked below therefore
    // comes from the revocation and not from the completed pairing.
    const std::string pin = world.pin();
    const std::string code = world.code();

    world.controller->revokePairedDevice(deck->fingerprint());
    ASSERT_TRUE(world.pump([&] { return deck->closed(); }));
    world.settle();
    EXPECT_EQ(world.status(), "Disconnected Deck: its pairing was revoked.");
    EXPECT_FALSE(world.controller->snapshot()->connectedDevice.has_value());
    EXPECT_TRUE(world.controller->snapshot()->pairedDevices.empty());
    EXPECT_FALSE(world.store->trustedPeerKey(deck->fingerprint()).has_value());
    EXPECT_EQ(readFile(world.registryFile()).find(deck->fingerprint()), std::string::npos);
    EXPECT_NE(world.pin(), pin);
    EXPECT_NE(world.code(), code);
    EXPECT_EQ(world.logCount("[session] paired device revoked fingerprint=" + deck->fingerprint().substr(0, 8)), 1u);
    deck.reset();

    // Neither the PIN it knew nor its key pairs any more.
    EXPECT_EQ(attempt(world, pin), PairFailureReason::wrongPIN);
    auto again = connectAndHello(world, "Deck", key);
    EXPECT_FALSE(pairDeck(world, *again, PairMode::tofu, ""));
    EXPECT_EQ(world.status(), "Pairing with Deck failed (identityChanged)");
}

// A deck that has said Hello but not yet sent a secret keeps its connection across a rotation. The
// prompt has to change with the PIN, or the user would be told to type one that no longer pairs.
TEST(HostPairing, ANewPinReachesADeckThatHasNotBegunPairing) {
    World world;
    world.start();
    auto deck = connectAndHello(world, "Waiting");
    const std::string pin = world.pin();
    world.controller->revokePairedDevice("0123456789abcdef");  // not connected: only the secrets change
    world.settle();
    ASSERT_NE(world.pin(), pin);
    EXPECT_EQ(world.status(), prompt(world, "Waiting"));
    EXPECT_TRUE(world.controller->activeChannel());
    EXPECT_TRUE(pairDeck(world, *deck, PairMode::pin, world.pin()));
}

// The trust store and the list have to match, so that a key that can connect can also be seen and
// revoked. At start-up a readable list decides: the key with a record stays, the one without is
// forgotten.
TEST(HostPairing, TrustedKeysThatNoListShowsAreForgotten) {
    const IdentityKey listed = IdentityKey::generate();
    const IdentityKey hidden = IdentityKey::generate();
    const std::string listedFingerprint = PairingCrypto::fingerprint(listed.publicKey());
    const std::string hiddenFingerprint = PairingCrypto::fingerprint(hidden.publicKey());
    World world([&](World& w) {
        PairedDeviceRegistry(w.registryFile()).noteTrusted(listedFingerprint, "Listed", "", "LAN", w.scheduler->now());
        w.store->trustPeer(listed.publicKey(), listedFingerprint);
        w.store->trustPeer(hidden.publicKey(), hiddenFingerprint);
    });
    world.start();
    EXPECT_TRUE(world.store->trustedPeerKey(listedFingerprint).has_value());
    EXPECT_FALSE(world.store->trustedPeerKey(hiddenFingerprint).has_value());

    // A key trusted later without a record (a read-through store) is refused and forgotten too.
    const IdentityKey late = IdentityKey::generate();
    world.store->trustPeer(late.publicKey(), PairingCrypto::fingerprint(late.publicKey()));
    auto deck = connectAndHello(world, "Late", late);
    EXPECT_FALSE(pairDeck(world, *deck, PairMode::tofu, ""));
    EXPECT_FALSE(world.store->trustedPeerKey(PairingCrypto::fingerprint(late.publicKey())).has_value());
    EXPECT_EQ(world.logCount("trusted key without a paired-device record forgotten"), 2u);
}

// An unreadable list must not be taken for an empty one: by the rule of the case above, an empty
// list would make the trusted key be forgotten. The record is made again from the trust store
// instead, with the fingerprint and no name or dates.
TEST(HostPairing, ADamagedListCostsNoTrustAndListsTheTrustedDecksAgain) {
    const IdentityKey key = IdentityKey::generate();
    const std::string fingerprint = PairingCrypto::fingerprint(key.publicKey());
    const std::string damaged = "[{\"fingerprint\": 12";
    World world([&](World& w) {
        // An ofstream does not create missing directories. The one below is a temporary, so the
        // text is flushed and the file closed by the end of its statement, before start() reads
        // it.
        std::filesystem::create_directories(w.registryFile().parent_path());
        std::ofstream(w.registryFile()) << damaged;
        w.store->trustPeer(key.publicKey(), fingerprint);
    });
    world.start();
    EXPECT_TRUE(world.store->trustedPeerKey(fingerprint).has_value());
    auto devices = world.controller->snapshot()->pairedDevices;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].fingerprint, fingerprint);
    EXPECT_EQ(devices[0].displayName(), fingerprint.substr(0, 8));
    EXPECT_EQ(devices[0].firstPairedAt, PairedDeviceRecord::unknownDate);
    EXPECT_EQ(devices[0].lastSeenAt, PairedDeviceRecord::unknownDate);
    // The damaged file is kept aside and the list on disk shows the deck again.
    EXPECT_EQ(readFile(world.registryFile().string() + ".corrupt"), damaged);
    EXPECT_EQ(PairedDeviceRegistry(world.registryFile()).devices(), devices);

    // The sheet shows it, with no made-up dates.
    const auto sheet = host::buildPairedDevicesSheet(devices, std::nullopt, host::HostText{false});
    ASSERT_EQ(sheet.rows.size(), 1u);
    EXPECT_EQ(sheet.rows[0].title, fingerprint.substr(0, 8));
    EXPECT_EQ(sheet.rows[0].firstPairedLine, "First paired: \u2014");
    EXPECT_EQ(sheet.rows[0].lastSeenLine, "Last seen: \u2014");

    // The deck connects without a PIN; its visit is recorded on the same record.
    auto deck = connectAndHello(world, "Deck", key);
    ASSERT_TRUE(pairDeck(world, *deck, PairMode::tofu, ""));
    devices = world.controller->snapshot()->pairedDevices;
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].name, "Deck");
    EXPECT_EQ(devices[0].firstPairedAt, PairedDeviceRecord::unknownDate);
    EXPECT_EQ(devices[0].lastSeenAt, world.scheduler->now());
    EXPECT_EQ(world.logCount("paired-device record made again for a trusted key fingerprint=" +
                             fingerprint.substr(0, 8)),
              1u);
    EXPECT_EQ(world.logCount("trusted key without a paired-device record forgotten"), 0u);
}

// Both cases inject a frame after one heartbeat was answered, so a second ack would mean that the
// host accepted it. Closing the connection and ignoring the frame are both allowed outcomes.
TEST(HostPairing, AReplayedOrAlteredSealedFrameIsNotAccepted) {
    const struct Case {
        const char* name;
        bool alter;
    } cases[] = {{"replayed", false}, {"altered", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        World world;
        world.start();
        auto deck = connectAndHello(world);
        ASSERT_TRUE(pairDeck(world, *deck, PairMode::pin, world.pin()));
        deck->channel->send(Heartbeat{1, 0});
        ASSERT_TRUE(world.pump([&] { return deck->heartbeatAcks.size() == 1; }));
        Bytes frame = deck->transport->sent().back();
        if (c.alter) {
            // The next counter's frame, with one byte of its tag changed.
            deck->transport->hold(true);
            // Held back, so the genuine frame does not reach the host first. If it did, the
            // altered copy would fail as a replay and its tag would not be put to the test.
            deck->channel->send(Heartbeat{2, 0});
            frame = deck->transport->sent().back();
            frame.back() ^= 0x01;
        }
        deck->transport->inject(frame);
        // The result is ignored because a timeout is a good ending here: the wait stops early on a
        // second ack or a close, and otherwise gives a wrongly accepted frame 500 ms to show
        // itself.
        world.pump([&] { return deck->heartbeatAcks.size() > 1 || deck->closed(); }, std::chrono::milliseconds(500));
        world.settle();
        EXPECT_EQ(deck->heartbeatAcks.size(), 1u);
    }
}

// The responder on its own, without a controller or a deck: its own secrets,
// its limiter and what it publishes.
TEST(HostPairingResponderAlone, WrongSecretsRotateThePinAtThreeAndLockWithBothSecretsReplacedAtFive) {
    test::TempDir dir;
    auto scheduler = VirtualScheduler::create();
    platform::FixedDataFolder folder(dir.path());
    auto log = HostDiagnosticLog::create(folder, *scheduler);
    const IdentityKey key = IdentityKey::generate();
    auto store = std::make_shared<InMemoryIdentityStore>(key);
    auto registry = std::make_shared<PairedDeviceRegistry>(std::nullopt);
    std::vector<std::string> pins;
    std::vector<std::string> codes;
    int rotations = 0;
    HostPairingResponder::Hooks hooks;
    // The return type is spelled out so that the lambda returns a reference to the key. Without it
    // the deduced type would be a copy, and the hook's reference would point to a dead temporary.
    hooks.identityKey = [&]() -> const IdentityKey& { return key; };
    // The hooks capture locals by reference, so these must outlive the responder; they are
    // declared before it and destroyed after it.
    hooks.publishPIN = [&](const std::string& pin) { pins.push_back(pin); };
    hooks.publishRelayCode = [&](const std::string& code) { codes.push_back(code); };
    hooks.publishPairedDevices = [](const std::vector<PairedDeviceRecord>&) {};
    hooks.secretsRotated = [&] { ++rotations; };
    auto responder = HostPairingResponder::create(scheduler, std::make_shared<SeededRandomSource>(3), store, registry,
                                                  log, log, nullptr, std::move(hooks));
    responder->issueSecrets();
    ASSERT_EQ(pins.size(), 1u);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(responder->pin(), pins.back());
    EXPECT_EQ(rotations, 0) << "issuing is not a rotation";

    // Only a wrong secret counts.
    responder->noteFailure(PairFailureReason::cancelled, "LAN", "Deck");
    responder->noteFailure(PairFailureReason::identityChanged, "relay", "Deck");
    EXPECT_EQ(responder->limiter(), PairingAttemptLimiter{});

    // Running totals, not changes: both start at 1 from issueSecrets(). The third failure makes it
    // two PINs, the fifth three PINs and two codes.
    const struct Step {
        size_t pins;
        size_t codes;
    } steps[] = {{1, 1}, {1, 1}, {2, 1}, {2, 1}, {3, 2}};
    std::string status;
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        status = responder->noteFailure(PairFailureReason::wrongPIN, "LAN", "Deck");
        EXPECT_EQ(pins.size(), steps[i].pins);
        EXPECT_EQ(codes.size(), steps[i].codes);
        scheduler->advance(10);
    }
    EXPECT_EQ(status, lockoutStatus);
    EXPECT_TRUE(responder->limiter().isLocked(scheduler->uptime()));
    EXPECT_EQ(responder->pin(), pins.back());
    EXPECT_EQ(responder->relayCode(), codes.back());
    // One call for each secret replaced: one for the PIN at the third failure, and one each for
    // PIN and code at the fifth.
    EXPECT_EQ(rotations, 3);

    // A completed PIN pairing forgets the count and replaces the PIN; trust on first use changes nothing.
    responder->noteCompleted(PairMode::tofu);
    EXPECT_EQ(responder->limiter().consecutiveFailures, 5);
    responder->noteCompleted(PairMode::pin);
    EXPECT_EQ(responder->limiter(), PairingAttemptLimiter{});
    EXPECT_EQ(pins.size(), 4u);
    scheduler->runUntilIdle();  // the log lines still queued
}

}  // namespace
}  // namespace tavelo
