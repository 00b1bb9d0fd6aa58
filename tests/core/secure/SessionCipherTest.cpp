/*
 * Tests the session cipher from its primitives up to its behaviour between two peers. Fixed
 * vectors check AES-GCM and HKDF first, then payloads are exchanged with a separate Python peer to
 * fix the layout: 8 counter bytes, a 12-byte nonce, the ciphertext and a 16-byte tag. The rest
 * pairs an initiator and a responder that share one session key but seal with a different key per
 * direction. Each cipher keeps send counters and receive state per stream, so the order of seals
 * and opens within a test matters. The last tests cover the limit on key use, threads and a forked
 * child.
 */
#include "core/secure/SessionCipher.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "tavelo/CryptoLabels.h"
#include "support/SessionPeer.h"

namespace tavelo {
namespace {

using Stream = SessionCipher::Stream;
using test::fromHex;
using test::toHex;

// Gives the bytes A0 to BF. Both ends of a test must be built from this same key, or their
// direction keys would not match.
Bytes sessionKey() {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0xA0 + i);
    return key;
}


// --- NIST AES-256-GCM vectors through the AES-GCM seam ----------------------

struct GcmVector {
    // Only used to label failures; the other fields are hex text that is decoded when the test
    // runs.
    const char* name;
    const char* key;
    const char* iv;
    const char* aad;
    const char* plaintext;
    const char* ciphertext;
    const char* tag;
};

// The rows cover no data at all, whole blocks, and 60 bytes, which end in a partial block of 12
// and come with 20 bytes of additional data. With no plaintext the tag is the only output.
const GcmVector gcmVectors[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "",
     "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"oneBlock", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"fourBlocks", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"partialBlockWithAad", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
     "57ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a"
     "0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"cavpCount0", "31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22", "0d18e06c7c725ac9e362e1ce", "",
     "2db5168e932556f8089a0622981d017d", "fa4362189661d163fcd6a56d8bf0405a", "d636ac1bbedd5cc3ee727dc2ab4a9489"},
};

