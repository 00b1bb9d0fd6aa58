#pragma once

#include <cstddef>
#include <cstdint>

namespace tavelo {

// AES-256-GCM on the wide vector units of recent x86-64 processors (VAES and
// VPCLMULQDQ on 512-bit registers, four blocks per instruction).
//
// The library's general AES-GCM path spends about as long on its own
// bookkeeping per message (parameter look-ups, context state) as on the
// cryptography of a 1,200-byte video slice. Here the key schedule and the
// powers of the hash key are computed once per key, and a message costs its
// blocks and a few dozen cycles more. Only 96-bit nonces; tags are 16 bytes.
//
// Callers check available() before making one. An instance is read-only after
// construction, so any number of threads may seal and open with it at once.
class AesGcmWide {
public:
    static constexpr size_t keyBytes = 32;
    static constexpr size_t nonceBytes = 12;
    static constexpr size_t tagBytes = 16;

    // The processor has the instructions and the system saves their registers.
    static bool available();

    explicit AesGcmWide(const uint8_t* key);
    ~AesGcmWide();  // wipes the key schedule and the hash powers
    AesGcmWide(const AesGcmWide&) = delete;
    AesGcmWide& operator=(const AesGcmWide&) = delete;

    // Encrypts `length` bytes from `in` to `out` (which may be `in` itself) and
    // writes the tag.
    void seal(const uint8_t* nonce, const uint8_t* aad, size_t aadLength, const uint8_t* in, size_t length,
              uint8_t* out, uint8_t* tag) const;
    // Decrypts `length` bytes from `in` to `out` (which may be `in` itself).
    // Returns false when the tag does not match; `out` is then wiped.
    bool open(const uint8_t* nonce, const uint8_t* aad, size_t aadLength, const uint8_t* in, size_t length,
              uint8_t* out, const uint8_t* tag) const;

    struct alignas(64) Schedule {
        uint8_t roundKeys[15][16];
        uint8_t powers[16][16];  // of the hash key H: H^16 down to H^1, bytes reversed
    };

private:
    Schedule schedule_;
};

}  // namespace tavelo
