/*
 * Pins the wire format of ByteWriter and ByteReader: big-endian integers, IEEE 754 floats, and
 * text or data behind a 16- or 32-bit byte count. Golden tables fix the two directions separately,
 * because a writer and a reader that share a mistake would still agree in a round trip. Reads move
 * a position forward, so they have to follow the order of the writes. The failure tests look at
 * the WireError that comes out and at where the position stops, and the UTF-8 cases go through
 * both isValidUtf8 and getString16.
 */
#include "base/coding/ByteCoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace tavelo {
namespace {

// Gives the case a fresh writer, so the result holds just the bytes of that one callback.
Bytes written(const std::function<void(ByteWriter&)>& write) {
    ByteWriter w;
    write(w);
    return w.data();
}

TEST(ByteWriter, GoldenBytes) {
    struct Case {
        const char* name;
        std::function<void(ByteWriter&)> write;
        Bytes expected;
    };
    // 258 is 0x0102, so a little-endian writer would show up as 02 01. The count before a string
    // is in bytes, not characters: the two characters of "h\xC3\xA9" get the count 3. putBytes
    // writes no count, so its reader has to know the length some other way.
    const Case cases[] = {
        {"u16 258", [](ByteWriter& w) { w.putU16(258); }, {0x01, 0x02}},
        {"u32 1", [](ByteWriter& w) { w.putU32(1); }, {0, 0, 0, 1}},
        {"u64 1", [](ByteWriter& w) { w.putU64(1); }, {0, 0, 0, 0, 0, 0, 0, 1}},
        {"u64 high first", [](ByteWriter& w) { w.putU64(0x0102030405060708ull); }, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"i8 -1", [](ByteWriter& w) { w.putI8(-1); }, {0xFF}},
        {"i32 -2", [](ByteWriter& w) { w.putI32(-2); }, {0xFF, 0xFF, 0xFF, 0xFE}},
        {"bool", [](ByteWriter& w) { w.putBool(true); w.putBool(false); }, {1, 0}},
        {"f32 1.0", [](ByteWriter& w) { w.putF32(1.0f); }, {0x3F, 0x80, 0, 0}},
        {"f64 1.0", [](ByteWriter& w) { w.putF64(1.0); }, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}},
        {"empty string", [](ByteWriter& w) { w.putString16(""); }, {0, 0}},
        {"string", [](ByteWriter& w) { w.putString16("h\xC3\xA9"); }, {0, 3, 'h', 0xC3, 0xA9}},
        {"var32", [](ByteWriter& w) { w.putVarData32(Bytes{9}); }, {0, 0, 0, 1, 9}},
        {"raw", [](ByteWriter& w) { w.putBytes(Bytes{7, 8}); }, {7, 8}},
    };
    for (const auto& c : cases) EXPECT_EQ(written(c.write), c.expected) << c.name;
}