SessionCipher::Key keyFrom(std::string_view hexKey) {
    Bytes bytes = fromHex(hexKey);
    SessionCipher::Key key{};
    // The copy is bounded by the decoded bytes and not by the key, so the hex text must not decode
    // to more than the key holds.
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

TEST(SessionCipherGcm, NistVectorsSealAndOpen) {
    for (const auto& v : gcmVectors) {
        SCOPED_TRACE(v.name);
        const Bytes iv = fromHex(v.iv), aad = fromHex(v.aad), plaintext = fromHex(v.plaintext);
        // The flag picks the direction of the context: true seals, false opens. Both contexts live
        // outside the loop so that the second round runs on used ones.
        SessionCipher::Gcm sealer(keyFrom(v.key), true);
        SessionCipher::Gcm opener(keyFrom(v.key), false);
        // Twice each, so that reused contexts are covered too.
        for (int round = 0; round < 2; ++round) {
            Bytes ciphertext(plaintext.size());
            Bytes tag(16);
            sealer.seal(iv.data(), aad, plaintext, ciphertext.data(), tag.data());
            EXPECT_EQ(toHex(ciphertext), v.ciphertext);
            EXPECT_EQ(toHex(tag), v.tag);

            // GCM does not pad, so the opened text has the length of the ciphertext.
            Bytes opened(ciphertext.size());
            opener.open(iv.data(), aad, ciphertext, tag.data(), opened.data());
            EXPECT_EQ(opened, plaintext);

            // One flipped bit must be refused. The tag is made anew in each round, so the next
            // round also shows that the opener still works after a failure.
            tag[15] ^= 1;
            EXPECT_THROW(opener.open(iv.data(), aad, ciphertext, tag.data(), opened.data()),
                         SessionCipher::CryptoError);
        }
    }
}

// --- RFC 5869 HKDF-SHA256 vectors ------------------------------------------

TEST(SessionCipherHkdf, Rfc5869Vectors) {
    // The 80 bytes run from 00 to 4F, from 60 to AF and from B0 to FF.
    Bytes ikm2, salt2, info2;
    for (int i = 0; i < 80; ++i) {
        ikm2.push_back(static_cast<uint8_t>(i));
        salt2.push_back(static_cast<uint8_t>(0x60 + i));
        info2.push_back(static_cast<uint8_t>(0xB0 + i));
    }
    struct Case {
        const char* name;
        Bytes ikm, salt, info;
        // In bytes. HKDF-SHA256 produces 32 at a time, so 42 takes two blocks and 82 takes three,
        // with the last one cut short in both cases.
        size_t length;
        std::string okm;
    } cases[] = {
        {"basic", Bytes(22, 0x0B), fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"longInputs", ikm2, salt2, info2, 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c2f"
         "09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"noSaltNoInfo", Bytes(22, 0x0B), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(toHex(SessionCipher::hkdfSha256(c.ikm, c.salt, c.info, c.length)), c.okm);
    }
}

// --- Sealed layout against an independent implementation -------------------

TEST(SessionCipher, SealedPayloadOpensInPythonWithTheDirectionKey) {
    // The flag false makes this the responder, so its payloads open under the
    // responder-to-initiator label below.
    SessionCipher responder(sessionKey(), false);
    const Bytes plaintext = {'h', 'e', 'l', 'l', 'o', 0, 0xFF};
    const SessionCipher::Nonce nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    (void)responder.seal(plaintext, Stream::datagram);  // datagram counters are separate
    // A chosen nonce makes bytes 8 to 19 predictable; the counter is still taken from the reliable
    // stream as usual.
    const Bytes first = responder.sealWithNonceForTesting(plaintext, Stream::reliable, nonce);
    const Bytes second = responder.seal(plaintext, Stream::reliable);

    // The overhead of 36 is 8 for the counter, 12 for the nonce and 16 for the tag.
    ASSERT_EQ(first.size(), plaintext.size() + 36);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 8), Bytes(8, 0));
    EXPECT_EQ(Bytes(first.begin() + 8, first.begin() + 20), Bytes(nonce.begin(), nonce.end()));
    // The counter is big-endian, so 1 sits in the last of the eight bytes. It also shows that the
    // seal with a chosen nonce used up counter 0.
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 8), (Bytes{0, 0, 0, 0, 0, 0, 0, 1}));
    // An ordinary seal draws its own nonce instead of going on with the one given before.
    EXPECT_NE(Bytes(second.begin() + 8, second.begin() + 20), Bytes(first.begin() + 8, first.begin() + 20));

    const std::string label(CryptoLabels::responderToInitiator);
    // The peer is given the session key, a label, the stream as a number and the sealed hex. It
    // answers with the counter and the plaintext, or nullopt when it refuses.
    EXPECT_EQ(test::runSessionPeer("open " + toHex(sessionKey()) + " " + label + " 0 " + toHex(first)),
              "0 " + toHex(plaintext));
    EXPECT_EQ(test::runSessionPeer("open " + toHex(sessionKey()) + " " + label + " 0 " + toHex(second)),
              "1 " + toHex(plaintext));
    // The stream byte is authenticated: the peer refuses it as a datagram.
    EXPECT_EQ(test::runSessionPeer("open " + toHex(sessionKey()) + " " + label + " 1 " + toHex(first)), std::nullopt);
}

TEST(SessionCipher, PythonSealedPayloadOpensHere) {
    SessionCipher responder(sessionKey(), false);
    const std::string label(CryptoLabels::initiatorToResponder);
    const Bytes plaintext(300, 0x5A);
    auto sealed = test::runSessionPeer("seal " + toHex(sessionKey()) + " " + label + " 1 4660 " + toHex(plaintext));
    ASSERT_TRUE(sealed.has_value());
    // The first datagram may carry any counter, so this opens on a fresh responder.
    EXPECT_EQ(responder.open(fromHex(*sealed), Stream::datagram), plaintext);
    EXPECT_THROW(responder.open(fromHex(*sealed), Stream::datagram), WireError);  // the same counter again
}

// --- Directions, streams and failures ---------------------------------------

template <class E>
std::optional<E> errorOf(const std::function<void()>& f) {
    // Returns a copy of the error, which outlives the handler. No exception and an exception of
    // another type both give nullopt, so callers check the result before they read it.
    try {
        f();
    } catch (const E& e) {
        return e;
    } catch (...) {
    }
    return std::nullopt;
}

using CryptoKind = SessionCipher::CryptoError::Kind;

