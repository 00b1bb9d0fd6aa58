/*
 * Checks the rules of a restart recovery profile, its JSON form, the fingerprints of its SSH keys
 * and the timed wait that goes with it. Most tests start from one valid profile and bend a single
 * field, or take its encoded text, alter it and decode it again. Two kinds of failure are kept
 * apart throughout: the JSON library's exceptions for input of the wrong shape, and the profile's
 * own ValidationError for values that break a rule. Fingerprints are also compared with those of a
 * real ssh-keygen, which must be installed. The wait is driven with made-up times, so no test
 * sleeps.
 */
#include "core/recovery/RestartRecoveryProfile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/coding/Base64.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;
using Profile = RestartRecoveryProfile;

// A syntactically fine ed25519 line (blob of 51 bytes); the key itself is made up.
std::string ed25519Line(std::string comment = "root@mac") {
    // SSH key blobs are made of fields with a four-byte big-endian length in front: 11 for the
    // type name, then 32 for the key. That gives 4 + 11 + 4 + 32 = 51 bytes.
    Bytes blob = {0, 0, 0, 11};
    for (char c : std::string("ssh-ed25519")) blob.push_back(static_cast<uint8_t>(c));
    blob.insert(blob.end(), {0, 0, 0, 32});
    for (int i = 0; i < 32; ++i) blob.push_back(static_cast<uint8_t>(i * 7));
    std::string line = "ssh-ed25519 " + base64Encode(blob);
    // Without a comment there is no trailing space either. The line is then the 12 characters of
    // type and space followed by the base64 text, which is what the substr(12) calls in the table
    // rely on.
    if (!comment.empty()) line += " " + comment;
    return line;
}

// The blob is one repeated byte with no inner length or type fields, so a fingerprint test using
// it depends on the size alone.
std::string lineWithBlobOf(size_t bytes) {
    return "ssh-ed25519 " + base64Encode(Bytes(bytes, 0x41));
}

// The baseline for the other tests. Its host ID equals the default expected ID of isValid, so an
// unchanged copy passes and a failure comes from the one field a test has altered.
Profile validProfile() {
    return Profile("0123456789abcdef", "mac-studio.local", 22, 52525, "alice", {ed25519Line()});
}

// Only the profile's own error counts as invalid. Any other exception passes through and fails the
// test instead of being taken for a refusal.
bool isValid(const Profile& profile, std::string_view expected = "0123456789abcdef") {
    try {
        profile.validate(expected);
        return true;
    } catch (const Profile::ValidationError&) {
        return false;
    }
}

