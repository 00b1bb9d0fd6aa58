#pragma once

#include <cstdint>
#include <vector>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// Bytes that are secret material (a private key, or a record that carries one).
// The buffer is wiped when it is released: on destruction, on assignment and
// when moved from. There is deliberately no stream operator.
class SecretBytes {
public:
    SecretBytes() = default;
    // Takes the buffer over; the caller's vector is left empty.
    explicit SecretBytes(Bytes&& bytes) : bytes_(std::move(bytes)) { bytes.clear(); }
    // Copies the bytes into a buffer of exactly their size.
    explicit SecretBytes(ByteView bytes);
    ~SecretBytes() { wipe(); }

    SecretBytes(const SecretBytes& other) : SecretBytes(other.view()) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;

    ByteView view() const { return bytes_; }
    const uint8_t* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

    // Same length and same bytes, compared in constant time.
    bool operator==(const SecretBytes& other) const;

private:
    void wipe() noexcept;
    Bytes bytes_;
};

// Overwrites a buffer in a way the compiler may not drop.
void wipeBytes(void* data, size_t size) noexcept;

}  // namespace tavelo
