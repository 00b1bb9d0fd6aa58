/*
 * Pins down the byte layout and the limits of the clipboard and text input records. Each test
 * either encodes a record and compares the bytes, or hands hand-built bytes to the decoder and
 * compares the resulting record or the exact WireError. Payloads are built with ByteWriter rather
 * than the records' own encoders wherever the test needs a field that lies, such as a length
 * larger than the data behind it. Integers are big-endian, and limits are tested on both sides of
 * the boundary, so an off-by-one change in a decoder fails here.
 */
#include "core/wire/ClipboardMessages.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/wire/Framing.h"
#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::decodeAll;
using test::decodeErrorIfAny;
using test::wireErrorIfAny;

// Takes the declared length and the real number of bytes separately, so a test can claim more than
// it sends (10 declared, 9 present) or leave extra bytes behind the payload.
Bytes clipboardPayload(uint32_t transferID, std::string_view mime, uint32_t declaredLength, size_t actualBytes) {
    ByteWriter w;
    w.putU32(transferID);
    w.putString16(mime);
    w.putU32(declaredLength);
    w.putData(Bytes(actualBytes, 0x41));
    return std::move(w).data();
}

// Matching ignores letter case but nothing else: a leading space, a space after the semicolon or a
// missing charset makes the type unknown, which gives nullopt rather than a default limit. The
// file limit of 100,001,030 is the largest encoded file: 2 bytes of name length, 1,024 of name, 4
// of data length and 100,000,000 of data.
TEST(ClipboardPolicy, MaximumBytesByType) {
    const std::pair<std::string_view, std::optional<int64_t>> cases[] = {
        {"TEXT/PLAIN;CHARSET=UTF-8", 524'288},
        {"text/plain", std::nullopt},
        {"text/plain; charset=utf-8", std::nullopt},
        {" image/png", std::nullopt},
        {"image/JPEG", 4'194'304},
        {"image/png", 4'194'304},
        {"application/x-tavelo-file", 100'001'030},
        {"application/x-tavelo-clipboard-error", 524'288},
        {"", std::nullopt},
    };
    for (const auto& [mime, limit] : cases) EXPECT_EQ(ClipboardPolicy::maximumBytes(mime), limit) << mime;
}

TEST(Clipboard, RoundTripAndWireForm) {
    const Clipboard clip{.transferID = 7, .mime = std::string(ClipboardPolicy::textMIME), .payload = {'h', 'i'}};
    const Bytes payload = encodedPayload(clip);
    // Transfer ID, MIME length, the 24 characters of the text type, payload length, then the two
    // payload bytes: 36 in all.
    EXPECT_EQ(payload.size(), 4u + 2 + 24 + 4 + 2);
    EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 6), (Bytes{0, 0, 0, 7, 0, 24}));
    EXPECT_EQ(decodeAll<Clipboard>(payload), clip);
    EXPECT_EQ(Clipboard::messageType, MessageType::clipboard);
    EXPECT_EQ(Clipboard::channel, ChannelID::control);
}