std::string repeat(std::string_view piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// One row of the table: a change made to a fresh valid profile, and whether the result must still
// pass.
struct Case {
    const char* name;
    std::function<void(Profile&)> change;
    bool valid;
};

// Lengths are limits in bytes, not characters: 84 three-byte characters make 252 bytes and pass
// the address limit of 253, while 85 make 255 and fail. Most limits appear as a pair, the last
// value allowed and the first one refused, so moving a limit by one breaks a row. Position matters
// too: a hyphen or at sign is refused at the start of a user name but allowed inside it.
TEST(RestartRecoveryProfileTest, ValidationRulesAtTheirBoundaries) {
    // Some literals are split in two, as in "\x8B" "ce", because a hex escape takes in every hex
    // digit that follows; joined up, the c and e would become part of the escape. The substr(12)
    // calls cut off "ssh-ed25519 " so that a row can put its own separator between type and blob.
    const std::vector<Case> cases = {
        {"unchanged", [](Profile&) {}, true},
        {"other format", [](Profile& p) { p.format = "tavelo-restart-recovery-v2"; }, false},
        {"host ID of 15", [](Profile& p) { p.hostID = "0123456789abcde"; }, false},
        {"host ID of 17", [](Profile& p) { p.hostID = "0123456789abcdef0"; }, false},
        {"host ID with g", [](Profile& p) { p.hostID = "0123456789abcdeg"; }, false},
        {"host ID with space", [](Profile& p) { p.hostID = "0123456789abcde "; }, false},
        {"host ID with full-width digit", [](Profile& p) { p.hostID = "0123456789abcde\xEF\xBC\x91"; }, false},
        {"host ID in upper case", [](Profile& p) { p.hostID = "0123456789ABCDEF"; }, true},
        {"another host", [](Profile& p) { p.hostID = "0123456789abcdee"; }, false},
        {"address of 253 bytes", [](Profile& p) { p.address = std::string(253, 'a'); }, true},
        {"address of 254 bytes", [](Profile& p) { p.address = std::string(254, 'a'); }, false},
        {"85 three-byte characters", [](Profile& p) { p.address = repeat("\xE4\xB8\xAD", 85); }, false},
        {"84 three-byte characters", [](Profile& p) { p.address = repeat("\xE4\xB8\xAD", 84); }, true},
        {"empty address", [](Profile& p) { p.address = ""; }, false},
        {"IPv4", [](Profile& p) { p.address = "192.168.1.20"; }, true},
        {"IPv6 with zone", [](Profile& p) { p.address = "fe80::1c2b:3dff:fe4e:5f60%en0"; }, true},
        {"IPv6 in brackets", [](Profile& p) { p.address = "[fe80::1]"; }, true},
        {"user and at sign", [](Profile& p) { p.address = "alice@mac.local"; }, false},
        {"slash and path", [](Profile& p) { p.address = "mac.local/path"; }, false},
        {"question mark", [](Profile& p) { p.address = "mac.local?x"; }, false},
        {"number sign", [](Profile& p) { p.address = "mac.local#x"; }, false},
        {"backslash", [](Profile& p) { p.address = "mac\\local"; }, false},
        {"leading hyphen", [](Profile& p) { p.address = "-oProxyCommand=x"; }, false},
        {"space inside", [](Profile& p) { p.address = "mac local"; }, false},
        {"trailing line feed", [](Profile& p) { p.address = "mac.local\n"; }, false},
        {"no-break space", [](Profile& p) { p.address = "mac\xC2\xA0local"; }, false},
        {"U+2028", [](Profile& p) { p.address = "mac\xE2\x80\xA8local"; }, false},
        {"U+200B", [](Profile& p) { p.address = "mac\xE2\x80\x8Blocal"; }, false},
        {"ill-formed UTF-8 address", [](Profile& p) { p.address = "mac\xFFlocal"; }, false},
        {"ssh port 0", [](Profile& p) { p.sshPort = 0; }, false},
        {"host port 0", [](Profile& p) { p.hostPort = 0; }, false},
        {"ports 65535", [](Profile& p) { p.sshPort = p.hostPort = 65535; }, true},
        {"user name with space", [](Profile& p) { p.username = "alice smith"; }, true},
        {"user name with tab", [](Profile& p) { p.username = "alice\tsmith"; }, false},
        {"user name with U+200B", [](Profile& p) { p.username = "ali\xE2\x80\x8B" "ce"; }, false},
        {"user name of 128 bytes", [](Profile& p) { p.username = std::string(128, 'u'); }, true},
        {"user name of 129 bytes", [](Profile& p) { p.username = std::string(129, 'u'); }, false},
        {"empty user name", [](Profile& p) { p.username = ""; }, false},
        {"user name with leading hyphen", [](Profile& p) { p.username = "-oProxyCommand"; }, false},
        {"user name with leading at sign", [](Profile& p) { p.username = "@evil"; }, false},
        {"user name with inner hyphen and at", [](Profile& p) { p.username = "a-b@c"; }, true},
        {"no keys", [](Profile& p) { p.publicKeys.clear(); }, false},
        {"four keys", [](Profile& p) { p.publicKeys.assign(4, ed25519Line()); }, true},
        {"five keys", [](Profile& p) { p.publicKeys.assign(5, ed25519Line()); }, false},
        {"an RSA line among valid ones",
         [](Profile& p) { p.publicKeys.push_back("ssh-rsa " + base64Encode(Bytes(64, 1)) + " x"); },
         false},
        {"two keys in one entry",
         [](Profile& p) { p.publicKeys = {ed25519Line("a") + "\n" + ed25519Line("b")}; },
         false},
        {"key with carriage return", [](Profile& p) { p.publicKeys = {ed25519Line("a\rb")}; }, false},
        // Fields apart by any run of spaces and tabs, as in a key file.
        {"key with tab", [](Profile& p) { p.publicKeys = {"ssh-ed25519\t" + ed25519Line("").substr(12)}; }, true},
        {"key with several spaces",
         [](Profile& p) { p.publicKeys = {"ssh-ed25519    " + ed25519Line("").substr(12) + "   root@mac"}; },
         true},
        {"key with tabs and spaces",
         [](Profile& p) { p.publicKeys = {"ssh-ed25519 \t " + ed25519Line("").substr(12) + "\t\troot @ mac"}; },
         true},
        {"key with vertical tab", [](Profile& p) { p.publicKeys = {"ssh-ed25519\v" + ed25519Line("").substr(12)}; },
         false},
        {"key with escape in comment", [](Profile& p) { p.publicKeys = {ed25519Line("a\x1b[2Jb")}; }, false},
        {"key with U+2029 in comment", [](Profile& p) { p.publicKeys = {ed25519Line("a\xE2\x80\xA9" "b")}; }, false},
    };
    for (const Case& c : cases) {
        // A new profile for each row, so that changes do not add up from one case to the next.
        Profile profile = validProfile();
        c.change(profile);
        EXPECT_EQ(isValid(profile), c.valid) << c.name;
    }
}

TEST(RestartRecoveryProfileTest, ExpectedHostIDComparesWithoutCase) {
    Profile profile = validProfile();
    EXPECT_TRUE(isValid(profile, "0123456789ABCDEF"));
    profile.hostID = "0123456789ABCDEF";
    EXPECT_TRUE(isValid(profile, "0123456789abcdef"));
    // One character longer than the stored ID: a comparison that stopped at the shorter length
    // would wrongly accept it.
    EXPECT_FALSE(isValid(profile, "0123456789abcdef0"));
}

TEST(RestartRecoveryProfileTest, EncodesSortedMembersAndRoundTripsWithUpperCaseExpectedID) {
    const Profile profile("0123456789abcdef", "fe80::1%en0", 22, 52525, "alice", {ed25519Line(), ed25519Line("x")});
    const std::string text = profile.encoded();
    // The ordered variant keeps members as they stand in the text. The plain json type sorts them
    // by name and would hide a wrong order from the encoder.
    const auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> names;
    for (auto it = json.begin(); it != json.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"address", "format", "hostID", "hostPort", "publicKeys", "sshPort",
                                               "username"}));
    EXPECT_EQ(json["format"], "tavelo-restart-recovery-v1");
    EXPECT_NE(text.find('\n'), std::string::npos) << "pretty-printed";
    // The expected ID is in upper case, yet the result equals the original: decoding returns the
    // ID as stored in the text, not as the caller spelled it.
    EXPECT_EQ(Profile::decode(text, "0123456789ABCDEF"), profile);
}

