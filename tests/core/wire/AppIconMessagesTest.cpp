/*
 * Checks how a request for app identifiers and a list of icons turn into bytes and back, which
 * limits refuse a payload, and how a long icon list is split into several records. Raw payloads
 * put together with entryBytes() go straight to the decoder, so they can hold false lengths that
 * the encoder would not write. Values made with entry() take the other way, through batches() and
 * encodedPayload() and then back through decodeAll(). Expected sizes are literals rather than
 * values taken from the code under test, so a changed limit or layout shows up here. The tests
 * share no state and can run in any order.
 */
#include "core/wire/AppIconMessages.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::concat;
using test::decodeAll;
using test::decodeErrorIfAny;
using test::u16;
using test::u32;

// One entry on the wire: appID, hash, declared PNG length and the PNG bytes present.
Bytes entryBytes(const std::string& appID, uint32_t hash, uint32_t declaredLength, const Bytes& png) {
    // The declared length is written as given and not taken from png.size(), which lets a case
    // announce more bytes than it supplies. The identifier length is cut to 16 bits, so
    // identifiers must stay below 65,536 bytes.
    return concat({u16(static_cast<uint16_t>(appID.size())), Bytes(appID.begin(), appID.end()), u32(hash),
                   u32(declaredLength), png});
}

AppIconEntry entry(std::string appID, size_t pngBytes, uint8_t fill = 0x89) {
    Bytes png(pngBytes, fill);
    // The hash has to be taken before the next statement moves png away.
    const uint32_t hash = AppIconHash::of(png);
    return AppIconEntry{std::move(appID), hash, std::move(png)};
}

TEST(RequestAppIcons, GoldenBytesAndCount) {
    const RequestAppIcons request{{"a", "bc"}};
    const Bytes expected{0x00, 0x02, 0x00, 0x01, 'a', 0x00, 0x02, 'b', 'c'};
    EXPECT_EQ(encodedPayload(request), expected);
    EXPECT_EQ(decodeAll<RequestAppIcons>(expected), request);
    // A count of zero with nothing after it is a complete, valid record.
    EXPECT_EQ(decodeAll<RequestAppIcons>(u16(0)), RequestAppIcons{});
    static_assert(RequestAppIcons::messageType == MessageType::requestAppIcons);
    static_assert(RequestAppIcons::channel == ChannelID::control);
}

TEST(RequestAppIcons, EncoderSendsOnlyTheFirst256) {
    RequestAppIcons request;
    for (int i = 0; i < 300; ++i) request.appIDs.push_back("com.example.app" + std::to_string(i));
    const Bytes encoded = encodedPayload(request);
    // 256 is 0x0100, while an uncut count of 300 would read 0x012C, so these two bytes show that
    // the count field is cut along with the list.
    EXPECT_EQ(encoded[0], 0x01);
    EXPECT_EQ(encoded[1], 0x00);
    const auto decoded = decodeAll<RequestAppIcons>(encoded);
    ASSERT_EQ(decoded.appIDs.size(), 256u);
    // std::equal walks the 256 decoded identifiers and needs at least as many in the request,
    // which has 300. The first 256 must come back in their original order.
    EXPECT_TRUE(std::equal(decoded.appIDs.begin(), decoded.appIDs.end(), request.appIDs.begin()));
}

TEST(RequestAppIcons, DecodingLimits) {
    // Builds the largest request accepted: a two-byte count and 256 one-letter identifiers of
    // three bytes each, 770 bytes in total.
    Bytes at256 = u16(256);
    for (int i = 0; i < 256; ++i) at256.insert(at256.end(), {0x00, 0x01, 'x'});
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<WireError> error;
    };
    // No error means the payload must decode. In the UTF-8 case 0xC3 opens a two-byte sequence and
    // 0x28 cannot continue it. The truncated cases stop at three different places: between
    // identifiers, inside one, and inside the count itself.
    const Case cases[] = {
        {"count 256", at256, std::nullopt},
        // The count is refused before any identifier is looked for.
        {"count 257", u16(257), WireError::invalidValue("app icon request count")},
        {"count 65535", u16(0xFFFF), WireError::invalidValue("app icon request count")},
        {"bad UTF-8", concat({u16(1), u16(2), {0xC3, 0x28}}), WireError::invalidValue("utf8")},
        {"missing identifier", concat({u16(2), u16(1), {'a'}}), WireError::truncated()},
        {"short identifier", concat({u16(1), u16(5), {'a', 'b'}}), WireError::truncated()},
        {"empty", Bytes{0x00}, WireError::truncated()},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<RequestAppIcons>(c.bytes), c.error) << c.name;
}