// The reading side of the published examples: each case reads one value from
// the given bytes and must consume them all.
TEST(ByteReader, GoldenBytes) {
    struct Case {
        const char* name;
        Bytes bytes;
        std::function<void(ByteReader&)> check;
    };
    // Mostly the writer's table reversed. The exceptions are 02 read as true, although the writer
    // puts 1, and getRemaining, which has no count and takes whatever is left.
    const Case cases[] = {
        {"u16 258", {0x01, 0x02}, [](ByteReader& r) { EXPECT_EQ(r.getU16(), 258); }},
        {"u32 1", {0, 0, 0, 1}, [](ByteReader& r) { EXPECT_EQ(r.getU32(), 1u); }},
        {"u64 1", {0, 0, 0, 0, 0, 0, 0, 1}, [](ByteReader& r) { EXPECT_EQ(r.getU64(), 1u); }},
        {"u64 high first", {1, 2, 3, 4, 5, 6, 7, 8}, [](ByteReader& r) { EXPECT_EQ(r.getU64(), 0x0102030405060708ull); }},
        {"i8 -1", {0xFF}, [](ByteReader& r) { EXPECT_EQ(r.getI8(), -1); }},
        {"i32 -2", {0xFF, 0xFF, 0xFF, 0xFE}, [](ByteReader& r) { EXPECT_EQ(r.getI32(), -2); }},
        {"bool 02", {0x02}, [](ByteReader& r) { EXPECT_TRUE(r.getBool()); }},
        {"bool 00", {0x00}, [](ByteReader& r) { EXPECT_FALSE(r.getBool()); }},
        {"f32 1.0", {0x3F, 0x80, 0, 0}, [](ByteReader& r) { EXPECT_EQ(r.getF32(), 1.0f); }},
        {"f64 1.0", {0x3F, 0xF0, 0, 0, 0, 0, 0, 0}, [](ByteReader& r) { EXPECT_EQ(r.getF64(), 1.0); }},
        {"empty string", {0, 0}, [](ByteReader& r) { EXPECT_EQ(r.getString16(), ""); }},
        {"string", {0, 3, 'h', 0xC3, 0xA9}, [](ByteReader& r) { EXPECT_EQ(r.getString16(), "h\xC3\xA9"); }},
        {"var16", {0, 2, 7, 8}, [](ByteReader& r) { EXPECT_EQ(r.getVarData16(), (Bytes{7, 8})); }},
        {"var32", {0, 0, 0, 1, 9}, [](ByteReader& r) { EXPECT_EQ(r.getVarData32(), (Bytes{9})); }},
        {"remaining", {4, 5, 6}, [](ByteReader& r) { EXPECT_EQ(r.getRemaining(), (Bytes{4, 5, 6})); }},
    };
    for (const auto& c : cases) {
        // The expectations sit inside lambdas, so a failure there would not tell by itself which
        // case was running.
        SCOPED_TRACE(c.name);
        ByteReader r(c.bytes);
        c.check(r);
        EXPECT_TRUE(r.isAtEnd());
        EXPECT_EQ(r.pos(), static_cast<int64_t>(c.bytes.size()));
    }
}

// The bytes carry no type tags, so the getters must repeat the order and widths of the putters;
// one wrong width would shift the values after it. 200 and 0xDEADBEEF have their top bit set,
// which exposes a mix-up of signed and unsigned. -2.5 and 3.25 are exact in binary, so comparing
// them with EXPECT_EQ is sound.
TEST(ByteReader, ReadsWhatTheWriterWrote) {
    ByteWriter w;
    w.putU8(200);
    w.putI8(-5);
    w.putU16(0xBEEF);
    w.putU32(0xDEADBEEF);
    w.putU64(0xFEEDFACECAFEBEEFull);
    w.putI32(-123456);
    w.putF32(-2.5f);
    w.putF64(3.25);
    w.putString16("a\0b");
    w.putVarData16(Bytes{1, 2, 3});
    ByteReader r(w.data());
    EXPECT_EQ(r.getU8(), 200);
    EXPECT_EQ(r.getI8(), -5);
    EXPECT_EQ(r.getU16(), 0xBEEF);
    EXPECT_EQ(r.getU32(), 0xDEADBEEFu);
    EXPECT_EQ(r.getU64(), 0xFEEDFACECAFEBEEFull);
    EXPECT_EQ(r.getI32(), -123456);
    EXPECT_EQ(r.getF32(), -2.5f);
    EXPECT_EQ(r.getF64(), 3.25);
    EXPECT_EQ(r.getString16(), "a");  // the literal stops at its NUL
    EXPECT_EQ(r.getVarData16(), (Bytes{1, 2, 3}));
    EXPECT_TRUE(r.isAtEnd());
    // At the end of the data this read returns an empty result instead of throwing.
    EXPECT_TRUE(r.getRemaining().empty());
}

TEST(ByteReader, EmbeddedNulIsValidText) {
    ByteReader r(Bytes{0, 3, 'a', 0, 'b'});
    // The explicit length 3 matters: without it std::string would stop at the NUL and the expected
    // text would be just "a".
    EXPECT_EQ(r.getString16(), std::string("a\0b", 3));
}