TEST(RestartRecoveryProfileTest, TheValidationErrorIsOneEquatableHashableValue) {
    const Profile::ValidationError a, b;
    EXPECT_TRUE(a == b);
    EXPECT_EQ(a.kind(), Profile::ValidationError::Kind::invalidProfile);
    // Two separately made errors compare equal, so their hashes have to agree, or the value could
    // not be used as a key in a hash container.
    EXPECT_EQ(std::hash<Profile::ValidationError>{}(a), std::hash<Profile::ValidationError>{}(b));
}

TEST(RestartRecoveryProfileTest, EncodingAnInvalidProfileThrows) {
    Profile profile = validProfile();
    // The fields can be changed after construction, so encoded() has to check the rules itself
    // rather than rely on the constructor.
    profile.address = "alice@mac";
    EXPECT_THROW((void)profile.encoded(), Profile::ValidationError);
}

std::string paddedTo(std::string text, size_t bytes) {
    // Pads inside the JSON object with white space (a JSON reader ignores it).
    const size_t brace = text.rfind('}');
    // The target must not be smaller than the text: the subtraction is unsigned and would wrap to
    // a huge count. The last closing brace is the object's own, so the padding stays inside it.
    text.insert(brace, std::string(bytes - text.size(), ' '));
    return text;
}