TEST(AppIcons, GoldenBytes) {
    // The hash has four different bytes, so a wrong byte order could not go unnoticed.
    const AppIcons icons{{AppIconEntry{"com.a", 0x01020304, {0x89, 'P', 'N', 'G'}}}};
    const Bytes expected{0x00, 0x01,                                         // count
                         0x00, 0x05, 'c', 'o', 'm', '.', 'a',                // appID
                         0x01, 0x02, 0x03, 0x04,                             // hash
                         0x00, 0x00, 0x00, 0x04, 0x89, 'P', 'N', 'G'};       // png
    EXPECT_EQ(encodedPayload(icons), expected);
    EXPECT_EQ(decodeAll<AppIcons>(expected), icons);
    // encodedSize() covers one entry without the record's count field: 2 + 5 + 4 + 4 + 4 = 19
    // bytes here, and the 2 for the count makes 21.
    EXPECT_EQ(icons.icons[0].encodedSize() + 2, static_cast<int64_t>(expected.size()));
    EXPECT_EQ(decodeAll<AppIcons>(u16(0)), AppIcons{});
    static_assert(AppIcons::messageType == MessageType::appIcons && AppIcons::channel == ChannelID::control);
}

TEST(AppIcons, DecodingLimits) {
    const Bytes fullIcon(98'304, 0xAA);
    // The first entry is 98,315 bytes: the running size after it is 98,317. A second
    // entry with a 98,304-byte icon and an 8,169-byte identifier brings it to 204,800.
    const Bytes first = entryBytes("a", 1, 98'304, fullIcon);
    // The two identifiers differ by one byte to sit on both sides of the message limit: 98,317 + 2
    // + 8,169 + 4 + 4 + 98,304 is 204,800, and the longer one gives 204,801.
    const std::string id8169(8'169, 'i');
    const std::string id8170(8'170, 'i');
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<WireError> error;
    };
    // Unlike the request, this record has no bound on its count: 65,535 announced entries with one
    // present fail as truncated, not as an invalid value. The bad identifier is followed by a
    // complete hash and length, so the text is the only fault in that case.
    const Case cases[] = {
        {"icon at limit", concat({u16(1), first}), std::nullopt},
        {"icon over limit", concat({u16(1), entryBytes("a", 1, 98'305, Bytes(98'305, 0xAA))}),
         WireError::invalidValue("app icon too large")},
        // The icon bound is checked before the bytes are looked for.
        {"icon over limit, no bytes", concat({u16(1), entryBytes("a", 1, 98'305, {})}),
         WireError::invalidValue("app icon too large")},
        {"icon length 2^32-1", concat({u16(1), entryBytes("a", 1, 0xFFFFFFFF, {})}),
         WireError::invalidValue("app icon too large")},
        {"message at limit", concat({u16(2), first, entryBytes(id8169, 2, 98'304, fullIcon)}), std::nullopt},
        {"message over limit", concat({u16(2), first, entryBytes(id8170, 2, 98'304, fullIcon)}),
         WireError::invalidValue("app icons message too large")},
        // The size is judged once the entry has been read in full.
        {"message over limit, second cut short", concat({u16(2), first, entryBytes(id8170, 2, 98'304, Bytes(10, 0))}),
         WireError::truncated()},
        {"bad appID", concat({u16(1), u16(1), {0xFF}, u32(1), u32(0)}), WireError::invalidValue("utf8")},
        {"count beyond entries", concat({u16(0xFFFF), entryBytes("a", 1, 0, {})}), WireError::truncated()},
        {"png cut short", concat({u16(1), entryBytes("a", 1, 4, {1, 2, 3})}), WireError::truncated()},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<AppIcons>(c.bytes), c.error) << c.name;

    // The encoder must reach the same 204,800 bytes as the hand-built payload, so both sides count
    // the size alike.
    const auto atLimit = decodeAll<AppIcons>(concat({u16(2), first, entryBytes(id8169, 2, 98'304, fullIcon)}));
    EXPECT_EQ(encodedPayload(atLimit).size(), 204'800u);
}

TEST(AppIcons, DuplicatesAndOrderAreKept) {
    // The two "b" entries have icons of different lengths, so merging them, sorting the list or
    // swapping them would break the comparison.
    const AppIcons icons{{entry("b", 3), entry("a", 1), entry("b", 2)}};
    EXPECT_EQ(decodeAll<AppIcons>(encodedPayload(icons)), icons);
}

TEST(AppIcons, EncoderWritesAtMost65535Entries) {
    AppIcons icons;
    // A default entry takes 10 bytes on the wire: an empty identifier's length (2), the hash (4)
    // and a PNG length of zero (4).
    icons.icons.resize(65'536);
    // This entry is number 65,536, one past what the 16-bit count can express. Its name makes it
    // differ from the empty ones, so it would be noticed if it were written.
    icons.icons.back().appID = "last";
    const Bytes encoded = encodedPayload(icons);
    // 655,352 bytes is far over the 204,800 that decoding accepts. The encoder itself only cuts
    // the count; keeping a record within the size limit is the work of batches().
    EXPECT_EQ(encoded.size(), 2u + 65'535u * 10u);
    EXPECT_EQ(encoded[0], 0xFF);
    EXPECT_EQ(encoded[1], 0xFF);
    // The last entry written is the 65,535th, an empty one.
    EXPECT_EQ(std::vector<uint8_t>(encoded.end() - 10, encoded.end()), Bytes(10, 0x00));
}

TEST(AppIconsBatches, ThreeFullIconsMakeTwoRecords) {
    // Two full icons make 2 + 2 × 98,315 = 196,632 bytes, and a third would make 294,947, so it
    // opens a second record. The identifiers are equal on purpose; the fill byte tells the icons
    // apart.
    const auto batches = AppIcons::batches({entry("a", 98'304, 1), entry("a", 98'304, 2), entry("a", 98'304, 3)});
    ASSERT_EQ(batches.size(), 2u);
    ASSERT_EQ(batches[0].icons.size(), 2u);
    ASSERT_EQ(batches[1].icons.size(), 1u);
    EXPECT_EQ(encodedPayload(batches[0]).size(), 196'632u);
    EXPECT_EQ(encodedPayload(batches[1]).size(), 98'317u);
    EXPECT_EQ(batches[0].icons[0].png[0], 1);
    EXPECT_EQ(batches[0].icons[1].png[0], 2);
    EXPECT_EQ(batches[1].icons[0].png[0], 3);
    for (const auto& batch : batches) EXPECT_EQ(decodeAll<AppIcons>(encodedPayload(batch)), batch);
}

TEST(AppIconsBatches, EdgeCases) {
    // Nothing to send gives no batch at all, not one empty batch. The same holds when the only
    // icon is dropped for its size.
    EXPECT_TRUE(AppIcons::batches({}).empty());
    EXPECT_TRUE(AppIcons::batches({entry("big", 98'305)}).empty());

    // An over-large icon is dropped; the others keep their order.
    const auto kept = AppIcons::batches({entry("one", 10), entry("big", 98'305), entry("two", 20)});
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].icons, (std::vector<AppIconEntry>{entry("one", 10), entry("two", 20)}));

    // A batch may reach exactly the limit: 98,315 + 106,483 + 2 = 204,800.
    const auto exact = AppIcons::batches({entry("a", 98'304), entry(std::string(8'169, 'i'), 98'304), entry("c", 0)});
    // The first two entries fill the batch to its last byte, so even the 11-byte entry "c" has to
    // start a new one.
    ASSERT_EQ(exact.size(), 2u);
    EXPECT_EQ(encodedPayload(exact[0]).size(), 204'800u);
    EXPECT_EQ(exact[1].icons, std::vector<AppIconEntry>{entry("c", 0)});

    // Sizes count UTF-8 bytes, not characters: 8,169 characters in 8,170 bytes spill over.
    const auto spill =
        AppIcons::batches({entry("a", 98'304), entry(std::string(8'168, 'i') + "\xC3\xA9", 98'304)});
    // The sum is 204,801 bytes. Counting characters would give 204,800 and wrongly leave both
    // entries in one batch.
    EXPECT_EQ(spill.size(), 2u);
}

TEST(AppIconMessages, GeneratedRecordsRoundTrip) {
    // The fixed seed makes a failure repeatable with the same standard library. Another library
    // may map the same engine output to other values, as the distribution's method is not
    // standardised.
    std::mt19937 rng(1322);
    auto pick = [&](uint32_t lo, uint32_t hi) { return std::uniform_int_distribution<uint32_t>(lo, hi)(rng); };
    const std::string_view pieces[] = {"com", ".", "example", "\xC3\xA9", "\xE6\x97\xA5", "-", "9"};
    // Joins whole UTF-8 sequences, so the result is valid text, and it may be empty. With at most
    // 12 pieces of up to 7 bytes, an identifier stays within 84 bytes, so an entry whose icon is
    // allowed always fits a record by itself.
    auto makeID = [&] {
        std::string s;
        for (uint32_t i = pick(0, 12); i > 0; --i) s += pieces[pick(0, 6)];
        return s;
    };
    for (int round = 0; round < 40; ++round) {
        RequestAppIcons request;
        // The upper bound is the encoder's own cut of 256; a longer list would lose its end and
        // not compare equal.
        for (uint32_t i = pick(0, 256); i > 0; --i) request.appIDs.push_back(makeID());
        ASSERT_EQ(decodeAll<RequestAppIcons>(encodedPayload(request)), request);

        std::vector<AppIconEntry> entries;
        std::vector<AppIconEntry> expected;
        for (uint32_t i = pick(0, 12); i > 0; --i) {
            // Mostly small icons, sometimes full-size ones and now and then one too large.
            const uint32_t kind = pick(0, 9);
            // Kinds 0 to 5 are small, 6 to 8 are 60,000 to 98,304 bytes, and 9 is one byte too
            // large. Two icons of the middle group may or may not share a record, which exercises
            // the splitting.
            const size_t size = kind < 6 ? pick(0, 4'000) : kind < 9 ? pick(60'000, 98'304) : 98'305;
            Bytes png(size);
            for (auto& b : png) b = static_cast<uint8_t>(pick(0, 255));
            // Braced initialisers are evaluated from left to right, so the hash is computed before
            // png is moved from.
            AppIconEntry e{makeID(), AppIconHash::of(png), std::move(png)};
            // The copy must be made before the entry is moved into the input list.
            if (size <= 98'304) expected.push_back(e);
            entries.push_back(std::move(e));
        }
        std::vector<AppIconEntry> rejoined;
        for (const auto& batch : AppIcons::batches(entries)) {
            const Bytes encoded = encodedPayload(batch);
            ASSERT_LE(encoded.size(), 204'800u);
            ASSERT_FALSE(batch.icons.empty());
            const auto decoded = decodeAll<AppIcons>(encoded);
            ASSERT_EQ(decoded, batch);
            rejoined.insert(rejoined.end(), decoded.icons.begin(), decoded.icons.end());
        }
        // Joined in order, the batches must give back the input without its over-large icons:
        // nothing else lost, repeated or moved.
        ASSERT_EQ(rejoined, expected);
    }
}

}  // namespace
}  // namespace tavelo
