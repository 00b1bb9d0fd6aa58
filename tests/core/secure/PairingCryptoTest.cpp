/*
 * Checks the pairing primitives against three kinds of evidence: published RFC vectors, a Python
 * script that recomputes a whole exchange, and hand-picked edge cases for key sizes, comparison,
 * normalisation and random secrets. Inputs and results are written as hex text, so the small
 * converters at the top sit between nearly all the tables and the calls under test. In the
 * recomputation, fixed private keys go to both implementations, and the session key derived here
 * then feeds the confirmation tags and the bind token. The tests share no mutable state and can
 * run in any order.
 */
#include "core/secure/PairingCrypto.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/TestEnvironment.h"
#include "tavelo/CryptoLabels.h"

namespace tavelo {
namespace {

// Reads two digits per byte. The condition `i + 1 < size` also copes with empty text, which gives
// no bytes (the message of vector test1), whereas `size - 1` would wrap around at zero. An
// unpaired last digit is ignored: "abc" gives the single byte 0xab. std::stoi throws if a pair
// does not start with a number.
Bytes hex(std::string_view text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Writes the high nibble first and keeps leading zeros, so 0x0b becomes "0b" and the text is
// always twice as long as the input. The digits must stay lower-case because the expected strings
// are compared character by character.
std::string toHex(ByteView bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0F]);
    }
    return out;
}

// Copies the characters as they are, without a terminating zero; a stray extra byte would change
// every MAC and signature computed over the result.
Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

// ---- Independent vectors ----

