/*
 * Checks the wire form of the AI command request, result and query records, along with the
 * identifier and blank-text rules they share. Each record starts with a 36-character identifier
 * behind a 16-bit length; a request adds a text, and a result adds a state byte and a text. The
 * tables build raw bytes by hand and compare the exact decoding error, which also fixes the order
 * in which a decoder checks its input. Constructors enforce the same limits but throw
 * std::invalid_argument. Generated records finally go through encoding and decoding and must come
 * back equal.
 */
#include "core/wire/AICommandMessages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <random>

#include "support/RecordChecks.h"
#include <stdexcept>

namespace tavelo {
namespace {

using test::concat;
using test::decodeAll;
using test::decodeErrorIfAny;
using test::expectTruncatedBelow;

constexpr std::string_view lowerID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view upperID = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Writes a big-endian 16-bit length and then the bytes. Nothing checks the size, so a string over
// 65'535 bytes would get a wrong prefix.
Bytes string16(std::string_view s) {
    Bytes out{uint8_t(s.size() >> 8), uint8_t(s.size())};
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

Bytes withExtraByte(Bytes b) {
    b.push_back(0x00);
    return b;
}

// One row of a decoding table; an empty error means the bytes must decode.
struct Case {
    const char* name;
    Bytes bytes;
    std::optional<WireError> error;
};

// An identifier has 36 characters, with hyphens at positions 8, 13, 18 and 23 and hexadecimal
// digits of either case elsewhere. Version and variant digits are not checked, as the random
// identifiers further down rely on.
TEST(AICommandCoding, IdentifierRule) {
    EXPECT_TRUE(AICommandCoding::validateID(lowerID));
    EXPECT_TRUE(AICommandCoding::validateID(upperID));
    EXPECT_TRUE(AICommandCoding::validateID("0F8fad5b-D9cb-469f-A165-70867728950e"));
    const std::string_view bad[] = {
        "",
        "0f8fad5b-d9cb-469f-a165-70867728950",    // 35
        "0f8fad5b-d9cb-469f-a165-70867728950e0",  // 37
        "0f8fad5bd-9cb-469f-a165-70867728950e",   // hyphen misplaced
        "0f8fad5b-d9cb-469f-a165-70867728950g",   // not hexadecimal
        "{f8fad5b-d9cb-469f-a165-70867728950e",
        "0f8fad5b d9cb 469f a165 70867728950e",
        "0f8fad5b-d9cb-469f-a165+70867728950e",
    };
    for (auto id : bad) EXPECT_FALSE(AICommandCoding::validateID(id)) << id;
}

TEST(AICommandCoding, BlankMeansOnlyWhiteSpaceAndNewlines) {
    EXPECT_TRUE(AICommandCoding::isBlank(""));
    EXPECT_TRUE(AICommandCoding::isBlank("   \n"));
    EXPECT_TRUE(AICommandCoding::isBlank("\t\r\n\v\f"));
    EXPECT_TRUE(AICommandCoding::isBlank("\xC2\xA0\xE3\x80\x80\xE2\x80\xA8"));  // no-break, ideographic, line separator
    EXPECT_FALSE(AICommandCoding::isBlank("  x  "));
    EXPECT_FALSE(AICommandCoding::isBlank("\xE2\x80\x8B"));  // zero-width space is not white space
    // Built by count because a "\0" literal would be read as an empty string, which is blank.
    EXPECT_FALSE(AICommandCoding::isBlank(std::string(1, '\0')));
}

TEST(AICommandRequest, DecodingTable) {
    const Bytes id = string16(lowerID);
    // The rows fix the order of checks. A length over the limit is refused before the bytes are
    // read: 0x2001 is 8'193, and with no bytes behind it the error is still "too long", not
    // truncation. The identifier is read as a text of at most 36 bytes, so 37 fails on length
    // while 35 gets through to the identifier check. UTF-8 is checked before the identifier's
    // form, as the 36-byte row ending in 0xFF shows.
    const Case cases[] = {
        {"plain", concat({id, string16("open mail")}), std::nullopt},
        {"text at limit", concat({id, string16(std::string(8'192, 'a'))}), std::nullopt},
        {"text over limit", concat({id, string16(std::string(8'193, 'a'))}), WireError::invalidValue("AI text too long")},
        {"text over limit, bytes missing", concat({id, {0x20, 0x01}}), WireError::invalidValue("AI text too long")},
        {"blank text", concat({id, string16("   \n")}), WireError::invalidValue("Invalid AI request")},
        {"empty text", concat({id, string16("")}), WireError::invalidValue("Invalid AI request")},
        {"trailing byte", withExtraByte(concat({id, string16("open mail")})), WireError::invalidValue("Invalid AI request")},
        {"text not UTF-8", concat({id, string16("a\xFF")}), WireError::invalidValue("AI text UTF-8")},
        {"ID 35", concat({string16(lowerID.substr(1)), string16("x")}), WireError::invalidValue("AI request ID")},
        {"ID 37", concat({string16(std::string(lowerID) + "0"), string16("x")}), WireError::invalidValue("AI text too long")},
        {"ID not UTF-8", concat({string16(std::string(35, 'a') + "\xFF"), string16("x")}), WireError::invalidValue("AI text UTF-8")},
        {"no text", id, WireError::truncated()},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<AICommandRequest>(c.bytes), c.error) << c.name;
}

TEST(AICommandRequest, TextIsKeptUntrimmedAndIdentifierLowered) {
    // White space counts only towards deciding whether a text is blank; it is never removed. The
    // identifier is lowered both when decoding and in the constructor, so two spellings of one
    // identifier compare equal.
    const auto decoded = decodeAll<AICommandRequest>(concat({string16(upperID), string16("  summarise this\n")}));
    EXPECT_EQ(decoded.requestID(), lowerID);
    EXPECT_EQ(decoded.text(), "  summarise this\n");

    const AICommandRequest built(upperID, "go");
    EXPECT_EQ(built.requestID(), lowerID);
    EXPECT_EQ(encodedPayload(built), concat({string16(lowerID), string16("go")}));
    // The identifier takes 2 + 36 = 38 bytes and the text "go" takes 2 + 2 = 4.
    EXPECT_EQ(encodedPayload(built).size(), 38u + 4u);
}

TEST(AICommandResult, DecodingTable) {
    const Bytes id = string16(lowerID);
    // Unlike a request, a result may have an empty text, and its limit is 32'768 bytes instead of
    // 8'192. The state is checked as soon as it is read: the row with 255 has no text after it,
    // yet reports the state and not truncation.
    const Case cases[] = {
        {"empty text", concat({id, {6}, string16("")}), std::nullopt},
        {"text at limit", concat({id, {2}, string16(std::string(32'768, 'b'))}), std::nullopt},
        {"text over limit", concat({id, {2}, string16(std::string(32'769, 'b'))}), WireError::invalidValue("AI text too long")},
        {"state 7", concat({id, {7}, string16("")}), WireError::invalidValue("AI command state")},
        {"state 255", concat({id, {255}}), WireError::invalidValue("AI command state")},
        {"no state", id, WireError::truncated()},
        {"trailing byte", withExtraByte(concat({id, {0}, string16("")})), WireError::invalidValue("Trailing AI result bytes")},
        {"bad ID", concat({string16(std::string(36, 'z')), {0}, string16("")}), WireError::invalidValue("AI request ID")},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<AICommandResult>(c.bytes), c.error) << c.name;

    const auto result = decodeAll<AICommandResult>(concat({string16(upperID), {6}, string16("draft ready")}));
    EXPECT_EQ(result, AICommandResult(lowerID, AICommandState::draftOpened, "draft ready"));
    EXPECT_EQ(result.requestID(), lowerID);
}

TEST(AICommandQuery, DecodingTable) {
    // The identifier is the whole record, so 38 bytes is the only valid length. The row of 36
    // hyphens has the right length and fails on the form alone.
    const Case cases[] = {
        {"38 bytes", string16(upperID), std::nullopt},
        {"39 bytes", withExtraByte(string16(lowerID)), WireError::invalidValue("Trailing AI query bytes")},
        {"ID 35", string16(lowerID.substr(0, 35)), WireError::invalidValue("AI request ID")},
        {"ID 37", string16(std::string(lowerID) + "a"), WireError::invalidValue("AI text too long")},
        {"ID 36, not a UUID", string16(std::string(36, '-')), WireError::invalidValue("AI request ID")},
        {"empty", Bytes{}, WireError::truncated()},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<AICommandQuery>(c.bytes), c.error) << c.name;
    EXPECT_EQ(decodeAll<AICommandQuery>(string16(upperID)).requestID(), lowerID);
    EXPECT_EQ(encodedPayload(AICommandQuery(upperID)), string16(lowerID));
}

TEST(AICommandRecords, EveryShorterPrefixIsTruncated) {
    // The declared lengths and values are all valid, so a cut record can fail only by running out
    // of bytes. The full sizes are 38 + 2 + 5 = 45 for the request, 38 + 1 + 2 + 2 = 43 for the
    // result and 38 for the query.
    const Bytes request = encodedPayload(AICommandRequest(lowerID, "hello"));
    expectTruncatedBelow<AICommandRequest>(request, request.size());
    const Bytes result = encodedPayload(AICommandResult(lowerID, AICommandState::running, "ok"));
    expectTruncatedBelow<AICommandResult>(result, result.size());
    const Bytes query = encodedPayload(AICommandQuery(lowerID));
    expectTruncatedBelow<AICommandQuery>(query, query.size());
}

// A record that could not be decoded must not be constructible either, so the limits match the
// decoding tables to the byte. An uppercase identifier is accepted because it is lowered, and an
// empty text is accepted for a result only.
TEST(AICommandRecords, ConstructorsRefuseBrokenInvariants) {
    EXPECT_THROW(AICommandQuery("not-a-uuid"), std::invalid_argument);
    EXPECT_THROW(AICommandRequest(lowerID.substr(1), "x"), std::invalid_argument);
    EXPECT_THROW(AICommandRequest(lowerID, " \n\t"), std::invalid_argument);
    EXPECT_THROW(AICommandRequest(lowerID, ""), std::invalid_argument);
    EXPECT_THROW(AICommandRequest(lowerID, std::string(8'193, 'a')), std::invalid_argument);
    EXPECT_THROW(AICommandRequest(lowerID, "a\xFF"), std::invalid_argument);
    EXPECT_NO_THROW(AICommandRequest(lowerID, std::string(8'192, 'a')));
    EXPECT_THROW(AICommandResult(lowerID, AICommandState::failed, std::string(32'769, 'a')), std::invalid_argument);
    EXPECT_NO_THROW(AICommandResult(lowerID, AICommandState::failed, std::string(32'768, 'a')));
    EXPECT_NO_THROW(AICommandResult(upperID, AICommandState::queued, ""));
}

TEST(AICommandState, RawValuesAndJson) {
    // The counter is an int because a uint8_t would wrap to 0 and never reach 256.
    for (int raw = 0; raw < 256; ++raw) {
        const auto state = aiCommandStateFromRaw(static_cast<uint8_t>(raw));
        EXPECT_EQ(state.has_value(), raw <= 6) << raw;
        if (state) {
            EXPECT_EQ(static_cast<int>(*state), raw);
        }
    }
    // The state is written to JSON as its number, not its name, so renumbering the enum would
    // change stored or sent data.
    EXPECT_EQ(nlohmann::json(AICommandState::draftOpened).dump(), "6");
    EXPECT_EQ(nlohmann::json(AICommandState::queued).dump(), "0");
    EXPECT_EQ(nlohmann::json::parse("3").get<AICommandState>(), AICommandState::needsAttention);
    EXPECT_THROW(nlohmann::json::parse("7").get<AICommandState>(), std::invalid_argument);
    EXPECT_THROW(nlohmann::json::parse("-1").get<AICommandState>(), std::invalid_argument);
    // A value of the wrong type must give the same exception as a number out of range, not the
    // JSON library's own type error.
    EXPECT_THROW(nlohmann::json::parse("\"queued\"").get<AICommandState>(), std::invalid_argument);
}

TEST(AICommandRecords, GeneratedRecordsRoundTrip) {
    // The seed is fixed, but the standard leaves the algorithm of uniform_int_distribution open,
    // so another standard library may generate other records.
    std::mt19937 rng(1355);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    const char hex[] = "0123456789abcdefABCDEF";
    auto makeID = [&] {
        std::string id;
        // The index stops at 21, the last of the 22 digits, which keeps the terminating null of
        // the array out of the identifier.
        for (int i = 0; i < 36; ++i) id += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[pick(0, 21)];
        return id;
    };
    // Printable ASCII, spaces, a two-byte and a three-byte character.
    const std::string_view pieces[] = {"a", "Z", " ", "\n", "\xC3\xA9", "\xE2\x82\xAC", "7", "?"};
    auto makeText = [&](size_t maxPieces) {
        std::string s;
        const size_t n = pick(0, static_cast<uint32_t>(maxPieces));
        // Whole pieces are appended, so a multi-byte character is never split and the text stays
        // valid UTF-8. A piece has at most 3 bytes: 2'000 pieces give at most 6'000 bytes and
        // 5'000 give 15'000, both below the limits.
        for (size_t i = 0; i < n; ++i) s += pieces[pick(0, 7)];
        return s;
    };
    for (int i = 0; i < 300; ++i) {
        const std::string id = makeID();
        std::string text = makeText(2'000);
        // The request constructor refuses blank text, and the generator can produce an empty
        // string or nothing but spaces and newlines. A result takes such text as it is.
        if (AICommandCoding::isBlank(text)) text += "x";
        const AICommandRequest request(id, text);
        // The identifier is of mixed case; the records are still equal because the constructor has
        // already lowered it.
        ASSERT_EQ(decodeAll<AICommandRequest>(encodedPayload(request)), request);

        const AICommandResult result(id, static_cast<AICommandState>(pick(0, 6)), makeText(5'000));
        ASSERT_EQ(decodeAll<AICommandResult>(encodedPayload(result)), result);

        const AICommandQuery query(id);
        ASSERT_EQ(decodeAll<AICommandQuery>(encodedPayload(query)), query);
    }
}

TEST(AICommandResult, EveryStateByte) {
    for (int byte = 0; byte <= 0xFF; ++byte) {
        // The empty text completes the record, so the state byte alone decides between success and
        // failure.
        const Bytes bytes = concat({string16(lowerID), {static_cast<uint8_t>(byte)}, string16("")});
        if (byte <= 6) {
            EXPECT_EQ(decodeAll<AICommandResult>(bytes).state(), static_cast<AICommandState>(byte));
        } else {
            EXPECT_EQ(decodeErrorIfAny<AICommandResult>(bytes), WireError::invalidValue("AI command state")) << byte;
        }
    }
}

}  // namespace
}  // namespace tavelo