TEST(Clipboard, DecoderChecksTypeAndLimitBeforeReadingThePayload) {
    // The decoder hands on the lower-case form of the type, so later comparisons need not fold
    // case again.
    EXPECT_EQ(decodeAll<Clipboard>(clipboardPayload(1, "Image/png", 3, 3)).mime, "image/png");
    // The length is refused before the (absent) bytes are read.
    EXPECT_EQ(decodeErrorIfAny<Clipboard>(clipboardPayload(1, "text/plain;charset=utf-8", 524'289, 0)),
              WireError::invalidValue("clipboard payload too large"));
    // The limit depends on the type: this length is one past the image limit, while text is
    // already refused at 524,289.
    EXPECT_EQ(decodeErrorIfAny<Clipboard>(clipboardPayload(1, "image/png", 4'194'305, 0)),
              WireError::invalidValue("clipboard payload too large"));
    EXPECT_EQ(decodeErrorIfAny<Clipboard>(clipboardPayload(1, "text/html", 1, 1)),
              WireError::invalidValue("clipboard mime"));
    // 10 bytes is within the image limit, so only the missing tenth byte is at fault and the error
    // is truncation instead of a limit error.
    EXPECT_EQ(decodeErrorIfAny<Clipboard>(clipboardPayload(1, "image/png", 10, 9)), WireError::truncated());
    // Trailing bytes after the payload are ignored.
    EXPECT_EQ(decodeAll<Clipboard>(clipboardPayload(1, "image/jpeg", 2, 5)).payload, (Bytes{0x41, 0x41}));
    // The limit itself is still accepted.
    EXPECT_EQ(decodeAll<Clipboard>(clipboardPayload(1, "text/plain;charset=utf-8", 524'288, 524'288)).payload.size(),
              524'288u);
}

TEST(ClipboardChunk, DecoderBounds) {
    // Four u32 fields make a 16-byte header. The data has no length of its own and runs to the end
    // of the payload.
    auto chunk = [](uint32_t index, uint32_t count, uint32_t totalBytes, size_t dataBytes) {
        ByteWriter w;
        w.putU32(9);
        w.putU32(index);
        w.putU32(count);
        w.putU32(totalBytes);
        w.putData(Bytes(dataBytes, 1));
        return std::move(w).data();
    };
    // Each row moves one value to its boundary and keeps the others valid. The index must be below
    // the count, so count 0 can't hold even index 0. The largest total, 100,002,054, divided by
    // 49,152 bytes a chunk gives 2,034.5, hence at most 2,035 chunks.
    struct Case {
        const char* name;
        Bytes payload;
        bool accepted;
    } cases[] = {
        {"indexEqualsCount", chunk(3, 3, 100, 10), false},
        {"lastIndex", chunk(2, 3, 100, 10), true},
        {"count2035", chunk(0, 2035, 100, 10), true},
        {"count2036", chunk(0, 2036, 100, 10), false},
        {"data49152", chunk(0, 3, 100, 49'152), true},
        {"data49153", chunk(0, 3, 100, 49'153), false},
        {"total100002054", chunk(0, 3, 100'002'054, 0), true},
        {"total100002055", chunk(0, 3, 100'002'055, 0), false},
        {"countZero", chunk(0, 0, 100, 0), false},
        {"noData", chunk(0, 1, 0, 0), true},
    };
    for (const auto& c : cases) {
        auto error = decodeErrorIfAny<ClipboardChunk>(c.payload);
        if (c.accepted) {
            EXPECT_FALSE(error) << c.name;
        } else {
            // One error text covers every refused field, so the row name is what tells which bound
            // failed.
            EXPECT_EQ(error, WireError::invalidValue("clipboard chunk")) << c.name;
        }
    }
    // One byte short of the header. The zero count would be invalid too, but truncation is what
    // gets reported.
    EXPECT_EQ(decodeErrorIfAny<ClipboardChunk>(Bytes(15, 0)), WireError::truncated());
    // Two data bytes against a total of 5 still decode: a chunk is not checked against the total
    // by itself.
    const ClipboardChunk c{.serial = 1, .index = 1, .count = 2, .totalBytes = 5, .data = {1, 2}};
    EXPECT_EQ(encodedPayload(c), (Bytes{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 5, 1, 2}));
    EXPECT_EQ(decodeAll<ClipboardChunk>(encodedPayload(c)), c);
}

TEST(ClipboardFilePayload, NameAndSizeChecks) {
    // Only the exact names "." and ".." are refused, so "..." passes. The length limit counts
    // bytes, and a lone 0xC3 fails as incomplete UTF-8. The explicit length 3 keeps the NUL inside
    // the string, which would otherwise end at "a".
    const std::pair<std::string, bool> names[] = {
        {"a/b", false},          {"a\\b", false},  {std::string("a\0b", 3), false}, {"..", false},
        {".", false},            {"", false},      {std::string(1025, 'x'), false}, {std::string(1024, 'x'), true},
        {"...", true},           {"résumé.pdf", true}, {std::string("\xC3", 1), false},
    };
    for (const auto& [name, accepted] : names) {
        auto error = wireErrorIfAny([&] { ClipboardFilePayload(name, {1}); });
        if (accepted) {
            EXPECT_FALSE(error) << name.size();
        } else {
            EXPECT_EQ(error, WireError::invalidValue("clipboard filename")) << name.size();
        }
    }
    // The checks run in the constructor, so an object with a bad name or too much data can't be
    // built. The data limit is inclusive.
    EXPECT_EQ(wireErrorIfAny([] { ClipboardFilePayload("big.bin", Bytes(100'000'001)); }),
              WireError::invalidValue("clipboard file too large"));
    EXPECT_FALSE(wireErrorIfAny([] { ClipboardFilePayload("big.bin", Bytes(100'000'000)); }));
    // The name is checked first.
    EXPECT_EQ(wireErrorIfAny([] { ClipboardFilePayload("", Bytes(100'000'001)); }),
              WireError::invalidValue("clipboard filename"));
}

TEST(ClipboardFilePayload, EncodedForm) {
    const ClipboardFilePayload file("a.txt", {1, 2});
    // Name length 5, "a.txt", data length 2, then the data: 13 bytes.
    const Bytes encoded = {0x00, 0x05, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x00, 0x00, 0x00, 0x02, 0x01, 0x02};
    EXPECT_EQ(file.encoded(), encoded);
    EXPECT_EQ(ClipboardFilePayload::fromEncoded(encoded), file);

    // Unlike a Clipboard message, the encoded file must end exactly where its data ends.
    Bytes trailing = encoded;
    trailing.push_back(0);
    EXPECT_EQ(wireErrorIfAny([&] { ClipboardFilePayload::fromEncoded(trailing); }),
              WireError::invalidValue("clipboard file trailing bytes"));
    // 12 of the 13 bytes: the length still says 2, but one data byte is left.
    EXPECT_EQ(wireErrorIfAny([&] { ClipboardFilePayload::fromEncoded(ByteView(encoded).first(12)); }),
              WireError::truncated());
    // Decoding applies the same name rule as the constructor, so a name with a separator can't
    // come in over the wire.
    const Bytes slash = {0x00, 0x03, 'a', '/', 'b', 0, 0, 0, 0};
    EXPECT_EQ(wireErrorIfAny([&] { ClipboardFilePayload::fromEncoded(slash); }),
              WireError::invalidValue("clipboard filename"));
}

TEST(ClipboardCommand, ActionsAndErrors) {
    // The payload is complete, so the unknown action value alone causes the refusal.
    EXPECT_EQ(decodeErrorIfAny<ClipboardCommand>({0x03, 0, 0, 0, 1}),
              WireError::invalidValue("ClipboardCommandAction"));
    EXPECT_EQ(decodeAll<ClipboardCommand>({0x01, 0, 0, 0, 7}),
              (ClipboardCommand{.action = ClipboardCommandAction::paste, .transferID = 7}));
    EXPECT_EQ(decodeErrorIfAny<ClipboardCommand>({0x02, 0, 0, 0}), WireError::truncated());
    const ClipboardCommand read{.action = ClipboardCommandAction::read, .transferID = 0x01020304};
    EXPECT_EQ(encodedPayload(read), (Bytes{2, 1, 2, 3, 4}));
}

TEST(ClipboardResult, WireForm) {
    const ClipboardResult result{.transferID = 3, .success = true, .message = "ok"};
    EXPECT_EQ(encodedPayload(result), (Bytes{0, 0, 0, 3, 1, 0, 2, 'o', 'k'}));
    EXPECT_EQ(decodeAll<ClipboardResult>(encodedPayload(result)), result);
    // The success byte is read leniently: 7 counts as true, although the encoder writes 1.
    EXPECT_TRUE(decodeAll<ClipboardResult>({0, 0, 0, 3, 7, 0, 0}).success);
    // An empty message still needs its two length bytes.
    EXPECT_EQ(decodeErrorIfAny<ClipboardResult>({0, 0, 0, 3, 1}), WireError::truncated());
}

TEST(TextInput, WireFormAndUtf8) {
    // One character, two bytes: the length prefix counts bytes, so it is 2.
    const TextInput text{.text = "\xC3\xA9"};
    EXPECT_EQ(encodedPayload(text), (Bytes{0, 0, 0, 2, 0xC3, 0xA9}));
    EXPECT_EQ(decodeAll<TextInput>({0, 0, 0, 2, 0xC3, 0xA9}), text);
    // A length of 1 cuts the character in half, which is a text error because all the announced
    // bytes are there.
    EXPECT_EQ(decodeErrorIfAny<TextInput>({0, 0, 0, 1, 0xC3}), WireError::invalidValue("utf8"));
    EXPECT_EQ(decodeErrorIfAny<TextInput>({0, 0, 0, 3, 'a'}), WireError::truncated());
    EXPECT_EQ(TextInput::messageType, MessageType::textInput);
}

}  // namespace
}  // namespace tavelo