TEST(RestartRecoveryProfileTest, DecodingLimitIsCheckedBeforeParsing) {
    const std::string text = validProfile().encoded();
    // The padded text decodes to the same profile, so size alone decides: 16384 bytes are
    // accepted, one more is refused.
    EXPECT_EQ(Profile::decode(paddedTo(text, 16384), "0123456789abcdef"), validProfile());
    EXPECT_THROW((void)Profile::decode(paddedTo(text, 16385), "0123456789abcdef"), Profile::ValidationError);
    // Over the limit and not JSON at all: still the profile error, not the reader's.
    EXPECT_THROW((void)Profile::decode(std::string(16385, '{'), "0123456789abcdef"), Profile::ValidationError);
}

TEST(RestartRecoveryProfileTest, ShapeErrorsAreTheJsonReadersAndRuleErrorsAreTheProfiles) {
    const auto base = nlohmann::json::parse(validProfile().encoded());
    // Dumps without line breaks or indentation, so these cases also show that decoding does not
    // depend on the layout encoded() produces.
    auto decode = [](const nlohmann::json& json) { return Profile::decode(json.dump(), "0123456789abcdef"); };

    auto extra = base;
    extra["comment"] = "eighth member";
    // An unknown member is ignored, not refused, and leaves no trace in the decoded profile.
    EXPECT_EQ(decode(extra), validProfile());

    for (const char* member : {"address", "format", "hostID", "hostPort", "publicKeys", "sshPort", "username"}) {
        auto missing = base;
        missing.erase(member);
        EXPECT_THROW((void)decode(missing), nlohmann::json::exception) << member;
    }
    // A port that does not fit 16 bits counts as a wrong shape, like a string or a fraction, so it
    // raises the reader's exception. Port 0 does fit and is left to the profile's rules, as
    // checked further down.
    const std::vector<std::pair<const char*, nlohmann::json>> wrongValues = {
        {"sshPort", 65536}, {"sshPort", -1},    {"hostPort", 70000}, {"sshPort", "22"},
        {"sshPort", 22.5},  {"publicKeys", "k"}, {"publicKeys", {1}}, {"username", 5},
    };
    for (const auto& [member, value] : wrongValues) {
        auto wrong = base;
        wrong[member] = value;
        EXPECT_THROW((void)decode(wrong), nlohmann::json::exception) << member << " " << value.dump();
    }
    EXPECT_THROW((void)Profile::decode("[1]", "0123456789abcdef"), nlohmann::json::exception);
    EXPECT_THROW((void)Profile::decode("{\"address\":", "0123456789abcdef"), nlohmann::json::exception);

    auto ported = base;
    ported["sshPort"] = 65535;
    EXPECT_EQ(decode(ported).sshPort, 65535);
    // A whole number written with a fraction or an exponent is that integer.
    const std::string text = validProfile().encoded();
    // Edits the text directly, because dumping a parsed number would not keep a spelling such as
    // 2.2e1. The search string must match the encoder's spacing exactly; if it is not found,
    // replace() throws.
    auto withMember = [&text](const std::string& from, const std::string& to) {
        std::string out = text;
        out.replace(out.find(from), from.size(), to);
        return out;
    };
    std::string fraction = withMember("\"sshPort\": 22", "\"sshPort\": 2.2e1");
    EXPECT_EQ(Profile::decode(fraction, "0123456789abcdef"), validProfile()) << fraction;
    fraction = withMember("\"hostPort\": 52525", "\"hostPort\": 52525.0");
    EXPECT_EQ(Profile::decode(fraction, "0123456789abcdef"), validProfile()) << fraction;
    // Accepting fractions must not loosen the range: 65536.0 is one too many, -1.0 is below zero,
    // 1e300 fits no integer type and 22.5 is not whole.
    for (const char* number : {"65536.0", "-1.0", "1e300", "22.5"}) {
        fraction = withMember("\"sshPort\": 22", std::string("\"sshPort\": ") + number);
        EXPECT_THROW((void)Profile::decode(fraction, "0123456789abcdef"), nlohmann::json::exception) << number;
    }
    auto zero = base;
    zero["sshPort"] = 0;
    // Well-formed JSON with a value that fits its type, so the refusal comes from the profile's
    // rules. The same goes for the mismatched host ID in the next check.
    EXPECT_THROW((void)decode(zero), Profile::ValidationError);
    EXPECT_THROW((void)Profile::decode(validProfile().encoded(), "fedcba9876543210"), Profile::ValidationError);
}

