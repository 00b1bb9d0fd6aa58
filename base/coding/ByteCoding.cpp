/*
 * Encodes numbers, text and byte blocks as big-endian fields and reads them back. Wider writes
 * come down to single bytes, and variable-length fields put their byte count first. On the reading
 * side every fetch checks the remaining length before it moves the position, and a failed check
 * throws WireError. Fields carry no tags, so they must be read in the order they were written.
 */
#include "base/coding/ByteCoding.h"

#include <algorithm>
#include <bit>
#include <cassert>

namespace tavelo {

WireError::WireError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) { render(); }

void WireError::render() {
    switch (kind_) {
        case Kind::invalidValue: rendered_ = "invalidValue(" + text_ + ")"; break;
        case Kind::unknownType: rendered_ = "unknownType(" + std::to_string(byte_) + ")"; break;
        case Kind::unsupported: rendered_ = "unsupported(" + text_ + ")"; break;
        case Kind::frameTooLarge:
            rendered_ = "frameTooLarge(length: " + std::to_string(length_) + ", limit: " + std::to_string(limit_) + ")";
            break;
        case Kind::truncated: rendered_ = "truncated"; break;
        case Kind::replayRejected: rendered_ = "replayRejected"; break;
    }
}

void ByteWriter::putU16(uint16_t v) {
    data_.push_back(static_cast<uint8_t>(v >> 8));
    data_.push_back(static_cast<uint8_t>(v));
}

void ByteWriter::putU32(uint32_t v) {
    // Highest byte first: 0x01020304 is written as 01 02 03 04.
    for (int shift = 24; shift >= 0; shift -= 8) data_.push_back(static_cast<uint8_t>(v >> shift));
}

void ByteWriter::putU64(uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) data_.push_back(static_cast<uint8_t>(v >> shift));
}

// The bit pattern is sent unchanged, so negative zero and NaN payloads are kept.
void ByteWriter::putF32(float v) { putU32(std::bit_cast<uint32_t>(v)); }
void ByteWriter::putF64(double v) { putU64(std::bit_cast<uint64_t>(v)); }

void ByteWriter::putString16(std::string_view s) {
    putVarData16(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

void ByteWriter::putBoundedString16(std::string_view s) {
    // s[n] is the first byte left out; while it is a continuation byte the cut would split a
    // character, so n moves back. With 65,534 ASCII bytes and then a three-byte character, n goes
    // from 65,535 to 65,534 and the whole character is dropped.
    size_t n = std::min<size_t>(s.size(), 0xFFFF);
    while (n < s.size() && n > 0 && (static_cast<uint8_t>(s[n]) & 0xC0) == 0x80) --n;
    putString16(s.substr(0, n));
}

void ByteWriter::putVarData16(ByteView bytes) {
    // A larger size would wrap in the 16-bit prefix while all the bytes still followed, and the
    // reader would lose its place.
    assert(bytes.size() <= 0xFFFF);
    putU16(static_cast<uint16_t>(bytes.size()));
    putData(bytes);
}

void ByteWriter::putVarData32(ByteView bytes) {
    assert(bytes.size() <= 0xFFFFFFFFull);
    putU32(static_cast<uint32_t>(bytes.size()));
    putData(bytes);
}

uint8_t ByteReader::getU8() {
    if (remaining() < 1) throw WireError::truncated();
    return (*bytes_)[static_cast<size_t>(pos_++)];
}

uint16_t ByteReader::getU16() {
    // Consumed one byte at a time: a short read has taken what was there.
    uint16_t hi = getU8();
    // Separate statements fix the reading order; the operands of a single | expression could be
    // evaluated in either order.
    uint16_t lo = getU8();
    return static_cast<uint16_t>((hi << 8) | lo);
}

uint32_t ByteReader::getU32() {
    uint32_t hi = getU16();
    uint32_t lo = getU16();
    return (hi << 16) | lo;
}

uint64_t ByteReader::getU64() {
    uint64_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 16) | getU16();
    return v;
}

float ByteReader::getF32() { return std::bit_cast<float>(getU32()); }
double ByteReader::getF64() { return std::bit_cast<double>(getU64()); }

std::string ByteReader::getUtf8(int64_t count) { return std::string(getUtf8View(count)); }

std::string_view ByteReader::getUtf8View(int64_t count) {
    if (count < 0 || count > remaining()) throw WireError::truncated();
    // Taken before pos_ moves, since it points at the current position.
    const ByteView raw(bytes_->data() + pos_, static_cast<size_t>(count));
    pos_ += count;  // consumed also when they are not text
    if (!isValidUtf8(raw)) throw WireError::invalidValue("utf8");
    return std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// The prefix is consumed first, so when the body is too short the position stays just after the
// prefix.
Bytes ByteReader::getVarData16() { return getBytes(getU16()); }
Bytes ByteReader::getVarData32() { return getBytes(getU32()); }

Bytes ByteReader::getBytes(int64_t count) {
    // Checked before anything is allocated, so a huge length prefix cannot ask for more memory
    // than the buffer holds.
    if (count < 0 || count > remaining()) throw WireError::truncated();
    auto begin = bytes_->begin() + pos_;
    pos_ += count;
    return Bytes(begin, begin + count);
}

Bytes ByteReader::getRemaining() {
    // A reader may be constructed with a position past the end; remaining() is then negative and
    // getBytes would throw, so this returns empty instead.
    if (isAtEnd()) return {};
    return getBytes(remaining());
}

// Decodes each character to its code point, because some bad forms show only in the final value.
// Empty input is valid.
bool isValidUtf8(ByteView s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        uint8_t c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;  // continuation byte, overlong lead (C0, C1) or above F4
        }
        // i is below n here, so the subtraction cannot wrap, and the loop below stays in bounds.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            uint8_t cc = s[i + k];
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // E0 80 80 decodes to 0, an overlong form, and ED A0 80 to 0xD800, a surrogate; both have
        // acceptable lead and continuation bytes.
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        // F4 is a permitted lead, yet F4 90 80 80 decodes to 0x110000, just over the limit.
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace tavelo
