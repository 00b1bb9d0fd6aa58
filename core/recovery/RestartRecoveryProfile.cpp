/*
 * Builds, reads and checks the JSON text of a startup-unlock profile, and decides how a wait for a
 * restarted host ends. Both directions pass through validate(): encoded() calls it before writing
 * and decode() after reading the fields, so neither returns a profile that breaks a rule. Key
 * lines go to isAcceptedKeyEntry(), which checks the characters and leaves the key type and blob
 * to fingerprint(). The wait shares nothing with the profile; its state is a deadline and a flag
 * that, once set, stays set.
 */
#include "core/recovery/RestartRecoveryProfile.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/coding/Base64.h"
#include "core/secure/PairingCrypto.h"
#include "base/text/UnicodeText.h"

namespace tavelo {

namespace {

using ValidationError = RestartRecoveryProfile::ValidationError;

// The address and user name limits count UTF-8 bytes, not characters: 64 two-byte letters already
// fill the 128 bytes of a user name.
constexpr size_t kMaximumAddressBytes = 253;
constexpr size_t kMaximumUsernameBytes = 128;
constexpr size_t kMaximumKeys = 4;
// Blob limits apply to the decoded bytes, so the smallest accepted blob of 16 bytes is 24 Base64
// characters in the key line.
constexpr size_t kMinimumBlobBytes = 16;
constexpr size_t kMaximumBlobBytes = 1024;

constexpr std::string_view kKeyTypes[] = {
    "ssh-ed25519",
    "ecdsa-sha2-nistp256",
    "ecdsa-sha2-nistp384",
    "ecdsa-sha2-nistp521",
};

// Well-formed UTF-8: decoding and encoding again gives the same bytes.
bool isWellFormedUtf8(std::string_view text) { return encodeUtf8(decodeUtf8(text)) == text; }

bool hasControlOrFormat(const std::u32string& scalars) {
    for (char32_t scalar : scalars) {
        if (isControlOrFormat(scalar)) return true;
    }
    return false;
}

// Takes a whole decoded scalar, so a digit from another script, such as a full-width one, falls
// outside these ranges instead of passing as hexadecimal.
bool isAsciiHexDigit(char32_t c) {
    return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

// Leaves everything but A to Z alone and does not depend on the locale. Bytes of multi-byte UTF-8
// characters are 0x80 or above and are never altered.
std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool isValidAddress(std::string_view address) {
    if (address.empty() || address.size() > kMaximumAddressBytes) return false;
    if (!isWellFormedUtf8(address)) return false;
    const std::u32string scalars = decodeUtf8(address);
    for (char32_t scalar : scalars) {
        if (isWhitespaceOrNewline(scalar)) return false;
    }
    if (hasControlOrFormat(scalars)) return false;
    for (char32_t scalar : scalars) {
        switch (scalar) {
            case U'/':
            case U'@':
            case U'?':
            case U'#':
            case U'\\':
                return false;
            default:
                break;
        }
    }
    // front() needs a non-empty text, which the first test of this function ensures.
    return address.front() != '-';
}

// The user name may end up as a command-line argument on the deck, so it must not
// read as an option ("-") or a user@host form ("@").
bool isValidUsername(std::string_view username) {
    if (username.empty() || username.size() > kMaximumUsernameBytes) return false;
    if (!isWellFormedUtf8(username)) return false;
    if (hasControlOrFormat(decodeUtf8(username))) return false;
    return username.front() != '-' && username.front() != '@';
}

void require(bool condition) {
    if (!condition) throw ValidationError();
}

// A missing member makes at() throw and a member of another type makes get() throw. Both errors
// derive from nlohmann::json::exception, the type decode() promises for a malformed profile
// object.
std::string requiredString(const nlohmann::json& object, const char* name) {
    return object.at(name).get<std::string>();
}

// Checks the range by hand because get<uint16_t>() would narrow silently: 65558 would arrive as
// port 22. Zero passes here and is refused later by validate().
uint16_t requiredPort(const nlohmann::json& object, const char* name) {
    const nlohmann::json& value = object.at(name);
    if (value.is_number_float()) {
        // A whole number written with a fraction or an exponent (22.0, 2.2e1) is
        // still that integer to a JSON reader; a fraction is not.
        const double number = value.get<double>();
        if (std::trunc(number) != number) {
            throw nlohmann::json::type_error::create(
                302, std::string("type must be an integer, but is a fraction (") + name + ")", &value);
        }
        // The range must be tested before the cast, since converting a double that does not fit
        // the integer type is undefined behavior.
        if (!(number >= 0 && number <= 65535)) {
            throw nlohmann::json::out_of_range::create(406, std::string(name) + " does not fit 16 bits", &value);
        }
        return static_cast<uint16_t>(number);
    }
    // is_number_integer() is also true for unsigned numbers, so this stops just the values that
    // are not numbers at all, such as the string "22", true or null.
    if (!value.is_number_integer()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be an integer, but is ") + value.type_name() + " (" + name + ")", &value);
    }
    // The parser stores non-negative integers as unsigned. Reading them as uint64_t keeps values
    // of 2^63 and above from turning negative before the comparison.
    if (value.is_number_unsigned()) {
        const auto number = value.get<uint64_t>();
        if (number > 65535) {
            throw nlohmann::json::out_of_range::create(406, std::string(name) + " does not fit 16 bits", &value);
        }
        return static_cast<uint16_t>(number);
    }
    const auto number = value.get<int64_t>();
    if (number < 0 || number > 65535) {
        throw nlohmann::json::out_of_range::create(406, std::string(name) + " does not fit 16 bits", &value);
    }
    return static_cast<uint16_t>(number);
}

}  // namespace

// Within each initializer's parentheses the name means the parameter, which hides the member of
// the same name.
RestartRecoveryProfile::RestartRecoveryProfile(std::string hostID, std::string address, uint16_t sshPort,
                                               uint16_t hostPort, std::string username,
                                               std::vector<std::string> publicKeys)
    : format(formatTag),
      hostID(std::move(hostID)),
      address(std::move(address)),
      sshPort(sshPort),
      hostPort(hostPort),
      username(std::move(username)),
      publicKeys(std::move(publicKeys)) {}

void RestartRecoveryProfile::validate(std::string_view expectedHostID) const {
    require(format == formatTag);
    // Sixteen scalars that are all ASCII hex digits are also sixteen bytes, so the byte-wise
    // comparison below sees the same text.
    const std::u32string id = decodeUtf8(hostID);
    require(id.size() == 16);
    for (char32_t c : id) require(isAsciiHexDigit(c));
    // Letter case is ignored, so an ID written with "AB" matches one written with "ab". The
    // expected ID needs no check of its own: one that is not 16 hex digits cannot equal an ID that
    // is.
    require(asciiLowercased(hostID) == asciiLowercased(expectedHostID));
    require(isValidAddress(address));
    require(sshPort != 0 && hostPort != 0);
    require(isValidUsername(username));
    // One to four entries; repeated keys are not merged and count towards the four.
    require(!publicKeys.empty() && publicKeys.size() <= kMaximumKeys);
    for (const std::string& key : publicKeys) require(isAcceptedKeyEntry(key));
}

std::string RestartRecoveryProfile::encoded() const {
    // Comparing the host ID with itself cannot fail, but the other rules still apply. They also
    // protect dump(), which throws on malformed UTF-8: each string written has been checked by
    // now.
    validate(hostID);
    // nlohmann's object keeps its members sorted by name.
    nlohmann::json object = {
        {"address", address},   {"format", format},     {"hostID", hostID},     {"hostPort", hostPort},
        {"publicKeys", publicKeys}, {"sshPort", sshPort}, {"username", username},
    };
    return object.dump(2);
}

RestartRecoveryProfile RestartRecoveryProfile::decode(std::string_view text, std::string_view expectedHostID) {
    if (text.size() > maximumTextBytes) throw ValidationError();
    // Malformed JSON leaves here as the reader's own parse error, not as a ValidationError.
    const nlohmann::json object = nlohmann::json::parse(text);
    if (!object.is_object()) {
        throw nlohmann::json::type_error::create(302, std::string("profile must be an object, but is ") +
                                                          object.type_name(),
                                                 &object);
    }
    // Members are read in alphabetical order, so when several are missing or mistyped the error
    // names the first by name: "address" before "hostPort". Members not read here are ignored.
    RestartRecoveryProfile profile;
    profile.address = requiredString(object, "address");
    profile.format = requiredString(object, "format");
    profile.hostID = requiredString(object, "hostID");
    profile.hostPort = requiredPort(object, "hostPort");
    profile.publicKeys = object.at("publicKeys").get<std::vector<std::string>>();
    profile.sshPort = requiredPort(object, "sshPort");
    profile.username = requiredString(object, "username");
    profile.validate(expectedHostID);
    return profile;
}

std::optional<std::string> RestartRecoveryProfile::fingerprint(std::string_view line) {
    // Pieces between runs of white space and line breaks; only the first two count.
    std::vector<std::string> pieces;
    std::u32string current;
    for (char32_t scalar : decodeUtf8(line)) {
        if (isWhitespaceOrNewline(scalar)) {
            // An empty piece means a leading or repeated separator, and skipping it lets any run
            // of white space count as one.
            if (!current.empty()) pieces.push_back(encodeUtf8(current));
            current.clear();
            // For a line of type, blob and comment, the loop stops at the space after the blob, so
            // the comment is never examined. The piece was just cleared, so nothing is added after
            // the loop.
            if (pieces.size() == 2) break;
        } else {
            current.push_back(scalar);
        }
    }
    // Without a comment or trailing space the blob is still in `current` when the line ends, and
    // is added here.
    if (!current.empty() && pieces.size() < 2) pieces.push_back(encodeUtf8(current));
    if (pieces.size() < 2) return std::nullopt;

    bool knownType = false;
    for (std::string_view type : kKeyTypes) knownType = knownType || pieces[0] == type;
    if (!knownType) return std::nullopt;

    const std::optional<Bytes> blob = base64Decode(pieces[1]);
    if (!blob || blob->size() < kMinimumBlobBytes || blob->size() > kMaximumBlobBytes) return std::nullopt;

    std::string digest = base64Encode(PairingCrypto::sha256(*blob));
    // OpenSSH prints fingerprints without padding. The 32-byte digest encodes to 44 characters,
    // one of them "=", so 43 remain and the "SHA256:" prefix brings the result to 50.
    std::erase(digest, '=');
    return "SHA256:" + digest;
}

// The character test has to come before fingerprint(), which treats line breaks as separators and
// ignores everything after the blob. Without it, a text with a second line after a good key would
// be accepted as one entry.
bool RestartRecoveryProfile::isAcceptedKeyEntry(std::string_view line) {
    if (!isWellFormedUtf8(line)) return false;
    for (char32_t scalar : decodeUtf8(line)) {
        // Tabs separate the fields as spaces do, as in a key file; no other
        // control character belongs on the line.
        if (scalar == U'\t') continue;
        if (isNewline(scalar) || (scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F))) return false;
    }
    return fingerprint(line).has_value();
}

RestartRecoveryWait::Decision RestartRecoveryWait::update(double now, bool hostReachable, bool foreground) {
    if (finished) return Decision::cancelled;
    // Leaving the foreground ends the wait for good; a later call with `foreground` true still
    // answers cancelled. This test comes first, so it also wins over a deadline passed at the same
    // moment.
    if (!foreground) {
        finished = true;
        return Decision::cancelled;
    }
    // The deadline itself is already too late: a wait begun at 100 with a timeout of 60 answers
    // timedOut at 160 even if the host is reachable then. Written as a negation so that a NaN time
    // ends the wait instead of prolonging it.
    if (!(now < deadline)) {
        finished = true;
        return Decision::timedOut;
    }
    if (hostReachable) {
        finished = true;
        return Decision::connect;
    }
    return Decision::wait;
}

}  // namespace tavelo