TEST(RestartRecoveryProfileTest, FingerprintRefusesOtherTypesBadBase64AndBlobSizes) {
    // Blob sizes from 16 to 1024 bytes are accepted, both ends included.
    EXPECT_FALSE(Profile::fingerprint(lineWithBlobOf(15)));
    EXPECT_TRUE(Profile::fingerprint(lineWithBlobOf(16)));
    EXPECT_TRUE(Profile::fingerprint(lineWithBlobOf(1024)));
    EXPECT_FALSE(Profile::fingerprint(lineWithBlobOf(1025)));
    EXPECT_FALSE(Profile::fingerprint("ssh-ed25519"));
    EXPECT_FALSE(Profile::fingerprint(""));
    // The type name is matched with case, unlike the host ID.
    EXPECT_FALSE(Profile::fingerprint("SSH-ED25519 " + base64Encode(Bytes(32, 1))));
    EXPECT_FALSE(Profile::fingerprint("ssh-rsa " + base64Encode(Bytes(32, 1))));
    EXPECT_FALSE(Profile::fingerprint("ssh-ed25519 not*base64"));
    // The blob is just 32 equal bytes that name no type, so the type is judged by the first word
    // of the line.
    EXPECT_TRUE(Profile::fingerprint("ecdsa-sha2-nistp521 " + base64Encode(Bytes(32, 1))));
    const auto value = Profile::fingerprint(ed25519Line());
    ASSERT_TRUE(value);
    // The prefix "SHA256:" takes 7 characters and a 32-byte digest in base64 without padding takes
    // 43, which makes 50.
    EXPECT_EQ(value->size(), 50u);
    EXPECT_EQ(value->rfind("SHA256:", 0), 0u);
}

// Runs a command and returns its standard output.
std::string run(const std::string& command) {
    // A command that cannot be started gives an empty string, the same as one that prints nothing.
    // The exit status is not reported, so callers have to judge by the output.
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    std::array<char, 512> buffer{};
    size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    ::pclose(pipe);
    return out;
}