TEST(SessionCipher, DirectionsAndStreamsAreKeptApart) {
    SessionCipher initiator(sessionKey(), true);
    SessionCipher responder(sessionKey(), false);
    const Bytes plaintext = {1, 2, 3};

    const Bytes fromInitiator = initiator.seal(plaintext, Stream::reliable);
    // Each direction has its own key, so a cipher cannot open what it sealed itself.
    auto ownOpen = errorOf<SessionCipher::CryptoError>([&] { initiator.open(fromInitiator, Stream::reliable); });
    ASSERT_TRUE(ownOpen);
    EXPECT_EQ(ownOpen->kind(), CryptoKind::authenticationFailure);
    // Key and counter are right here; only the stream byte in the authenticated data differs.
    auto wrongStream = errorOf<SessionCipher::CryptoError>([&] { responder.open(fromInitiator, Stream::datagram); });
    ASSERT_TRUE(wrongStream);
    EXPECT_EQ(wrongStream->kind(), CryptoKind::authenticationFailure);
    Bytes alteredCounter = fromInitiator;
    // Byte 7 is the lowest counter byte, so this turns counter 0 into 1. The counter is
    // authenticated as well, and the tag no longer fits.
    alteredCounter[7] ^= 1;
    EXPECT_TRUE(errorOf<SessionCipher::CryptoError>([&] { responder.open(alteredCounter, Stream::reliable); }));
    Bytes alteredText = fromInitiator;
    // Byte 20 is the first one of the ciphertext, after 8 counter bytes and 12 nonce bytes.
    alteredText[20] ^= 0x80;
    EXPECT_TRUE(errorOf<SessionCipher::CryptoError>([&] { responder.open(alteredText, Stream::reliable); }));

    // The refused attempts above must not have used up counter 0, or the genuine payload would now
    // be out of order.
    EXPECT_EQ(responder.open(fromInitiator, Stream::reliable), plaintext);
    EXPECT_EQ(initiator.open(responder.seal(plaintext, Stream::datagram), Stream::datagram), plaintext);

    SessionCipher otherSession(Bytes(32, 7), false);
    EXPECT_TRUE(errorOf<SessionCipher::CryptoError>(
        [&] { otherSession.open(initiator.seal(plaintext, Stream::reliable), Stream::reliable); }));
}

TEST(SessionCipher, ShortPayloadsFailWithTheirOwnErrors) {
    SessionCipher responder(sessionKey(), false);
    // Up to 8 bytes there is at most a counter and nothing behind it, which is reported as a frame
    // error.
    for (size_t size : {0, 1, 8}) {
        auto error = errorOf<WireError>([&] { responder.open(Bytes(size, 0), Stream::reliable); });
        ASSERT_TRUE(error) << size;
        EXPECT_EQ(*error, WireError::invalidValue("session frame too short"));
    }
    // From 9 to 35 bytes something follows the counter, but less than the 28 bytes that a nonce
    // and a tag need; 35 is the last size that is too short.
    for (size_t size : {9, 20, 35}) {
        auto error = errorOf<SessionCipher::CryptoError>([&] { responder.open(Bytes(size, 0), Stream::reliable); });
        ASSERT_TRUE(error) << size;
        EXPECT_EQ(error->kind(), CryptoKind::incorrectParameterSize);
    }
    // 36 bytes is an empty plaintext: a well-formed box whose tag is wrong.
    auto error = errorOf<SessionCipher::CryptoError>([&] { responder.open(Bytes(36, 0), Stream::reliable); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), CryptoKind::authenticationFailure);

    SessionCipher initiator(sessionKey(), true);
    // The failures above left the reliable stream at 0, so the initiator's first payload opens,
    // and an empty plaintext is valid.
    EXPECT_EQ(responder.open(initiator.seal({}, Stream::reliable), Stream::reliable), Bytes{});
}

// --- Replay windows ---------------------------------------------------------

// Seals as the initiator would, with any counter: the tests pick the counters.
class Forger {
public:
    // Derives the same direction key as a real initiator does, so a payload made here passes
    // authentication and only its counter decides the result.
    Forger()
        : gcm_(SessionCipher::deriveDirectionKey(sessionKey(), CryptoLabels::initiatorToResponder), true) {}

