/*
 * Checks AesGcmWide against the library engine of SessionCipher::Gcm. One test runs the same
 * random key, nonce, additional data and plaintext through both, requires equal ciphertext and
 * tags, and lets each side open what the other sealed. The other changes one bit of a sealed
 * message at a time and requires refusal with a zeroed output. The random generator has a fixed
 * seed, so a failing length fails again with the same bytes.
 */
#include "core/secure/AesGcmWide.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "core/secure/SessionCipher.h"

namespace tavelo {
namespace {

using Engine = SessionCipher::Gcm::Engine;

// The wide code against the library's AES-GCM on the same inputs: every tail
// length of the 16-block steps, the datagram and frame sizes the session uses,
// and several lengths of additional data.
class AesGcmWideTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the wide instructions are not
        // executed on a processor that lacks them.
        if (!AesGcmWide::available()) GTEST_SKIP() << "no VAES/VPCLMULQDQ/AVX-512 on this processor";
    }
    Bytes random(size_t size) {
        Bytes bytes(size);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng_());
        return bytes;
    }
    SessionCipher::Key randomKey() {
        SessionCipher::Key key;
        for (auto& b : key) b = static_cast<uint8_t>(rng_());
        return key;
    }
    std::mt19937 rng_{20261214};
};

TEST_F(AesGcmWideTest, MatchesTheLibraryAndOpensItsOutput) {
    std::vector<size_t> lengths;
    // A 16-block step is 256 bytes, so 0 to 600 meets each remainder at least twice, with and
    // without full steps before it, and the empty message too.
    for (size_t n = 0; n <= 600; ++n) lengths.push_back(n);
    for (size_t n : {1200, 1230, 4096, 65536, 65536 + 17, 300000}) lengths.push_back(n);
    const size_t aadLengths[] = {0, 1, 9, 15, 16, 17, 40};

    size_t round = 0;
    for (const size_t length : lengths) {
        // Seven lengths do not divide evenly into 256, so the same tail meets different additional
        // data: length 0 goes with 0 bytes, 256 with 16 and 512 with 1.
        const size_t aadLength = aadLengths[round++ % std::size(aadLengths)];
        SCOPED_TRACE("length " + std::to_string(length) + ", aad " + std::to_string(aadLength));
        const auto key = randomKey();
        const Bytes nonce = random(12), aad = random(aadLength), plaintext = random(length);
        const AesGcmWide wide(key.data());
        // Without a named engine Gcm must pick the wide code here; the two objects below name the
        // library so that the comparison is between different code.
        ASSERT_TRUE(SessionCipher::Gcm(key, true).usesWideInstructions());
        SessionCipher::Gcm library(key, true, Engine::library);
        SessionCipher::Gcm libraryOpener(key, false, Engine::library);

        Bytes ours(length), theirs(length);
        uint8_t ourTag[16], theirTag[16];
        wide.seal(nonce.data(), aad.data(), aad.size(), plaintext.data(), length, ours.data(), ourTag);
        library.seal(nonce.data(), aad, plaintext, theirs.data(), theirTag);
        ASSERT_EQ(ours, theirs);
        ASSERT_EQ(0, std::memcmp(ourTag, theirTag, 16));

        // Each opens the other's output; ours also in place.
        Bytes opened(length);
        libraryOpener.open(nonce.data(), aad, ours, ourTag, opened.data());
        ASSERT_EQ(opened, plaintext);
        ASSERT_TRUE(wide.open(nonce.data(), aad.data(), aad.size(), theirs.data(), length, theirs.data(), theirTag));
        ASSERT_EQ(theirs, plaintext);
    }
}

TEST_F(AesGcmWideTest, RefusesAnyAlterationAndWipesWhatItDecrypted) {
    const auto key = randomKey();
    const AesGcmWide wide(key.data());
    const Bytes nonce = random(12), aad = random(9), plaintext = random(1200);
    Bytes sealed(plaintext.size());
    uint8_t tag[16];
    wide.seal(nonce.data(), aad.data(), aad.size(), plaintext.data(), plaintext.size(), sealed.data(), tag);

    struct Alteration {
        const char* name;
        size_t part;  // 0 nonce, 1 aad, 2 ciphertext, 3 tag
        size_t index;
    };
    const Alteration alterations[] = {{"nonce", 0, 11}, {"aad", 1, 0}, {"first byte", 2, 0},
                                      {"last byte", 2, 1199}, {"middle", 2, 700}, {"tag", 3, 15}};
    for (const auto& a : alterations) {
        SCOPED_TRACE(a.name);
        // Fresh copies each round, so that exactly one bit differs from the sealed message.
        Bytes n = nonce, d = aad, c = sealed;
        uint8_t t[16];
        std::memcpy(t, tag, 16);
        uint8_t* target = a.part == 0 ? n.data() : a.part == 1 ? d.data() : a.part == 2 ? c.data() : t;
        target[a.index] ^= 0x01;
        // The filler makes the last check count: a buffer that open() left alone would still hold
        // 0xEE, so zeros must have been written.
        Bytes out(c.size(), 0xEE);
        EXPECT_FALSE(wide.open(n.data(), d.data(), d.size(), c.data(), c.size(), out.data(), t));
        EXPECT_EQ(out, Bytes(c.size(), 0x00));
    }
}

}  // namespace
}  // namespace tavelo