// A file that cannot be opened yields an empty string.
std::string firstLineOf(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

TEST(RestartRecoveryProfileTest, FingerprintEqualsSshKeygenForGeneratedKeys) {
    // The shell prints where the program is, or nothing if it is absent, so a missing tool stops
    // the test here with a clear message.
    ASSERT_FALSE(run("command -v ssh-keygen").empty()) << "ssh-keygen (openssh-client) is needed";
    test::TempDir temp;
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"ed25519", "-t ed25519"}, {"ecdsa256", "-t ecdsa -b 256"}, {"ecdsa384", "-t ecdsa -b 384"},
        {"ecdsa521", "-t ecdsa -b 521"}};
    for (const auto& [name, options] : kinds) {
        const fs::path key = temp.path() / name;
        // The empty passphrase keeps ssh-keygen from prompting. The comment holds a space on
        // purpose, so that it covers more than one field of the line.
        run("ssh-keygen -q " + options + " -N '' -C 'root@test host' -f '" + key.string() + "'");
        const std::string reference = run("ssh-keygen -lf '" + key.string() + ".pub'");
        // "256 SHA256:... comment (ED25519)": the second field.
        const size_t start = reference.find(' ') + 1;
        // For "256 SHA256:... comment", start is 4 and the cut runs up to the next space.
        const std::string expected = reference.substr(start, reference.find(' ', start) - start);
        // Also catches a failed ssh-keygen: with empty output the search position wraps round to
        // 0, the cut is empty and its size is 0.
        ASSERT_EQ(expected.size(), 50u) << reference;

        const std::string line = firstLineOf(key.string() + ".pub");
        const size_t space = line.find(' ');
        const std::string type = line.substr(0, space);
        const std::string rest = line.substr(space + 1);
        const std::string blob = rest.substr(0, rest.find(' '));
        // The same key in five layouts: as generated, without a comment, with tabs, with runs of
        // spaces, and with leading spaces and a final line break. The fingerprint depends on the
        // decoded blob, so all must agree. The last layout is tried for the fingerprint only, not
        // as a profile entry.
        for (const std::string& variant : {line, type + " " + blob, type + "\t" + blob + "\tcomment",
                                           type + "   " + blob + "   a  comment  ", "  " + type + " " + blob + "\n"}) {
            EXPECT_EQ(Profile::fingerprint(variant), expected) << name << ": " << variant;
        }
        EXPECT_TRUE(Profile::isAcceptedKeyEntry(line)) << name;
        // A line laid out with tabs or runs of spaces is copied, and imported, whole.
        for (const std::string& entry : {type + "\t" + blob + "\tcomment", type + "   " + blob + "   a  comment  "}) {
            const Profile profile("0123456789abcdef", "mac.local", 22, 52525, "alice", {entry});
            // Encoding checks the rules first, so this also shows that the entry is valid. The
            // comparison is of the exact text: tabs and repeated spaces must not be tidied up on
            // the way.
            EXPECT_EQ(Profile::decode(profile.encoded(), "0123456789abcdef").publicKeys,
                      std::vector<std::string>{entry})
                << name << ": " << entry;
        }
    }
}

TEST(RestartRecoveryProfileTest, WaitEndsOnceAndChecksInOrder) {
    using Decision = RestartRecoveryWait::Decision;
    {
        // Starts at 100 and lasts 30, so the deadline is 130. Passing the last argument as false
        // stands for the app being in the background.
        RestartRecoveryWait wait(100, 30);
        EXPECT_EQ(wait.update(110, false, true), Decision::wait);
        // The deadline itself already counts as too late, even though the host is reachable at
        // that moment.
        EXPECT_EQ(wait.update(130, true, true), Decision::timedOut) << "the deadline comes before reachability";
        // Once an outcome has been given, later calls return cancelled, so a caller that keeps
        // polling cannot act on the same outcome twice.
        EXPECT_EQ(wait.update(131, true, true), Decision::cancelled);
    }
    {
        RestartRecoveryWait wait(100, 30);
        // Here all three conditions hold at once: background, deadline reached and host reachable.
        // That fixes the first step of the order.
        EXPECT_EQ(wait.update(130, true, false), Decision::cancelled) << "background comes first";
        EXPECT_TRUE(wait.finished);
    }
    {
        RestartRecoveryWait wait(100, 30);
        // Just short of 130, so reachability decides.
        EXPECT_EQ(wait.update(129.9, true, true), Decision::connect);
        EXPECT_EQ(wait.update(129.95, true, true), Decision::cancelled);
        // Well past the deadline, but the wait has already ended with connect, so it must not
        // report a timeout as well.
        EXPECT_EQ(wait.update(200, false, true), Decision::cancelled);
    }
}

}  // namespace
}  // namespace tavelo