    Bytes seal(uint64_t counter, Stream stream, ByteView plaintext = {}) {
        Bytes out(8 + 12 + plaintext.size() + 16);
        // Writes the lowest byte last and shifts towards the front: 1030 is 0x0406, so out[7]
        // becomes 06 and out[6] becomes 04.
        for (int i = 7; i >= 0; --i, counter >>= 8) out[static_cast<size_t>(i)] = static_cast<uint8_t>(counter);
        out[8] = static_cast<uint8_t>(nonceCounter_++);
        // The authenticated data is the stream byte followed by the 8 counter bytes. It has to
        // match what the cipher rebuilds when it opens, or each forged payload would end as an
        // authentication failure.
        uint8_t aad[9] = {static_cast<uint8_t>(stream)};
        std::copy(out.begin(), out.begin() + 8, aad + 1);
        // The ciphertext goes straight behind the nonce at offset 20 and the tag straight behind
        // the ciphertext.
        gcm_.seal(out.data() + 8, ByteView(aad, 9), plaintext, out.data() + 20, out.data() + 20 + plaintext.size());
        return out;
    }

private:
    SessionCipher::Gcm gcm_;
    uint8_t nonceCounter_ = 0;
};

// What open() did with a payload, reduced to one value that the tables can compare.
enum class Outcome { accepted, replay, outOfOrder, authentication };

Outcome openOutcome(SessionCipher& cipher, ByteView sealed, Stream stream) {
    // Handlers are tried from the top, so an order error is reported as such even if it also
    // matches a type further down.
    try {
        cipher.open(sealed, stream);
        return Outcome::accepted;
    } catch (const SessionCipher::StreamOrderError&) {
        return Outcome::outOfOrder;
    } catch (const WireError& e) {
        // Other wire errors would also be returned as a replay, so the kind is checked here to
        // make the test fail for them.
        EXPECT_EQ(e.kind(), WireError::Kind::replayRejected);
        return Outcome::replay;
    } catch (const SessionCipher::CryptoError&) {
        return Outcome::authentication;
    }
}

struct Step {
    uint64_t counter;
    Outcome outcome;
};

// Short names that keep the step tables readable.
constexpr Outcome ok = Outcome::accepted;
constexpr Outcome replay = Outcome::replay;
constexpr Outcome order = Outcome::outOfOrder;

TEST(SessionCipherReplay, WindowTables) {
    struct Table {
        const char* name;
        Stream stream;
        // Steps build on each other. A datagram is accepted while it is less than 1024 below the
        // highest one: after 2000, counter 976 is 1024 behind and refused, while 977 is 1023
        // behind and accepted. After 1030 the same edge lies between 6 and 7, and the largest
        // 64-bit counter shows that the distance does not overflow.
        std::vector<Step> steps;
    } tables[] = {
        // Reliable: only the next counter, starting at 0; a refused counter changes nothing.
        {"reliableInOrderThenDuplicates", Stream::reliable, {{0, ok}, {1, ok}, {2, ok}, {2, order}, {0, order}, {3, ok}}},
        {"reliableFirstMustBeZero", Stream::reliable, {{5, order}, {1, order}, {0, ok}, {1, ok}}},
        {"reliableGap", Stream::reliable, {{0, ok}, {1, ok}, {3, order}, {2, ok}, {3, ok}}},
        {"reliableReversal", Stream::reliable, {{0, ok}, {2, order}, {1, ok}, {0, order}, {2, ok}}},
        {"reliableFarAhead", Stream::reliable, {{0, ok}, {0xFFFFFFFFFFFFFFFFull, order}, {1, ok}}},
        // Datagrams: a 1,024-counter window.
        {"datagramInOrderThenDuplicates", Stream::datagram, {{0, ok}, {1, ok}, {2, ok}, {2, replay}, {0, replay}, {3, ok}}},
        {"datagramFirstCounterAnywhere", Stream::datagram, {{5, ok}, {3, ok}, {3, replay}, {6, ok}, {5, replay}}},
        {"datagramTooOldByOne", Stream::datagram, {{2000, ok}, {976, replay}, {977, ok}, {977, replay}}},
        {"datagramJumpClearsEverything", Stream::datagram, {{3, ok}, {1030, ok}, {6, replay}, {7, ok}, {3, replay}}},
        {"shiftAcrossWords", Stream::datagram,
         {{0, ok}, {70, ok}, {0, replay}, {1, ok}, {1, replay}, {200, ok}, {70, replay}, {1, replay}, {2, ok},
          {199, ok}, {136, ok}, {136, replay}}},
        {"shiftByWholeWords", Stream::datagram, {{0, ok}, {128, ok}, {0, replay}, {64, ok}, {64, replay}, {63, ok}}},
        // 1088 lands in the same 64-counter block slot as 0 and 1: their marks
        // must not make it, or counters just inside the window, look seen.
        {"blockSlotReused", Stream::datagram,
         {{0, ok}, {1, ok}, {1088, ok}, {65, ok}, {65, replay}, {64, replay}, {1089, ok}, {1088, replay}, {1087, ok}}},
        {"largeCounters", Stream::datagram,
         {{0xFFFFFFFFFFFFFFF0ull, ok}, {0xFFFFFFFFFFFFFFFFull, ok}, {0xFFFFFFFFFFFFFFF0ull, replay},
          {0xFFFFFFFFFFFFFBFFull, replay}, {0xFFFFFFFFFFFFFC00ull, ok}}},
    };
    for (const auto& table : tables) {
        SCOPED_TRACE(table.name);
        // A new responder for each table starts with empty windows, so no table depends on the one
        // before.
        SessionCipher responder(sessionKey(), false);
        Forger forger;
        for (const auto& step : table.steps) {
            // Each step is sealed afresh with a fitting tag, even for a repeated counter, so a
            // refusal can only come from the window.
            EXPECT_EQ(openOutcome(responder, forger.seal(step.counter, table.stream), table.stream), step.outcome)
                << "counter " << step.counter;
        }
    }
}

