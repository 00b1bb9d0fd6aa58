/*
 * Takes a credential through its whole life: built from a pairing, written as JSON, decoded
 * against an expected host fingerprint, and refused when something does not fit. The keys come
 * from the RFC 8032 test vectors, so the fingerprint and the encoded text can be compared with
 * fixed literals. Bad input is written by a small JSON builder whose defaults are valid, and each
 * case changes just the fields it wants to break. Refusals come in two sorts, validation errors
 * with a kind and decoding errors for malformed JSON. The last test covers the byte container that
 * holds the encoded form.
 */
#include "core/deck/SyncedPairingCredential.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "base/coding/Base64.h"

namespace tavelo {
namespace {

using Credential = SyncedPairingCredential;
using Kind = Credential::ValidationError::Kind;

// Reads two digits at a time. A single digit left at the end is ignored, and std::stoi throws for
// a pair that does not start with a hex digit.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(uint8_t(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// RFC 8032, test 1: the host's identity key.
const Bytes hostSeed = fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
// The fingerprint and the Base64 literals further down are derived from these bytes, so another
// key here means new literals there.
const Bytes hostPublic = fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
// RFC 8032, test 2: the deck's client identity key.
const Bytes clientSeed = fromHex("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

std::string hostFingerprint() { return PairingCrypto::fingerprint(hostPublic); }
// The result is dereferenced without a check, which relies on clientSeed being a usable 32-byte
// key.
IdentityKey clientKey() { return *IdentityKey::fromRawRepresentation(clientSeed); }

// Upper case with a ":" between every two digits.
std::string typed(const std::string& fingerprint) {
    // For example, 21fe31dfa154a261 becomes 21:FE:31:DF:A1:54:A2:61. The test for i > 0 keeps a
    // colon from the front.
    std::string out;
    for (size_t i = 0; i < fingerprint.size(); ++i) {
        if (i > 0 && i % 2 == 0) out += ':';
        out += char(std::toupper(fingerprint[i]));
    }
    return out;
}

// The values of one JSON document, valid unless a test changes them. The schema version is text
// and is written without quotes, so that a case can spell the number as 1.0.
struct Fields {
    std::string schemaVersion = "1";
    std::string fingerprint = hostFingerprint();
    Bytes publicKey = hostPublic;
    Bytes privateKey = clientSeed;
};

// Puts the JSON together by hand because the credential's constructor validates and would refuse
// the broken values. The fingerprint goes in without escaping, so it must not contain quotes or
// backslashes.
Bytes encode(const Fields& f) {
    const std::string text = "{\"schemaVersion\":" + f.schemaVersion + ",\"hostFingerprint\":\"" + f.fingerprint +
                             "\",\"hostPublicKey\":\"" + base64Encode(f.publicKey) +
                             "\",\"clientIdentityPrivateKey\":\"" + base64Encode(f.privateKey) + "\"}";
    return Bytes(text.begin(), text.end());
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Gives the kind of the validation error, or nullopt when decoding succeeds. Any other exception
// passes through and fails the calling test, so a decoding error cannot be mistaken for a
// validation result.
std::optional<Kind> validationFailure(const Bytes& data, std::string_view expected) {
    try {
        Credential::decode(data, expected);
    } catch (const Credential::ValidationError& e) {
        return e.kind();
    }
    return std::nullopt;
}

TEST(SyncedPairingCredential, TheFingerprintOfTheTestKeyIsItsSHA256Prefix) {
    // Independent of the code under test: SHA-256 of the RFC 8032 test-1 public key.
    EXPECT_EQ(hostFingerprint(), "21fe31dfa154a261");
}

TEST(SyncedPairingCredential, BuildsFromAPairingAndStoresTheFingerprintCanonical) {
    const Credential credential(typed(hostFingerprint()), hostPublic, clientKey());
    EXPECT_EQ(credential.schemaVersion(), 1);
    EXPECT_EQ(credential.hostFingerprint(), hostFingerprint());
    EXPECT_EQ(credential.hostPublicKey(), hostPublic);
    // With both end iterators given, std::equal also returns false when the lengths differ.
    EXPECT_TRUE(std::equal(credential.clientIdentityPrivateKey().begin(), credential.clientIdentityPrivateKey().end(),
                           clientSeed.begin(), clientSeed.end()));
    EXPECT_TRUE(credential.identityKey() == clientKey());
}

TEST(SyncedPairingCredential, EncodedFormIsCompactJSONInFieldOrder) {
    const Credential credential(hostFingerprint(), hostPublic, clientKey());
    const SecretBytes encoded = credential.encodedData();
    const std::string text(encoded.view().begin(), encoded.view().end());
    // Compares the exact text: field order, no white space, and Base64 with its padding. A change
    // to any of these fails here even if decoding still works.
    EXPECT_EQ(text, "{\"schemaVersion\":1,\"hostFingerprint\":\"21fe31dfa154a261\","
                    "\"hostPublicKey\":\"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\","
                    "\"clientIdentityPrivateKey\":\"TM3Pvja/ocvlqaZK0NRVX0bMLO13x5Xw0ud03I+6neo=\"}");
}

TEST(SyncedPairingCredential, RoundTripWithItsOwnFingerprint) {
    const Credential credential(hostFingerprint(), hostPublic, clientKey());
    const SecretBytes encoded = credential.encodedData();
    EXPECT_TRUE(Credential::decode(encoded.view(), hostFingerprint()) == credential);
    // The expected fingerprint may be typed with separators and in upper case.
    for (const std::string& expected : {typed(hostFingerprint()), std::string("21FE-31DF-A154-A261"),
                                        std::string(" 21fe 31df\ta154\na261 ")}) {
        // Colons, hyphens, spaces, tabs, line breaks and letter case are all dropped from the
        // expected fingerprint before it is compared. The stored one gets no such leniency, as the
        // table in the next test shows.
        EXPECT_TRUE(Credential::decode(encoded.view(), expected) == credential) << expected;
    }
}

TEST(SyncedPairingCredential, ValidationErrorsComeInOrder) {
    const std::string fp = hostFingerprint();
    Fields otherHost;
    // A well-formed key of another host beside the default fingerprint: each field is fine alone,
    // and just the comparison of the two can fail.
    otherHost.publicKey = PairingCrypto::newIdentityKeyPair().publicKey();
    struct Case {
        const char* name;
        Fields fields;
        std::string expected;
        std::optional<Kind> failure;
    };
    Fields v2;
    v2.schemaVersion = "2";
    Fields v2AndBroken = v2;  // schema first, whatever else is wrong
    v2AndBroken.fingerprint = "XYZ";
    v2AndBroken.publicKey = Bytes(33, 1);
    Fields notHex;
    // Keeps the right length, so the digits are what is refused and not the size.
    notHex.fingerprint = std::string(fp.size(), 'x');
    Fields upperCase;
    // The fingerprint contains letters, so upper case really changes it.
    for (auto& c : upperCase.fingerprint) c = char(std::toupper(c));
    Fields colons;
    colons.fingerprint = typed(fp);
    // Back to lower case, which leaves the separators as the one thing wrong.
    for (auto& c : colons.fingerprint) c = char(std::tolower(c));
    Fields longKey;
    longKey.publicKey.push_back(0);
    Fields shortPrivate;
    shortPrivate.privateKey.pop_back();
    Fields brokenAfterFingerprint;
    brokenAfterFingerprint.publicKey = Bytes(33, 1);
    brokenAfterFingerprint.privateKey = Bytes(31, 1);

    // The cases with several defects fix the order. An expected fingerprint of 0123 is refused
    // before schema 2 is noticed, schema 2 before the bad fingerprint and key, and the 33-byte
    // public key before the 31-byte private key. A mismatch means that the stored key and
    // fingerprint disagree, while an unexpected fingerprint means that they agree but belong to a
    // host other than the caller's.
    const Case cases[] = {
        {"valid", {}, fp, std::nullopt},
        {"schema 2", v2, fp, Kind::unsupportedSchemaVersion},
        {"schema 2 and more", v2AndBroken, fp, Kind::unsupportedSchemaVersion},
        {"schema 0", Fields{.schemaVersion = "0"}, fp, Kind::unsupportedSchemaVersion},
        {"schema 1.0", Fields{.schemaVersion = "1.0"}, fp, std::nullopt},
        {"not hex", notHex, fp, Kind::invalidHostFingerprint},
        {"upper case stored", upperCase, fp, Kind::invalidHostFingerprint},
        {"colons stored", colons, fp, Kind::invalidHostFingerprint},
        {"33-byte key", longKey, fp, Kind::invalidHostPublicKey},
        {"key before private key", brokenAfterFingerprint, fp, Kind::invalidHostPublicKey},
        {"31-byte private key", shortPrivate, fp, Kind::invalidClientIdentityPrivateKey},
        {"another host's key", otherHost, fp, Kind::hostFingerprintMismatch},
        {"another host expected", {}, "0123456789abcdef", Kind::unexpectedHostFingerprint},
        {"unusable expected", v2, "0123", Kind::invalidHostFingerprint},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validationFailure(encode(c.fields), c.expected), c.failure) << c.name;
    }
}

TEST(SyncedPairingCredential, AnUnusableExpectedFingerprintFailsBeforeTheDataIsRead) {
    // Sixteen characters, the last of them not a hex digit. Since the data is no JSON either,
    // getting a validation error proves that the expected fingerprint is looked at first.
    EXPECT_EQ(validationFailure(bytesOf("not json"), "0123456789abcdeg"), Kind::invalidHostFingerprint);
    EXPECT_EQ(validationFailure(bytesOf("not json"), ""), Kind::invalidHostFingerprint);
}

TEST(SyncedPairingCredential, TheInitializerValidatesToo) {
    const IdentityKey client = clientKey();
    EXPECT_THROW(Credential("12345", hostPublic, client), Credential::ValidationError);
    try {
        // This key has the wrong length and does not belong to the fingerprint either. The length
        // must be reported, so it is checked before the two are compared.
        Credential(hostFingerprint(), Bytes(33, 7), client);
        FAIL();
    } catch (const Credential::ValidationError& e) {
        EXPECT_EQ(e.kind(), Kind::invalidHostPublicKey);
    }
    try {
        Credential("0123456789abcdef", hostPublic, client);
        FAIL();
    } catch (const Credential::ValidationError& e) {
        EXPECT_EQ(e.kind(), Kind::hostFingerprintMismatch);
    }
}

TEST(SyncedPairingCredential, MalformedJSONIsADecodingErrorThatQuotesNothing) {
    // The client key's Base64 without its final "=". The inputs use it unpadded, with "!" in place
    // of the padding, and in a document that is cut off, to see whether an error message repeats
    // any of it.
    const std::string secretLooking = "TM1Okwy/wxatoaCY1THAZ3sYKA83v6Bn8lp31Q+1rly";
    Fields badBase64;
    const std::string fp = hostFingerprint();
    const std::string inputs[] = {
        "",
        "[]",
        "{\"schemaVersion\":1}",
        "{\"schemaVersion\":\"1\",\"hostFingerprint\":\"" + fp + "\",\"hostPublicKey\":\"\",\"clientIdentityPrivateKey\":\"\"}",
        "{\"schemaVersion\":1.5,\"hostFingerprint\":\"" + fp + "\",\"hostPublicKey\":\"\",\"clientIdentityPrivateKey\":\"\"}",
        "{\"schemaVersion\":1,\"hostFingerprint\":7,\"hostPublicKey\":\"\",\"clientIdentityPrivateKey\":\"\"}",
        "{\"schemaVersion\":1,\"hostFingerprint\":\"" + fp + "\",\"hostPublicKey\":\"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\",\"clientIdentityPrivateKey\":\"" + secretLooking + "\"}",
        "{\"schemaVersion\":1,\"hostFingerprint\":\"" + fp + "\",\"hostPublicKey\":\"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\",\"clientIdentityPrivateKey\":\"" + secretLooking + "!\"}",
        "{\"clientIdentityPrivateKey\":\"" + secretLooking + "=\" trailing",
    };
    for (const auto& input : inputs) {
        try {
            Credential::decode(bytesOf(input), fp);
            // Records the failure and goes on with the next input, where FAIL() would leave the
            // test.
            ADD_FAILURE() << input;
        } catch (const Credential::DecodingError& e) {
            EXPECT_EQ(std::string(e.what()).find("TM0I"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("trailing"), std::string::npos) << e.what();
        }
    }
}

TEST(SyncedPairingCredential, OtherKeysAreIgnored) {
    Bytes data = encode({});
    // Takes off the closing brace so that the extra member lands inside the object; the appended
    // text brings its own brace.
    data.pop_back();
    const std::string extra = ",\"note\":[1,2,{\"x\":null}]}";
    data.insert(data.end(), extra.begin(), extra.end());
    EXPECT_EQ(Credential::decode(data, hostFingerprint()).hostFingerprint(), hostFingerprint());
}

TEST(SyncedPairingCredential, ErrorsHaveEqualityAndHashing) {
    const Credential::ValidationError a(Kind::hostFingerprintMismatch), b(Kind::hostFingerprintMismatch),
        c(Kind::invalidHostPublicKey);
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(a == c);
    // Equal errors must hash alike, or unordered containers would not find them.
    EXPECT_EQ(std::hash<Credential::ValidationError>{}(a), std::hash<Credential::ValidationError>{}(b));
    EXPECT_STREQ(c.what(), "invalidHostPublicKey");
}

TEST(SecretBytes, CopiesAndMovesKeepTheBytesAndEmptyTheSource) {
    const Bytes key(32, 0xA5);
    SecretBytes a{ByteView(key)};
    SecretBytes b = a;
    EXPECT_TRUE(a == b);
    SecretBytes c = std::move(a);
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from is empty by contract
    EXPECT_TRUE(c == b);
    // Replaces 32 bytes by 3. The copy and the moved value are independent, so c keeps its 32
    // bytes and now differs from b.
    b = SecretBytes(Bytes(3, 1));
    EXPECT_EQ(b.size(), 3u);
    EXPECT_FALSE(b == c);
    Bytes source(5, 9);
    const SecretBytes taken(std::move(source));
    EXPECT_TRUE(source.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(taken.size(), 5u);
}

}  // namespace
}  // namespace tavelo