TEST(ByteReader, NanBitPatternSurvives) {
    // All exponent bits are set and the fraction is not zero, which makes this a NaN, and the top
    // fraction bit makes it a quiet one. A NaN does not compare equal even to itself, so the test
    // copies the bits out with memcpy and compares those.
    const uint32_t pattern = 0x7FC12345;
    float nan;
    std::memcpy(&nan, &pattern, 4);
    ByteWriter w;
    w.putF32(nan);
    ByteReader r(w.data());
    float back = r.getF32();
    uint32_t backPattern;
    std::memcpy(&backPattern, &back, 4);
    EXPECT_EQ(backPattern, pattern);
}

TEST(ByteReader, BoolIsAnyNonZero) {
    ByteReader r(Bytes{2, 0});
    EXPECT_TRUE(r.getBool());
    EXPECT_FALSE(r.getBool());
}

TEST(ByteReader, ShortReads) {
    {
        ByteReader r(Bytes{});
        // The lambda hands the caught error out for comparison. If getU8 does not throw, it
        // returns a different WireError, so the expectation fails then too.
        EXPECT_EQ(([&] { try { r.getU8(); } catch (const WireError& e) { return e; } return WireError::replayRejected(); })(),
                  WireError::truncated());
    }
    {
        // A 16-bit read consumes the one byte it found before it throws.
        ByteReader r(Bytes{0x01});
        EXPECT_THROW(r.getU16(), WireError);
        EXPECT_EQ(r.pos(), 1);
    }
    {
        // Counted reads check the whole count before taking any counted byte.
        ByteReader r(Bytes{0x00, 0x05, 1, 2, 3});
        // The count says 5 but three bytes follow. The position therefore stays at 2, just behind
        // the count, with 3 bytes remaining.
        EXPECT_THROW(r.getVarData16(), WireError);
        EXPECT_EQ(r.pos(), 2);
        EXPECT_EQ(r.remaining(), 3);
    }
    {
        ByteReader r(Bytes{1, 2});
        // Neither a negative count nor one past the end moves the position, which is why the read
        // of 2 afterwards still gets both bytes.
        EXPECT_THROW(r.getBytes(-1), WireError);
        EXPECT_THROW(r.getBytes(3), WireError);
        EXPECT_EQ(r.getBytes(2), (Bytes{1, 2}));
    }
}