TEST(SessionCipherReplay, StreamsHaveSeparateWindows) {
    SessionCipher responder(sessionKey(), false);
    Forger forger;
    // With shared state, this 500 would make the reliable 0 below out of order, and that 0 would
    // make the datagram 0 a replay.
    EXPECT_EQ(openOutcome(responder, forger.seal(500, Stream::datagram), Stream::datagram), Outcome::accepted);
    EXPECT_EQ(openOutcome(responder, forger.seal(0, Stream::reliable), Stream::reliable), Outcome::accepted);
    EXPECT_EQ(openOutcome(responder, forger.seal(0, Stream::datagram), Stream::datagram), Outcome::accepted);
    EXPECT_EQ(openOutcome(responder, forger.seal(1, Stream::reliable), Stream::reliable), Outcome::accepted);
}

// The window against a plain model: a counter is new when it was never accepted
// and lies above the highest or less than W below it.
TEST(SessionCipherReplay, RandomCountersMatchASetModel) {
    for (Stream stream : {Stream::datagram}) {
        const uint64_t window = 1024;
        // The fixed seed gives the same sequence on each run, so a failing step can be reproduced.
        std::mt19937_64 random(2);
        SessionCipher responder(sessionKey(), false);
        Forger forger;
        std::set<uint64_t> accepted;
        std::optional<uint64_t> highest;
        // Starting at 10000 keeps the subtraction below from going under zero; at most 1536 is
        // taken off.
        uint64_t base = 10000;
        for (int i = 0; i < 3000; ++i) {
            // Mostly near the top, sometimes far ahead, sometimes behind.
            const uint64_t spread = (i % 97 == 0) ? window * 3 : window + window / 4;
            // About one step in four moves the base up by 0 to 511, which makes the window slide.
            base += random() % 4 == 0 ? random() % (window / 2) : 0;
            const uint64_t counter = base + random() % spread - spread / 2;
            // The order of the tests matters: highest is read only when it is set, and the
            // unsigned subtraction runs only when the counter is not above it, so it cannot wrap.
            const bool expected =
                !highest || (!accepted.contains(counter) && (counter > *highest || *highest - counter < window));
            // Stops at the first mismatch, since from then on the model and the window would hold
            // different counters.
            ASSERT_EQ(openOutcome(responder, forger.seal(counter, stream), stream),
                      expected ? Outcome::accepted : Outcome::replay)
                << "step " << i << " counter " << counter;
            // A refused counter must change neither the set nor the highest value, just as in the
            // cipher.
            if (expected) {
                accepted.insert(counter);
                highest = std::max(highest.value_or(0), counter);
            }
        }
    }
}

