/*
 * Checks the signing and judging of relay hellos, and the reading of a relay's refusal, against
 * fixed values, the openssl command line and tables of cases. A hello is signed over one canonical
 * text made of a prefix, the room, the role and a time, and the verifier rebuilds that text from
 * the hello's own members. The room must be the fingerprint of the public key sent along, which
 * ties a signature to its room. The openssl tests run in both directions, so signer and verifier
 * cannot merely agree with each other. The rejection tests then cover how an error event becomes a
 * verdict, a message and a clock offset.
 */
#include "core/relay/RelayHelloSigning.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/coding/Base64.h"
#include "core/secure/PairingCrypto.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

using Json = nlohmann::json;
using V = RelayHelloVerdict;

// Takes two digits per step, so an odd last digit is dropped: "9d6" gives the single byte 0x9d. A
// pair that does not start with a hex digit makes std::stoi throw, which fails the test.
Bytes fromHex(std::string_view hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// RFC 8032, section 7.1, test 1.
IdentityKey rfcKey() {
    // The seed is fixed, so the public key and the room derived from it are the same in each run,
    // and a test can compare against a literal.
    return *IdentityKey::fromRawRepresentation(
        fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
}

// Serves as both signing time and judging time, so a hello has zero skew unless a case moves one
// of the two.
constexpr uint64_t kNow = 1'797'240'600;

// Builds a hello that verifies when judged near ts: the room comes from the same key that signs.
Json signedHello(const IdentityKey& key, RelayRole role = RelayRole::host, uint64_t ts = kNow) {
    const std::string room = PairingCrypto::fingerprint(key.publicKey());
    Json hello = {{"type", "hello"}, {"room", room}, {"role", std::string(relayRoleText(role))}, {"token", "x"}};
    // Room and role must be the values already put in the hello, since the verifier rebuilds the
    // signed text from those members. The token is not part of that text.
    hello.update(RelayHelloSigning::signedFields(room, role, ts, RelayHelloSigning::identitySigner(key)));
    return hello;
}

TEST(RelayHelloSigningTest, CanonicalTextJoinsPrefixRoomRoleAndTime) {
    const std::string prefix(RelayHelloSigning::messagePrefix());
    EXPECT_EQ(prefix.size(), 18u);
    // The parts are joined by bars, so this text is 18 + 1 + 16 + 1 + 4 + 1 + 10 = 51 bytes long.
    EXPECT_EQ(textOf(RelayHelloSigning::canonicalMessage("ba7816bf8f01cfea", RelayRole::host, 1700000000)),
              prefix + "|ba7816bf8f01cfea|host|1700000000");
    // The room goes in with its case unchanged, and time 0 is written as "0" rather than left out.
    EXPECT_EQ(textOf(RelayHelloSigning::canonicalMessage("Room", RelayRole::deck, 0)), prefix + "|Room|deck|0");
    // An empty room still keeps both of its bars, and the largest time must print as unsigned;
    // through a signed type it would come out as -1.
    EXPECT_EQ(textOf(RelayHelloSigning::canonicalMessage("", RelayRole::deck, UINT64_MAX)),
              prefix + "||deck|18446744073709551615");
}

TEST(RelayHelloSigningTest, SignedFieldsAreThreeMembersInStandardBase64) {
    const auto key = rfcKey();
    const Json fields = RelayHelloSigning::signedFields("room", RelayRole::host, 42, RelayHelloSigning::identitySigner(key));
    ASSERT_EQ(fields.size(), 3u);
    // 32 bytes encode to 44 characters with one "=" of padding. The "/" in this key tells the
    // standard alphabet from the URL-safe one, which would have "_" there.
    EXPECT_EQ(fields.at("pubkey"), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    // The JSON library finds 42, 42u and 42.0 equal, so the comparison below would not notice a
    // change of number type.
    EXPECT_TRUE(fields.at("ts").is_number_unsigned());
    EXPECT_EQ(fields.at("ts"), 42);
    const auto signature = base64Decode(fields.at("sig").get<std::string>());
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 64u);

    // With no signer, or one that gives no signature, nothing at all is returned. A partial set
    // would be worse than none, because a hello with only some of the three members is judged
    // malformed.
    EXPECT_TRUE(RelayHelloSigning::signedFields("room", RelayRole::host, 42, nullptr).empty());
    RelayHelloSigner failing = [](ByteView) { return std::optional<RelayHelloSignature>(); };
    EXPECT_TRUE(RelayHelloSigning::signedFields("room", RelayRole::host, 42, failing).empty());
}

TEST(RelayHelloSigningTest, OpenSSLVerifiesOurSignatureOverTheCanonicalText) {
    test::TempDir temp;
    const auto key = IdentityKey::generate();
    const std::string room = PairingCrypto::fingerprint(key.publicKey());
    const Bytes message = RelayHelloSigning::canonicalMessage(room, RelayRole::host, kNow);
    const auto signature = RelayHelloSigning::identitySigner(key)(message);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->publicKey, key.publicKey());

    // SubjectPublicKeyInfo of an Ed25519 key: fixed 12-byte header, then the raw key.
    Bytes spki = fromHex("302a300506032b6570032100");
    // 12 header bytes and 32 key bytes make the 44-byte DER file that openssl reads.
    spki.insert(spki.end(), signature->publicKey.begin(), signature->publicKey.end());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before openssl opens it.
    auto put = [&](const char* name, const Bytes& bytes) {
        std::ofstream(temp.path() / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
    };
    put("pub.der", spki);
    put("msg.bin", message);
    put("sig.bin", signature->signature);
    Bytes tampered = message;
    // Flips the lowest bit of the last digit of the time: "0" (0x30) becomes "1" (0x31). The text
    // stays well formed and only the signature can tell the difference.
    tampered.back() ^= 1;
    put("tampered.bin", tampered);

    auto verify = [&](const char* messageFile) {
        const std::string dir = temp.path().string();
        // With -rawin openssl takes the file as the message itself, not as a digest made
        // beforehand, which is what Ed25519 needs. The quotes keep a temporary path with spaces in
        // one piece.
        const std::string command = "openssl pkeyutl -verify -pubin -keyform DER -inkey '" + dir + "/pub.der' -rawin -in '" +
                                    dir + "/" + messageFile + "' -sigfile '" + dir + "/sig.bin' >/dev/null 2>&1";
        return std::system(command.c_str());
    };
    // This check also gives the next one its meaning: a missing openssl or an unreadable key would
    // make the tampered file "fail" as well.
    EXPECT_EQ(verify("msg.bin"), 0);
    EXPECT_NE(verify("tampered.bin"), 0);
}

TEST(RelayHelloSigningTest, AHelloSignedByOpenSSLIsJudgedSigned) {
    test::TempDir temp;
    const auto key = IdentityKey::generate();
    const std::string room = PairingCrypto::fingerprint(key.publicKey());
    const Bytes message = RelayHelloSigning::canonicalMessage(room, RelayRole::deck, kNow);
    // PKCS #8 form of an Ed25519 private key: fixed 16-byte header, then the seed.
    Bytes pkcs8 = fromHex("302e020100300506032b657004220420");
    const Bytes seed = key.rawRepresentation();
    // The raw representation is the 32-byte seed, so the file has 16 + 32 = 48 bytes.
    pkcs8.insert(pkcs8.end(), seed.begin(), seed.end());
    std::ofstream(temp.path() / "key.der", std::ios::binary)
        .write(reinterpret_cast<const char*>(pkcs8.data()), static_cast<std::streamsize>(pkcs8.size()));
    std::ofstream(temp.path() / "msg.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(message.data()), static_cast<std::streamsize>(message.size()));
    const std::string dir = temp.path().string();
    const std::string command = "openssl pkeyutl -sign -keyform DER -inkey '" + dir + "/key.der' -rawin -in '" + dir +
                                "/msg.bin' -out '" + dir + "/sig.bin' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(temp.path() / "sig.bin", std::ios::binary);
    // istreambuf_iterator hands over raw bytes; formatted reading would skip signature bytes that
    // happen to be whitespace.
    const Bytes signature((std::istreambuf_iterator<char>(in)), {});
    ASSERT_EQ(signature.size(), 64u);

    // Put together by hand, without signedFields, so the verifier is tested apart from our own
    // signer. It also shows that "type" and "token" are not needed for the verdict.
    const Json hello = {{"room", room}, {"role", "deck"}, {"ts", kNow}, {"pubkey", base64Encode(key.publicKey())},
                        {"sig", base64Encode(signature)}};
    EXPECT_EQ(RelayHelloSigning::verify(hello, kNow), V::signedHello);
}

TEST(RelayHelloSigningTest, VerdictTable) {
    const auto key = rfcKey();
    const Json good = signedHello(key);
    // Changes a copy and does not sign it again, so the altered member meets the old signature.
    auto with = [&](const std::function<void(Json&)>& change) {
        Json hello = good;
        change(hello);
        return hello;
    };
    // Valid base64 of the wrong length: 31 and 33 lie on either side of the 32 bytes of a key, 63
    // just below the 64 of a signature.
    const std::string key31 = base64Encode(Bytes(31, 1));
    const std::string key33 = base64Encode(Bytes(33, 1));
    const std::string sig63 = base64Encode(Bytes(63, 1));
    // Differs from the real room only in its letters, so the mismatch expected below needs a room
    // with at least one. The fixed key keeps that from varying between runs.
    const std::string upperRoom = [&] {
        std::string room = good.at("room");
        for (auto& c : room) c = static_cast<char>(std::toupper(c));
        return room;
    }();

    struct Case {
        const char* name;
        Json hello;
        uint64_t now;
        V expected;
    };
    // The cases also fix the order of the checks: shape, then room, then signature, then clock. A
    // changed role judged at time 0 is a bad signature, not clock skew. The window includes its
    // ends, so 300 s off passes and 301 s does not. A whole float passes because kNow is far below
    // 2^53, so the double holds it exactly and yields the same digits.
    const Case cases[] = {
        {"signed", good, kNow, V::signedHello},
        {"unsigned", Json{{"room", "r"}, {"role", "host"}}, kNow, V::unsignedHello},
        {"unsigned with a non-text room", Json{{"room", 7}, {"role", "nobody"}}, kNow, V::unsignedHello},
        {"not an object", Json::array({"pubkey", "ts", "sig"}), kNow, V::malformed},
        {"no ts", with([](Json& h) { h.erase("ts"); }), kNow, V::malformed},
        {"only sig", Json{{"room", "r"}, {"role", "host"}, {"sig", "x"}}, kNow, V::malformed},
        {"null pubkey counts as present", with([](Json& h) { h["pubkey"] = nullptr; }), kNow, V::malformed},
        {"room not text", with([](Json& h) { h["room"] = 1; }), kNow, V::malformed},
        {"no room", with([](Json& h) { h.erase("room"); }), kNow, V::malformed},
        {"unknown role", with([](Json& h) { h["role"] = "Host"; }), kNow, V::malformed},
        {"no role", with([](Json& h) { h.erase("role"); }), kNow, V::malformed},
        {"pubkey 31 bytes", with([&](Json& h) { h["pubkey"] = key31; }), kNow, V::malformed},
        {"pubkey 33 bytes", with([&](Json& h) { h["pubkey"] = key33; }), kNow, V::malformed},
        {"pubkey not base64", with([](Json& h) { h["pubkey"] = "***"; }), kNow, V::malformed},
        {"pubkey not text", with([](Json& h) { h["pubkey"] = 5; }), kNow, V::malformed},
        {"sig 63 bytes", with([&](Json& h) { h["sig"] = sig63; }), kNow, V::malformed},
        {"ts as text", with([](Json& h) { h["ts"] = std::to_string(kNow); }), kNow, V::malformed},
        {"ts negative", with([](Json& h) { h["ts"] = -1; }), kNow, V::malformed},
        {"ts with fraction", with([](Json& h) { h["ts"] = double(kNow) + 0.5; }), kNow, V::malformed},
        {"ts whole float", with([](Json& h) { h["ts"] = double(kNow); }), kNow, V::signedHello},
        {"room in upper case", with([&](Json& h) { h["room"] = upperRoom; }), kNow, V::roomMismatch},
        {"other room", with([](Json& h) { h["room"] = "0000000000000000"; }), kNow, V::roomMismatch},
        {"role changed", with([](Json& h) { h["role"] = "deck"; }), kNow, V::badSignature},
        {"ts changed", with([](Json& h) { h["ts"] = kNow + 1; }), kNow, V::badSignature},
        {"300 s late", good, kNow + 300, V::signedHello},
        {"300 s early", good, kNow - 300, V::signedHello},
        {"301 s late", good, kNow + 301, V::clockSkew},
        {"301 s early", good, kNow - 301, V::clockSkew},
        {"wrong key with skew is a mismatch", with([](Json& h) { h["room"] = "0000000000000000"; }), 0,
         V::roomMismatch},
        {"bad signature with skew", with([](Json& h) { h["role"] = "deck"; }), 0, V::badSignature},
    };
    for (const auto& c : cases) {
        // Compares the wire texts so that a failure prints readable verdicts beside the case name.
        EXPECT_EQ(wireText(RelayHelloSigning::verify(c.hello, c.now)), wireText(c.expected)) << c.name;
    }
    // Time 0 is a valid time, and a window reaching below zero must not wrap around.
    EXPECT_EQ(RelayHelloSigning::verify(signedHello(key, RelayRole::deck, 0), 0), V::signedHello);
    // The gap is UINT64_MAX seconds. Taken as a signed number it would be -1 and fall inside the
    // window.
    EXPECT_EQ(RelayHelloSigning::verify(signedHello(key, RelayRole::host, 0), UINT64_MAX), V::clockSkew);
}

TEST(RelayHelloSigningTest, VerdictTextsAndAcceptance) {
    // Must follow the order of allRelayHelloVerdicts, with one text for each entry, since the loop
    // indexes both with the same i. The two accepted verdicts come first.
    const char* texts[] = {"unsigned", "signed", "malformed", "roomMismatch", "badSignature", "clockSkew"};
    for (size_t i = 0; i < allRelayHelloVerdicts.size(); ++i) {
        EXPECT_EQ(wireText(allRelayHelloVerdicts[i]), texts[i]);
        EXPECT_EQ(relayHelloVerdictFromWireText(texts[i]), allRelayHelloVerdicts[i]);
        EXPECT_EQ(isAccepted(allRelayHelloVerdicts[i]), i < 2);
    }
    EXPECT_FALSE(relayHelloVerdictFromWireText("Signed"));
}

TEST(RelayHelloRejectionTest, ParseTable) {
    constexpr uint64_t T = 1'797'240'600;
    struct Case {
        const char* name;
        Json event;
        std::optional<RelayHelloRejection> expected;
    };
    // Only an error event whose code names a refusing verdict gives a result. A missing or
    // non-text message is replaced by the code. The time is kept for clock skew alone: 12.9
    // becomes 12, while -1 or "12" loses the time but not the rejection.
    const Case cases[] = {
        {"clock skew with time", Json{{"event", "error"}, {"code", "clockSkew"}, {"now", T}},
         RelayHelloRejection{V::clockSkew, "clockSkew", T}},
        {"clock skew, fraction dropped", Json{{"event", "error"}, {"code", "clockSkew"}, {"now", 12.9}},
         RelayHelloRejection{V::clockSkew, "clockSkew", 12}},
        {"clock skew, negative time", Json{{"event", "error"}, {"code", "clockSkew"}, {"now", -1}},
         RelayHelloRejection{V::clockSkew, "clockSkew", std::nullopt}},
        {"clock skew, time as text", Json{{"event", "error"}, {"code", "clockSkew"}, {"now", "12"}},
         RelayHelloRejection{V::clockSkew, "clockSkew", std::nullopt}},
        {"bad signature keeps no time",
         Json{{"event", "error"}, {"code", "badSignature"}, {"message", "nope"}, {"now", T}},
         RelayHelloRejection{V::badSignature, "nope", std::nullopt}},
        {"message not text", Json{{"event", "error"}, {"code", "malformed"}, {"message", 3}},
         RelayHelloRejection{V::malformed, "malformed", std::nullopt}},
        {"room mismatch", Json{{"event", "error"}, {"code", "roomMismatch"}},
         RelayHelloRejection{V::roomMismatch, "roomMismatch", std::nullopt}},
        {"accepting code", Json{{"event", "error"}, {"code", "signed"}}, std::nullopt},
        {"unsigned code", Json{{"event", "error"}, {"code", "unsigned"}}, std::nullopt},
        {"unknown code", Json{{"event", "error"}, {"code", "full"}}, std::nullopt},
        {"no code", Json{{"event", "error"}, {"message", "room full"}}, std::nullopt},
        {"code not text", Json{{"event", "error"}, {"code", 1}}, std::nullopt},
        {"other event", Json{{"event", "connected"}, {"code", "malformed"}}, std::nullopt},
        {"not an object", Json::array(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(RelayHelloRejection::parse(c.event), c.expected) << c.name;
}

TEST(RelayHelloRejectionTest, ClockOffsetIsLocalMinusRelay) {
    constexpr uint64_t T = 1'797'240'600;
    const RelayHelloRejection skew{V::clockSkew, "clockSkew", T};
    EXPECT_EQ(skew.clockOffsetSeconds(T + 12), 12);
    // The relay's time is the larger one here, so a plain unsigned subtraction would wrap instead
    // of giving -5.
    EXPECT_EQ(skew.clockOffsetSeconds(T - 5), -5);
    EXPECT_EQ(skew.clockOffsetSeconds(T), 0);
    // Without a relay time there is no offset, which is distinct from the 0 of equal clocks. The
    // extra parentheses keep the macro from splitting at the commas inside the braces.
    EXPECT_FALSE((RelayHelloRejection{V::badSignature, "x", std::nullopt}.clockOffsetSeconds(T)));
    // The offset would be -(2^64 - 1), which does not fit in 64 signed bits, so none is given; the
    // next line is the largest that does fit.
    EXPECT_FALSE((RelayHelloRejection{V::clockSkew, "x", UINT64_MAX}.clockOffsetSeconds(0)));
    EXPECT_EQ((RelayHelloRejection{V::clockSkew, "x", 0}.clockOffsetSeconds(INT64_MAX)), INT64_MAX);
}

}  // namespace
}  // namespace tavelo
