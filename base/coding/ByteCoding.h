#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The single error type of the wire layer: byte reader, record decoders, frame
// parser and session cipher all throw it.
class WireError : public std::exception {
public:
    enum class Kind { invalidValue, unknownType, unsupported, frameTooLarge, truncated, replayRejected };

    static WireError invalidValue(std::string what) { return WireError(Kind::invalidValue, std::move(what)); }
    static WireError unknownType(uint8_t byte) {
        WireError e(Kind::unknownType, {});
        e.byte_ = byte;
        return e;
    }
    static WireError unsupported(std::string what) { return WireError(Kind::unsupported, std::move(what)); }
    static WireError frameTooLarge(int64_t length, int64_t limit) {
        WireError e(Kind::frameTooLarge, {});
        e.length_ = length;
        e.limit_ = limit;
        return e;
    }
    static WireError truncated() { return WireError(Kind::truncated, {}); }
    static WireError replayRejected() { return WireError(Kind::replayRejected, {}); }

    Kind kind() const { return kind_; }
    // Payload of invalidValue and unsupported.
    const std::string& text() const { return text_; }
    // Payload of unknownType.
    uint8_t byte() const { return byte_; }
    // Payload of frameTooLarge.
    int64_t length() const { return length_; }
    int64_t limit() const { return limit_; }

    bool operator==(const WireError& other) const {
        return kind_ == other.kind_ && text_ == other.text_ && byte_ == other.byte_ &&
               length_ == other.length_ && limit_ == other.limit_;
    }

    // A debugging rendering such as "invalidValue(utf8)"; components that report a
    // WireError to users or logs format it themselves.
    const char* what() const noexcept override { return rendered_.c_str(); }

private:
    WireError(Kind kind, std::string text);
    void render();

    Kind kind_;
    std::string text_;
    uint8_t byte_ = 0;
    int64_t length_ = 0;
    int64_t limit_ = 0;
    std::string rendered_;
};

// Appends big-endian fields to a growable buffer.
class ByteWriter {
public:
    explicit ByteWriter(size_t reservingCapacity = 0) { data_.reserve(reservingCapacity); }

    const Bytes& data() const& { return data_; }
    Bytes data() && { return std::move(data_); }
    Bytes take() { return std::move(data_); }

    void putU8(uint8_t v) { data_.push_back(v); }
    void putI8(int8_t v) { data_.push_back(static_cast<uint8_t>(v)); }
    void putBool(bool v) { data_.push_back(v ? 1 : 0); }
    void putU16(uint16_t v);
    void putU32(uint32_t v);
    void putI32(int32_t v) { putU32(static_cast<uint32_t>(v)); }
    void putU64(uint64_t v);
    void putF32(float v);
    void putF64(double v);
    // The count must not exceed 65,535 bytes: callers bound their fields first.
    void putString16(std::string_view s);
    // For text that may exceed a string16 field: cut at the last whole UTF-8
    // character within 65,535 bytes rather than given a wrapped length.
    void putBoundedString16(std::string_view s);
    void putVarData16(ByteView bytes);
    void putVarData32(ByteView bytes);
    void putData(ByteView bytes) { data_.insert(data_.end(), bytes.begin(), bytes.end()); }
    void putBytes(ByteView bytes) { putData(bytes); }

private:
    Bytes data_;
};

// Reads big-endian fields from one contiguous array. Decoders take it by
// reference so that nested decoders consume one reader field by field.
class ByteReader {
public:
    ByteReader() : bytes_(std::make_shared<const Bytes>()) {}
    explicit ByteReader(ByteView bytes) : bytes_(std::make_shared<const Bytes>(bytes.begin(), bytes.end())) {}
    explicit ByteReader(Bytes&& bytes) : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
    ByteReader(std::shared_ptr<const Bytes> bytes, int64_t pos) : bytes_(std::move(bytes)), pos_(pos) {}

    const Bytes& bytes() const { return *bytes_; }
    // The buffer itself, for a reader that keeps part of it without a copy.
    const std::shared_ptr<const Bytes>& shared() const { return bytes_; }
    int64_t pos() const { return pos_; }
    int64_t remaining() const { return static_cast<int64_t>(bytes_->size()) - pos_; }
    bool isAtEnd() const { return pos_ >= static_cast<int64_t>(bytes_->size()); }
    // The unread bytes, without consuming them.
    ByteView unread() const {
        return isAtEnd() ? ByteView{} : ByteView(bytes_->data() + pos_, bytes_->size() - static_cast<size_t>(pos_));
    }

    uint8_t getU8();
    int8_t getI8() { return static_cast<int8_t>(getU8()); }
    bool getBool() { return getU8() != 0; }
    uint16_t getU16();
    uint32_t getU32();
    int32_t getI32() { return static_cast<int32_t>(getU32()); }
    uint64_t getU64();
    float getF32();
    double getF64();
    // `count` bytes that must be strict UTF-8; throws truncated or invalidValue("utf8").
    std::string getUtf8(int64_t count);
    // The same, checked where they lie and not copied: the view lives as long
    // as the reader's buffer (shared()).
    std::string_view getUtf8View(int64_t count);
    std::string getString16() { return getUtf8(getU16()); }
    Bytes getVarData16();
    Bytes getVarData32();
    Bytes getBytes(int64_t count);
    Bytes getData(int64_t count) { return getBytes(count); }
    Bytes getRemaining();

private:
    std::shared_ptr<const Bytes> bytes_;
    int64_t pos_ = 0;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Embedded NUL is valid.
bool isValidUtf8(ByteView bytes);
inline bool isValidUtf8(std::string_view s) {
    return isValidUtf8(ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace tavelo