TEST(SessionCipherReplay, ForgedHugeCounterLeavesTheWindowUntouched) {
    SessionCipher responder(sessionKey(), false);
    Forger forger;
    EXPECT_EQ(openOutcome(responder, forger.seal(0, Stream::reliable), Stream::reliable), Outcome::accepted);

    Bytes forged = forger.seal(1, Stream::reliable);
    for (int i = 0; i < 8; ++i) forged[static_cast<size_t>(i)] = 0xFF;  // counter 2^64 - 1, tag no longer fits
    // The counter is far from the expected 1, yet the result is an authentication failure and not
    // an order error: the tag is checked before the counter is judged.
    EXPECT_EQ(openOutcome(responder, forged, Stream::reliable), Outcome::authentication);
    SessionCipher stranger(Bytes(32, 9), true);
    Bytes wrongKey = stranger.seal({}, Stream::reliable);
    for (int i = 0; i < 8; ++i) wrongKey[static_cast<size_t>(i)] = 0x7F;
    EXPECT_EQ(openOutcome(responder, wrongKey, Stream::reliable), Outcome::authentication);

    // Had either forgery moved the expected counter, this genuine 1 would be refused.
    EXPECT_EQ(openOutcome(responder, forger.seal(1, Stream::reliable), Stream::reliable), Outcome::accepted);
    EXPECT_EQ(openOutcome(responder, forger.seal(2, Stream::reliable), Stream::reliable), Outcome::accepted);
    EXPECT_EQ(openOutcome(responder, forger.seal(0, Stream::reliable), Stream::reliable), Outcome::outOfOrder);
}

TEST(SessionCipher, SendCountersCountPerStream) {
    SessionCipher initiator(sessionKey(), true);
    auto counterOf = [](const Bytes& sealed) {
        uint64_t c = 0;
        // Reads the first eight bytes as a big-endian number.
        for (int i = 0; i < 8; ++i) c = (c << 8) | sealed[static_cast<size_t>(i)];
        return c;
    };
    EXPECT_EQ(counterOf(initiator.seal({}, Stream::reliable)), 0u);
    EXPECT_EQ(counterOf(initiator.seal({}, Stream::datagram)), 0u);
    EXPECT_EQ(counterOf(initiator.seal({}, Stream::datagram)), 1u);
    EXPECT_EQ(counterOf(initiator.seal({}, Stream::reliable)), 1u);
    // These two bytes stand for a header already in the frame; the sealed payload is added behind
    // them.
    Bytes frame = {0xAA, 0xBB};
    initiator.sealAppending({{1, 2, 3}}, Stream::reliable, frame);
    ASSERT_EQ(frame.size(), 2u + 3 + 36);
    EXPECT_EQ(counterOf(Bytes(frame.begin() + 2, frame.end())), 2u);
    // A seal that cannot happen takes no counter: the next reliable payload gets 3.
    std::array<uint8_t, 36> tooSmall{};
    // The 36 bytes hold the overhead alone, while one byte of plaintext needs 37.
    EXPECT_THROW(initiator.sealInto({{9}}, Stream::reliable, tooSmall), SessionCipher::CryptoError);
    std::array<uint8_t, 40> buffer{};
    // The buffer reads as 0 before the seal, so the 3 found afterwards was written by it.
    EXPECT_EQ(counterOf(Bytes(buffer.begin(), buffer.begin() + 8)), 0u);
    auto sealed = initiator.sealInto({{7, 8, 9}}, Stream::reliable, buffer);
    // The returned view covers the 3 + 36 bytes in use and not the whole buffer of 40.
    ASSERT_EQ(sealed.size(), 39u);
    EXPECT_EQ(counterOf(Bytes(sealed.begin(), sealed.end())), 3u);

    // A receiver that has seen none of counters 0 and 1 refuses 2.
    SessionCipher responder(sessionKey(), false);
    // The first two bytes are the header and are not part of the payload.
    EXPECT_THROW(responder.open(ByteView(frame).subspan(2), Stream::reliable), SessionCipher::StreamOrderError);
}