TEST(ByteReader, Utf8Validation) {
    struct Case {
        const char* name;
        Bytes text;
        bool valid;
    };
    // The cases sit on the edges of the encoding. F4 8F BF BF is U+10FFFF, the last code point,
    // and F4 90 80 80 would be 0x110000. C0 AF, E0 80 AF and F0 80 80 AF all spell 0x2F in more
    // bytes than it needs. ED A0 80 and ED BF BF are U+D800 and U+DFFF, the two ends of the
    // surrogate range, so their neighbours ED 9F BF and EE 80 80 must pass.
    const Case cases[] = {
        {"ascii", {'o', 'k'}, true},
        {"two-byte", {0xC3, 0xA9}, true},
        {"three-byte", {0xE2, 0x82, 0xAC}, true},
        {"four-byte max", {0xF4, 0x8F, 0xBF, 0xBF}, true},
        {"nul", {0x00}, true},
        {"bad continuation", {0xC3, 0x28}, false},
        {"overlong 2", {0xC0, 0xAF}, false},
        {"overlong 3", {0xE0, 0x80, 0xAF}, false},
        {"overlong 4", {0xF0, 0x80, 0x80, 0xAF}, false},
        {"surrogate", {0xED, 0xA0, 0x80}, false},
        {"above max", {0xF4, 0x90, 0x80, 0x80}, false},
        {"lead F5", {0xF5, 0x80, 0x80, 0x80}, false},
        {"lone continuation", {0x80}, false},
        {"cut short", {0xE2, 0x82}, false},
        {"smallest two-byte", {0xC2, 0x80}, true},
        {"smallest three-byte", {0xE0, 0xA0, 0x80}, true},
        {"smallest four-byte", {0xF0, 0x90, 0x80, 0x80}, true},
        {"last before surrogates", {0xED, 0x9F, 0xBF}, true},
        {"first after surrogates", {0xEE, 0x80, 0x80}, true},
        {"last surrogate", {0xED, 0xBF, 0xBF}, false},
        {"overlong nul", {0xC0, 0x80}, false},
        {"lead F8", {0xF8, 0x88, 0x80, 0x80, 0x80}, false},
        {"four-byte cut short", {0xF0, 0x90, 0x80}, false},
        {"valid then bad", {'a', 0xE2, 0x82, 0xAC, 0xFF}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isValidUtf8(c.text), c.valid) << c.name;
        ByteWriter w;
        // putVarData16 uses the same 16-bit count as a string but takes arbitrary bytes, so
        // malformed text can reach getString16.
        w.putVarData16(c.text);
        ByteReader r(w.data());
        if (c.valid) {
            EXPECT_EQ(r.getString16().size(), c.text.size()) << c.name;
        } else {
            try {
                r.getString16();
                // Reached when malformed text comes back without an error; without this line such
                // a case would pass unnoticed.
                ADD_FAILURE() << c.name;
            } catch (const WireError& e) {
                EXPECT_EQ(e, WireError::invalidValue("utf8")) << c.name;
                EXPECT_TRUE(r.isAtEnd()) << c.name << ": the counted bytes are consumed";
            }
        }
    }
}

// The tests above compare caught errors with EXPECT_EQ and depend on this. The pairs differ in one
// respect at a time: 5 against 6 within the same case, or the same "a" under invalidValue and
// unsupported.
TEST(WireError, EqualityComparesCaseAndPayload) {
    EXPECT_EQ(WireError::frameTooLarge(10, 5), WireError::frameTooLarge(10, 5));
    EXPECT_NE(WireError::frameTooLarge(10, 5), WireError::frameTooLarge(10, 6));
    EXPECT_NE(WireError::truncated(), WireError::replayRejected());
    EXPECT_EQ(WireError::invalidValue("a"), WireError::invalidValue("a"));
    EXPECT_NE(WireError::invalidValue("a"), WireError::unsupported("a"));
    EXPECT_NE(WireError::unknownType(1), WireError::unknownType(2));
}

}  // namespace
}  // namespace tavelo

namespace tavelo {
namespace {

// A 16-bit count ends at 65,535, so longer text is shortened instead of refused, and the cut must
// not split a UTF-8 sequence.
TEST(ByteWriter, BoundedString16CutsAtAWholeCharacter) {
    struct Case {
        const char* name;
        std::string text;
        size_t expectedBytes;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    // After 65,534 letters there is room for one more byte. Filling it would keep only the E2 of
    // the euro sign and leave invalid text, so the whole character is dropped and 65,534 bytes
    // remain.
    std::string straddling(65'534, 'a');
    straddling += euro;  // would end at 65,537: the euro does not fit
    const Case cases[] = {
        {"short", "abc", 3},
        {"exactly the limit", std::string(65'535, 'x'), 65'535},
        {"one over", std::string(65'536, 'x'), 65'535},
        {"character straddling the limit", straddling, 65'534},
    };
    for (const auto& c : cases) {
        ByteWriter w;
        w.putBoundedString16(c.text);
        ByteReader r(w.data());
        const std::string back = r.getString16();  // still valid UTF-8
        EXPECT_EQ(back.size(), c.expectedBytes) << c.name;
        // The size alone would not show which bytes survived; they must be the start of the text.
        EXPECT_EQ(back, c.text.substr(0, c.expectedBytes)) << c.name;
    }
}

}  // namespace
}  // namespace tavelo