TEST(PairingCrypto, X25519MatchesRfc7748) {
    // RFC 7748 section 6.1.
    const auto alice = EphemeralKey::fromRawRepresentation(
        hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = EphemeralKey::fromRawRepresentation(
        hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    // Must be an ASSERT: the lines below dereference both keys, which a failed EXPECT would still
    // let happen.
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(toHex(alice->publicKey()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob->publicKey()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const std::string shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
    // Each side combines its own private key with the other's public key. Checking both directions
    // against one constant proves that they agree and that the agreed value is the right one.
    EXPECT_EQ(toHex(alice->sharedSecret(bob->publicKey())), shared);
    EXPECT_EQ(toHex(bob->sharedSecret(alice->publicKey())), shared);
}

// The binary fields are hex text that the test decodes itself. The name becomes part of the test's
// name, so it must be unique and use only letters, digits or underscores.
struct Ed25519Vector {
    const char* name;
    const char* secretKey;
    const char* publicKey;
    const char* message;
    const char* signature;
};

// Test names and failure messages show the vector's name, not its raw bytes.
[[maybe_unused]] void PrintTo(const Ed25519Vector& v, std::ostream* os) { *os << v.name; }

// RFC 8032 section 7.1, tests 1 to 3.
const Ed25519Vector kEd25519Vectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

class Ed25519Rfc8032 : public ::testing::TestWithParam<Ed25519Vector> {};

// Runs once per vector: load the private key, compare its public key and raw form, sign, then
// verify. Ed25519 signatures are deterministic, so the signature can be compared byte for byte and
// not merely verified.
TEST_P(Ed25519Rfc8032, SignsAndVerifies) {
    const auto& v = GetParam();
    const auto key = IdentityKey::fromRawRepresentation(hex(v.secretKey));
    ASSERT_TRUE(key);
    EXPECT_EQ(toHex(key->publicKey()), v.publicKey);
    // The raw form is the same 32-byte seed that was loaded, not an expanded key.
    EXPECT_EQ(key->rawRepresentation(), hex(v.secretKey));
    const Bytes message = hex(v.message);
    EXPECT_EQ(toHex(key->sign(message)), v.signature);
    EXPECT_TRUE(PairingCrypto::isValidSignature(hex(v.signature), message, hex(v.publicKey)));

    // Any flipped bit of the signature or the message fails verification.
    Bytes badSignature = hex(v.signature);
    // Changes one bit in the first half of the 64-byte signature, leaving its length valid, so the
    // rejection comes from the signature check itself.
    badSignature[10] ^= 0x01;
    EXPECT_FALSE(PairingCrypto::isValidSignature(badSignature, message, hex(v.publicKey)));
    Bytes otherMessage = message;
    // Appending a byte works for every vector, including test1, whose empty message has no bit to
    // flip.
    otherMessage.push_back(0);
    EXPECT_FALSE(PairingCrypto::isValidSignature(hex(v.signature), otherMessage, hex(v.publicKey)));
}

// The lambda replaces the default numeric suffix, so a failure reads as
// Vectors/Ed25519Rfc8032.SignsAndVerifies/test2.
INSTANTIATE_TEST_SUITE_P(Vectors, Ed25519Rfc8032, ::testing::ValuesIn(kEd25519Vectors),
                         [](const auto& p) { return std::string(p.param.name); });

// Key and data are held as bytes because several cases are long runs of one value, such as 131
// times 0xaa, which is longer than SHA-256's 64-byte block and so is hashed before use.
struct HmacVector {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;  // possibly truncated
};

// RFC 4231 test cases 1 to 7 (HMAC-SHA-256).
const std::vector<HmacVector>& hmacVectors() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for every caller.
    static const std::vector<HmacVector> v = {
        {"case1", Bytes(20, 0x0b), ascii("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case2", ascii("Jefe"), ascii("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case4", hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case5", Bytes(20, 0x0c), ascii("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {"case6", Bytes(131, 0xaa), ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case7", Bytes(131, 0xaa),
         ascii("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
               "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    return v;
}

TEST(PairingCrypto, HmacSha256MatchesRfc4231) {
    for (const auto& v : hmacVectors()) {
        SCOPED_TRACE(v.name);
        const std::string mac = toHex(PairingCrypto::hmacSHA256(v.key, v.data));
        // Compares only as many digits as the vector lists. Case5 gives 32 digits, or 16 bytes, so
        // the 64-digit result is cut to 32; for the other cases the cut keeps everything.
        EXPECT_EQ(mac.substr(0, std::string_view(v.mac).size()), v.mac);
    }
}

// Asking for 42 bytes needs two 32-byte SHA-256 blocks, the second cut to 10 bytes, so both the
// chaining of blocks and the final truncation are exercised.
TEST(PairingCrypto, HkdfSha256MatchesRfc5869) {
    // RFC 5869 test cases 1 and 3 (the latter with empty salt and info).
    EXPECT_EQ(toHex(PairingCrypto::hkdfSHA256(Bytes(22, 0x0b), hex("000102030405060708090a0b0c"),
                                              hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(toHex(PairingCrypto::hkdfSHA256(Bytes(22, 0x0b), {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// The result is lower-case hex text, 16 digits for 8 bytes, and not raw bytes. Empty input is
// valid and gives the start of the hash of nothing.
TEST(PairingCrypto, FingerprintIsTheFirstEightBytesOfSha256) {
    const struct {
        Bytes input;
        const char* fingerprint;
    } cases[] = {
        {ascii("abc"), "ba7816bf8f01cfea"},
        {{}, "e3b0c44298fc1c14"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PairingCrypto::fingerprint(c.input), c.fingerprint);
    }
    EXPECT_EQ(toHex(PairingCrypto::sha256(ascii("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// ---- Recomputation by an independent implementation ----

std::map<std::string, std::string> runReference(const std::map<std::string, std::string>& args) {
    // Arguments are joined into a shell command without quoting, so keys and values must contain
    // no spaces or shell characters. Passing all binary values as hex keeps to that.
    std::string command = test::systemPython() + " " +
                          (test::sourceDir() / "tests/core/secure/pairing_reference.py").string();
    for (const auto& [k, v] : args) command += " " + k + "=" + v;
    FILE* pipe = popen(command.c_str(), "r");
    // An empty map stands for a failure to start; the caller asserts that the map is not empty
    // before it looks anything up.
    if (pipe == nullptr) return {};
    std::string output;
    char buffer[512];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = pclose(pipe);
    // A failing script is recorded together with whatever it printed to standard output, but
    // parsing goes on, so the caller may still see a partial map.
    EXPECT_EQ(status, 0) << output;
    std::map<std::string, std::string> values;
    size_t start = 0;
    // Reads one name=value pair per line, splitting at the first equals sign and skipping lines
    // without one. A last line without a newline is still read: `end` becomes the output's size,
    // and `start` then moves past it and ends the loop.
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return values;
}

TEST(PairingCrypto, MatchesAnIndependentRecomputation) {
    // Both ephemeral scalars already have X25519's clamped form: 0xa8 and 0xc8 have their low
    // three bits clear, while 0x6b and 0x4d have the top bit clear and the next one set. Clamping
    // therefore leaves them unchanged.
    const std::string initiatorEphemeral = "a8abababababababababababababababababababababababababababababab6b";
    const std::string responderEphemeral = "c8cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd4d";
    const std::string initiatorIdentity = "1111111111111111111111111111111111111111111111111111111111111111";
    const std::string responderIdentity = "2222222222222222222222222222222222222222222222222222222222222222";
    const std::string pin = "K7P2QX9M4V";  // a normalised connection code

    // The salt and labels are handed over from the C++ constants, so this test checks how they are
    // combined and not what their values are.
    const auto reference = runReference({
        {"salt", toHex(PairingCrypto::pairingSalt())},
        {"kxLabel", toHex(ascii(CryptoLabels::keyAgreement))},
        {"confLabel", toHex(ascii(CryptoLabels::confirmation))},
        {"tofuLabel", toHex(ascii(CryptoLabels::trustOnFirstUse))},
        {"bindLabel", toHex(ascii(CryptoLabels::bind))},
        {"pin", toHex(ascii(pin))},
        {"initiatorEphemeral", initiatorEphemeral},
        {"responderEphemeral", responderEphemeral},
        {"initiatorIdentity", initiatorIdentity},
        {"responderIdentity", responderIdentity},
    });
    ASSERT_FALSE(reference.empty()) << "the reference script produced nothing";

    const auto initiator = EphemeralKey::fromRawRepresentation(hex(initiatorEphemeral));
    const auto responder = EphemeralKey::fromRawRepresentation(hex(responderEphemeral));
    ASSERT_TRUE(initiator && responder);
    EXPECT_EQ(toHex(initiator->publicKey()), reference.at("initiatorPub"));
    EXPECT_EQ(toHex(responder->publicKey()), reference.at("responderPub"));

    // The keys go in by role, initiator first, and not as own key and peer key. Both sides must
    // use this order, or they would derive different session keys.
    const Bytes info = PairingCrypto::keyAgreementInfo(initiator->publicKey(), responder->publicKey());
    const Bytes key = PairingCrypto::deriveSessionKey(*initiator, responder->publicKey(), PairingCrypto::pairingSalt(), info);
    // The responder derives the same key with the same info.
    EXPECT_EQ(PairingCrypto::deriveSessionKey(*responder, initiator->publicKey(), PairingCrypto::pairingSalt(), info), key);
    EXPECT_EQ(toHex(key), reference.at("sessionKey"));

    Bytes transcript = initiator->publicKey();
    // begin() and end() come from two separate calls, so this line depends on publicKey()
    // returning a reference to one stored buffer.
    transcript.insert(transcript.end(), responder->publicKey().begin(), responder->publicKey().end());
    Bytes initiatorTranscript = transcript;
    // The last byte names the sender's role. Without it both tags would cover the same input and
    // be identical, so a side could be answered with its own tag.
    initiatorTranscript.push_back('I');
    Bytes responderTranscript = transcript;
    responderTranscript.push_back('R');
    EXPECT_EQ(toHex(PairingCrypto::confirmationTag(key, pin, initiatorTranscript)), reference.at("initiatorTag"));
    EXPECT_EQ(toHex(PairingCrypto::confirmationTag(key, pin, responderTranscript)), reference.at("responderTag"));
    EXPECT_TRUE(PairingCrypto::verify(hex(reference.at("initiatorTag")), key, pin, initiatorTranscript));
    // The right key and PIN are not enough: the initiator's tag must fail when checked against the
    // responder's transcript.
    EXPECT_FALSE(PairingCrypto::verify(hex(reference.at("initiatorTag")), key, pin, responderTranscript));
    EXPECT_EQ(toHex(PairingCrypto::udpBindToken(key)), reference.at("bindToken"));

    const auto initiatorId = IdentityKey::fromRawRepresentation(hex(initiatorIdentity));
    const auto responderId = IdentityKey::fromRawRepresentation(hex(responderIdentity));
    ASSERT_TRUE(initiatorId && responderId);
    // This tag takes no PIN; it is computed from the session key and the two identity public keys,
    // initiator first.
    EXPECT_EQ(toHex(PairingCrypto::tofuConfirmationTag(key, initiatorId->publicKey(), responderId->publicKey())),
              reference.at("tofuTag"));
    EXPECT_EQ(toHex(initiatorId->publicKey()), reference.at("initiatorIdentityPub"));
    // The signature covers the plain transcript of the two ephemeral public keys, without a role
    // byte.
    EXPECT_EQ(toHex(initiatorId->sign(transcript)), reference.at("initiatorSignature"));
    EXPECT_EQ(PairingCrypto::fingerprint(initiatorId->publicKey()), reference.at("initiatorFingerprint"));
}

// ---- Key agreement failures ----

TEST(PairingCrypto, RejectsPeerKeysThatGiveNoSecret) {
    const EphemeralKey local = PairingCrypto::newEphemeralKeyPair();
    const Bytes salt(PairingCrypto::pairingSalt().begin(), PairingCrypto::pairingSalt().end());
    // Any well-formed info will do here. It leaves the peer key as the only bad input, so the
    // exception can be traced to it.
    const Bytes info = PairingCrypto::keyAgreementInfo(local.publicKey(), local.publicKey());
    // Low-order points make the X25519 result all zero whatever the local private key is, so they
    // have the right size but give no secret. Values are little-endian: p is 2^255 - 19 and starts
    // with 0xed, so p - 1 starts with 0xec and ends with 0x7f. The other entries miss the 32-byte
    // length.
    const std::pair<const char*, Bytes> cases[] = {
        {"all zero (low order)", Bytes(32, 0)},
        {"one (low order)", hex("0100000000000000000000000000000000000000000000000000000000000000")},
        {"p - 1 (low order)", hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")},
        {"short", Bytes(31, 9)},
        {"long", Bytes(33, 9)},
        {"empty", {}},
    };
    for (const auto& [name, peer] : cases) {
        SCOPED_TRACE(name);
        // The rejection must also reach callers of deriveSessionKey, which should throw and not
        // return a key made from a known value.
        EXPECT_THROW(local.sharedSecret(peer), CryptoError);
        EXPECT_THROW(PairingCrypto::deriveSessionKey(local, peer, salt, info), CryptoError);
    }
}

TEST(PairingCrypto, KeysRejectRawFormsOfTheWrongSize) {
    EXPECT_FALSE(IdentityKey::fromRawRepresentation(Bytes(31, 1)));
    EXPECT_FALSE(IdentityKey::fromRawRepresentation(Bytes(64, 1)));
    EXPECT_FALSE(EphemeralKey::fromRawRepresentation(Bytes(33, 1)));
    const IdentityKey key = PairingCrypto::newIdentityKeyPair();
    // A public key of the wrong size makes verification return false; it does not throw.
    EXPECT_FALSE(PairingCrypto::isValidSignature(key.sign(ascii("m")), ascii("m"), Bytes(31, 1)));
    Bytes longSignature = key.sign(ascii("m"));
    // The first 64 bytes are still a valid signature, so this fails only if the length is checked
    // too.
    longSignature.push_back(0);
    EXPECT_FALSE(PairingCrypto::isValidSignature(longSignature, ascii("m"), key.publicKey()));
}

TEST(PairingCrypto, FreshKeysRoundTripTheirRawForm) {
    const IdentityKey a = PairingCrypto::newIdentityKeyPair();
    const IdentityKey b = PairingCrypto::newIdentityKeyPair();
    EXPECT_NE(a.publicKey(), b.publicKey());
    const auto restored = IdentityKey::fromRawRepresentation(a.rawRepresentation());
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->publicKey(), a.publicKey());
    EXPECT_TRUE(*restored == a);
    EXPECT_FALSE(a == b);
    // Signing with the restored key and verifying with the original's public key shows that the
    // private half survived the round trip as well.
    EXPECT_TRUE(PairingCrypto::isValidSignature(restored->sign(ascii("hello")), ascii("hello"), a.publicKey()));
}

// ---- Comparison, normalisation and random secrets ----

TEST(PairingCrypto, ConstantTimeEquals) {
    // Only the result is checked here, not the timing. The differences sit in the last byte, in
    // the top bit of the first byte, and in the length alone; {} against {0} would pass as equal
    // if missing bytes were read as zero.
    const struct {
        Bytes a, b;
        bool equal;
    } cases[] = {
        {{}, {}, true},
        {{1, 2, 3}, {1, 2, 3}, true},
        {{1, 2, 3}, {1, 2, 4}, false},
        {{0x80, 2, 3}, {0, 2, 3}, false},
        {{1, 2}, {1, 2, 3}, false},  // a prefix is not equal
        {{1, 2, 3}, {1, 2}, false},
        {{}, {0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(PairingCrypto::constantTimeEquals(c.a, c.b), c.equal);
}

TEST(PairingCrypto, NormalizeFingerprint) {
    // Colons, dashes and whitespace are dropped and capitals lowered, but any other character
    // empties the whole result: "ba78.16bf" gives "" and not "ba7816bf". Callers must therefore
    // treat an empty result as invalid input.
    const std::pair<std::string, std::string> cases[] = {
        {"BA:78:16:BF 8F-01-CF-EA", "ba7816bf8f01cfea"},
        {"ba7816bf8f01cfea", "ba7816bf8f01cfea"},
        {"\tBA78\r\n16bf", "ba7816bf"},
        {"", ""},
        {"ba7816bg8f01cfea", ""},
        {"ba78.16bf", ""},
        {"ba78\xc3\xa9", ""},      // é
        {"\xef\xbc\xa1\xef\xbc\xa2", ""},  // full-width A B
        {"xyz", ""},
        {"abc", "abc"},  // the length is the caller's concern
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PairingCrypto::normalizeFingerprint(input), expected) << input;
    }
}

TEST(PairingCrypto, NormalizePairingCode) {
    const std::pair<std::string, std::string> cases[] = {
        {"K7P2Q-X9M4V", "K7P2QX9M4V"},
        {"k7p2q-x9m4v", "K7P2QX9M4V"},
        {"k7p2qx9m4v", "K7P2QX9M4V"},
        {" K7P2Q  X9M4V ", "K7P2QX9M4V"},
        {"IL0O1-ilo0o", "1100111000"},
        {"ABCDE-FGHJU", "ABCDEFGHJU"},  // U survives; the caller rejects it
        {"a.b,c;d!e", "ABCDE"},
        {"", ""},
        {"\xc4\xb1", "1"},            // dotless i upper-cases to I
        {"\xc3\x9f", "SS"},           // sharp s
        {"\xc3\xa9z", "Z"},           // é has no ASCII capital
        {"\xef\xac\x81", "F1"},       // the fi ligature
        {"\xc1\x81Z", "Z"},           // an overlong 'A' is not a letter
        {"\xff\xe2\x82Q", "Q"},       // stray and cut-off bytes are dropped
    };
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(PairingCrypto::normalizePairingCode(input), expected) << input;
    }
}

TEST(PairingCrypto, RandomPinIsSixDigitsAndZeroPadded) {
    int leadingZeros = 0;
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string pin = PairingCrypto::randomPIN();
        ASSERT_EQ(pin.size(), 6u) << pin;
        for (char c : pin) ASSERT_TRUE(c >= '0' && c <= '9') << pin;
        if (pin[0] == '0') ++leadingZeros;
        seen.insert(pin);
    }
    // About 200 of 2000 PINs start with 0; the odds of none are 0.9^2000.
    EXPECT_GT(leadingZeros, 100);
    // With 200 expected, the standard deviation is about 13, so both limits lie more than seven
    // deviations away and a chance failure is negligible.
    EXPECT_LT(leadingZeros, 320);
    // 2000 draws from a million values give about two repeats on average; the limit tolerates
    // nine.
    EXPECT_GT(seen.size(), 1990u);
}

TEST(PairingCrypto, PinDrawsAtOrAboveTheLastFullMillionAreRejected) {
    // 2^32 = 4,294,967,296; the largest multiple of 1,000,000 below it is
    // 4,294,000,000. Draws from there up would make 000000-967295 more likely.
    const struct {
        const char* name;
        // Raw 32-bit values, handed out in order. The first one below the limit is reduced modulo
        // 1,000,000 and padded to six digits: 4,293,999,999 gives 999999, while 4,294,000,000 is
        // skipped and the 7 after it gives 000007.
        std::vector<uint32_t> draws;
        const char* pin;
    } cases[] = {
        {"zero", {0}, "000000"},
        {"small value is zero-padded", {42}, "000042"},
        {"largest six-digit value", {999'999}, "999999"},
        {"a million wraps to zero", {1'000'000}, "000000"},
        {"largest accepted draw", {4'293'999'999}, "999999"},
        {"first rejected draw", {4'294'000'000, 7}, "000007"},
        {"several rejected draws", {4'294'967'295, 4'294'000'001, 123'456}, "123456"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t used = 0;
        // at() throws once the list runs out, so a draw too many fails the test and does not read
        // past the end.
        const std::string pin = PairingCrypto::pinFromUniformDraws([&] { return c.draws.at(used++); });
        EXPECT_EQ(pin, c.pin);
        EXPECT_EQ(used, c.draws.size()) << "every rejected draw is replaced by exactly one more";
    }
}

TEST(PairingCrypto, RandomPairingCodeUsesTheCodeAlphabet) {
    // I, L, O and U are absent. Normalisation rewrites the first three, so a generated code
    // containing one of them would not come back unchanged.
    const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::map<char, int> counts;
    for (int i = 0; i < 1000; ++i) {
        const std::string code = PairingCrypto::randomPairingCode();
        ASSERT_EQ(code.size(), 11u);
        ASSERT_EQ(code[5], '-');
        for (size_t k = 0; k < code.size(); ++k) {
            // Index 5 holds the dash, which would otherwise fail the alphabet lookup and add a
            // 33rd symbol to the counts.
            if (k == 5) continue;
            ASSERT_NE(alphabet.find(code[k]), std::string::npos) << code;
            ++counts[code[k]];
        }
        // A generated code survives normalisation unchanged apart from its dash.
        ASSERT_EQ(PairingCrypto::normalizePairingCode(code), code.substr(0, 5) + code.substr(6));
    }
    // 10,000 symbols over 32: every symbol shows up, none grossly over-represented.
    EXPECT_EQ(counts.size(), 32u);
    // The mean is 10,000 / 32, about 312, with a deviation of about 17, so 500 is out of reach for
    // an even generator.
    for (const auto& [symbol, n] : counts) EXPECT_LT(n, 500) << symbol;
}

TEST(PairingCrypto, BindTokenDependsOnlyOnTheSessionKey) {
    const Bytes keyA(32, 0x42);
    Bytes keyB = keyA;
    // A single changed bit in the last byte must change the token, which shows that the end of the
    // key is used too.
    keyB[31] ^= 1;
    const Bytes tokenA = PairingCrypto::udpBindToken(keyA);
    EXPECT_EQ(tokenA.size(), 16u);
    // A separately built key with equal bytes gives the same token, so both ends can compute it on
    // their own without exchanging it.
    EXPECT_EQ(PairingCrypto::udpBindToken(Bytes(32, 0x42)), tokenA);
    const Bytes tokenB = PairingCrypto::udpBindToken(keyB);
    EXPECT_NE(tokenA, tokenB);
}

}  // namespace
}  // namespace tavelo