// Sealing into a reused buffer and opening in place give what seal and open give.
TEST(SessionCipher, SealIntoAndOpenInPlaceRoundTrip) {
    SessionCipher initiator(sessionKey(), true);
    SessionCipher responder(sessionKey(), false);
    std::vector<uint8_t> buffer(1200 + SessionCipher::overheadBytes);
    for (uint8_t round = 0; round < 3; ++round) {
        const Bytes plaintext(1200, round);
        auto sealed = initiator.sealInto(plaintext, Stream::datagram, buffer);
        ASSERT_EQ(sealed.size(), buffer.size());
        // Opening in place overwrites the sealed bytes with plaintext, so the copy for the replay
        // has to be taken first.
        const Bytes copy(sealed.begin(), sealed.end());
        auto opened = responder.openInPlace(sealed, Stream::datagram);
        EXPECT_EQ(Bytes(opened.begin(), opened.end()), plaintext);
        // The plaintext stays where the ciphertext was, behind the counter and the nonce; nothing
        // is moved to the front.
        EXPECT_EQ(opened.data(), buffer.data() + 20);
        // The copy is now a replay.
        Bytes again = copy;
        EXPECT_THROW(responder.openInPlace(again, Stream::datagram), WireError);
    }
    Bytes forged = initiator.seal(Bytes(10, 1), Stream::datagram);
    // Byte 25 lies inside the ciphertext.
    forged[25] ^= 1;
    EXPECT_THROW(responder.openInPlace(forged, Stream::datagram), SessionCipher::CryptoError);
    Bytes tiny(8, 0);
    EXPECT_THROW(responder.openInPlace(tiny, Stream::datagram), WireError);
}

TEST(SessionCipher, ConcurrentSealersGetDistinctCounters) {
    auto initiator = std::make_shared<SessionCipher>(sessionKey(), true);
    constexpr int threads = 4, perThread = 200;
    // Sized before the threads start and not resized later. Each thread appends only to its own
    // inner vector, so no lock is needed.
    std::vector<std::vector<Bytes>> sealed(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it; the rest is captured by
        // reference and outlives the threads, which are joined below.
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                sealed[static_cast<size_t>(t)].push_back(
                    initiator->seal(Bytes(64, static_cast<uint8_t>(t)), Stream::datagram));
            }
        });
    }
    for (auto& w : workers) w.join();
    SessionCipher responder(sessionKey(), false);
    std::set<Bytes> counters;
    for (int t = 0; t < threads; ++t) {
        for (const Bytes& s : sealed[static_cast<size_t>(t)]) {
            counters.insert(Bytes(s.begin(), s.begin() + 8));
            // Payloads are opened thread by thread and not in counter order. That works because
            // the 800 counters, 0 to 799, fit within the 1024-wide window.
            EXPECT_EQ(responder.open(s, Stream::datagram), Bytes(64, static_cast<uint8_t>(t)));
        }
    }
    EXPECT_EQ(counters.size(), static_cast<size_t>(threads * perThread));
}

// --- Key use limit and nonces -------------------------------------------------

TEST(SessionCipherKeyUse, SealsStopAtTheLimitAcrossBothStreams) {
    // The third argument is the number of seals allowed.
    SessionCipher initiator(sessionKey(), true, 3);
    SessionCipher responder(sessionKey(), false, 3);
    const Bytes plaintext = {4, 5, 6};
    std::vector<std::pair<Bytes, Stream>> sealed;
    // Two reliable seals and one datagram reach the limit together, although neither stream has
    // three.
    for (Stream stream : {Stream::reliable, Stream::datagram, Stream::reliable}) {
        sealed.emplace_back(initiator.seal(plaintext, stream), stream);
    }
    for (Stream stream : {Stream::datagram, Stream::reliable}) {
        auto refused = errorOf<SessionCipher::KeyUseLimitError>([&] { (void)initiator.seal(plaintext, stream); });
        ASSERT_TRUE(refused);
        EXPECT_STREQ(refused->what(), "session key use limit reached; reconnect");
        EXPECT_EQ(refused->limit(), 3u);
    }
    Bytes frame = {0xAA};
    EXPECT_THROW(initiator.sealAppending(plaintext, Stream::datagram, frame), SessionCipher::KeyUseLimitError);
    // A refused seal must leave the frame as it was, without a half-written payload.
    EXPECT_EQ(frame, Bytes{0xAA});
    std::array<uint8_t, 64> buffer{};
    EXPECT_THROW(initiator.sealInto(plaintext, Stream::reliable, buffer), SessionCipher::KeyUseLimitError);

    // The limit is the sending key's: what was sealed still opens, and the
    // other direction goes on.
    for (const auto& [bytes, stream] : sealed) EXPECT_EQ(responder.open(bytes, stream), plaintext);
    // The responder seals with its own key, which has not been used so far.
    EXPECT_EQ(initiator.open(responder.seal(plaintext, Stream::reliable), Stream::reliable), plaintext);
}

TEST(SessionCipherKeyUse, ConcurrentSealersGetExactlyTheLimit) {
    constexpr uint64_t limit = 250;
    SessionCipher initiator(sessionKey(), true, limit);
    constexpr int threads = 4, perThread = 100;
    std::atomic<uint64_t> sealedCount{0}, refusedCount{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // The loop goes on after a refusal, so all 400 attempts are made: 250 succeed and 150
            // are refused. Even threads use datagrams and odd ones the reliable stream, so both
            // draw on the one limit at the same time.
            for (int i = 0; i < perThread; ++i) {
                try {
                    (void)initiator.seal({}, t % 2 == 0 ? Stream::datagram : Stream::reliable);
                    ++sealedCount;
                } catch (const SessionCipher::KeyUseLimitError&) {
                    ++refusedCount;
                }
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(sealedCount.load(), limit);
    EXPECT_EQ(refusedCount.load(), threads * perThread - limit);
}

Bytes nonceOf(ByteView sealed) {
    // The nonce is bytes 8 to 19 of a sealed payload.
    return Bytes(sealed.begin() + SessionCipher::counterBytes,
                 sealed.begin() + SessionCipher::counterBytes + SessionCipher::nonceBytes);
}

// A child process copies the parent's memory, including the nonces the parent
// drew but has not used yet; it must draw its own.
TEST(SessionCipherNonces, ForkedChildNeverUsesTheParentsNonces) {
    SessionCipher initiator(sessionKey(), true);
    (void)initiator.seal({}, Stream::datagram);  // this thread now holds a partly used block

    constexpr size_t childNonces = 4;
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only sealing and writing here: no allocation, no test machinery.
        ::close(pipeEnds[0]);
        // An empty plaintext needs the overhead and nothing more, so a stack array of this size is
        // enough.
        std::array<uint8_t, SessionCipher::overheadBytes> buffer{};
        // Hides the outer constant ok within the child. It becomes the exit status, which is how
        // the child reports a failed seal or a short write.
        bool ok = true;
        for (size_t i = 0; i < childNonces && ok; ++i) {
            // An exception must not leave the child's branch, or the child would carry on inside
            // the copied test runner.
            try {
                initiator.sealInto({}, Stream::datagram, buffer);
            } catch (...) {
                ok = false;
                break;
            }
            ok = ::write(pipeEnds[1], buffer.data() + SessionCipher::counterBytes, SessionCipher::nonceBytes) ==
                 static_cast<ssize_t>(SessionCipher::nonceBytes);
        }
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    // The parent's next nonces: the rest of its block and more.
    std::set<Bytes> parentNonces;
    // 80 seals go past the block that was shared at the time of the fork, so both its leftover
    // nonces and some later ones are compared.
    for (int i = 0; i < 80; ++i) parentNonces.insert(nonceOf(initiator.seal({}, Stream::datagram)));

    Bytes fromChild;
    // Reading ends only when no write end is open any more, so the parent has to close its own
    // copy first. The child's 48 bytes fit in the pipe, so it can finish before reading begins.
    uint8_t chunk[64];
    ssize_t n = 0;
    while ((n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0) fromChild.insert(fromChild.end(), chunk, chunk + n);
    ::close(pipeEnds[0]);
    int status = 0;
    // Collects the child, so that none is left behind and its status can be checked.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Four nonces of 12 bytes; with fewer, the slices below would run past the end.
    ASSERT_EQ(fromChild.size(), childNonces * SessionCipher::nonceBytes);
    for (size_t i = 0; i < childNonces; ++i) {
        const auto start = fromChild.begin() + static_cast<std::ptrdiff_t>(i * SessionCipher::nonceBytes);
        const Bytes nonce(start, start + SessionCipher::nonceBytes);
        EXPECT_FALSE(parentNonces.contains(nonce)) << "child nonce " << i << " is one of the parent's";
    }
}

}  // namespace
}  // namespace tavelo
