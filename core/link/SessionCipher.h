#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/wire/ByteCoding.h"

namespace tavelo {

// Seals and opens the payloads of one paired session with AES-256-GCM.
//
// Each direction has its own key, derived from the session key with HKDF-SHA256
// and a direction label. Each direction carries two streams (reliable frames and
// datagrams) with their own message counter and replay window. Sealed layout:
//
//   counter (u64, big-endian) | nonce (12) | ciphertext (n) | tag (16)
//
// The authenticated data is the stream number byte followed by the 8 counter
// bytes. Nonces are always fresh random bytes from the system's random source.
//
// seal() and open() may be called from any thread. Taking a send counter is one
// atomic step and the internal lock only covers checking a replay window; AES
// work runs outside both.
class SessionCipher {
public:
    enum class Stream : uint8_t { reliable = 0, datagram = 1 };

    static constexpr size_t keyBytes = 32;
    static constexpr size_t counterBytes = 8;
    static constexpr size_t nonceBytes = 12;
    static constexpr size_t tagBytes = 16;
    // A sealed payload is this much longer than its plaintext.
    static constexpr size_t overheadBytes = counterBytes + nonceBytes + tagBytes;
    static constexpr int reliableWindow = 64;
    static constexpr int datagramWindow = 1024;

    using Key = std::array<uint8_t, keyBytes>;
    using Nonce = std::array<uint8_t, nonceBytes>;

    // The errors of the cryptography layer (what the AES-GCM box itself refuses).
    class CryptoError : public std::exception {
    public:
        enum class Kind {
            authenticationFailure,   // bad tag, wrong key, altered counter, stream or ciphertext
            incorrectParameterSize,  // a sealed box shorter than nonce plus tag, a key of the wrong size
            underlyingFailure,       // the library or the random source failed
        };
        CryptoError(Kind kind, std::string detail);
        Kind kind() const { return kind_; }
        bool operator==(const CryptoError& other) const { return kind_ == other.kind_; }
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        Kind kind_;
        std::string text_;
    };

    // The session key from pairing; the host is never the initiator. Throws
    // CryptoError when the key cannot be used.
    SessionCipher(ByteView sessionKey, bool isInitiator);
    ~SessionCipher();
    SessionCipher(const SessionCipher&) = delete;
    SessionCipher& operator=(const SessionCipher&) = delete;

    // Returns the sealed payload; throws CryptoError when the library fails.
    Bytes seal(ByteView plaintext, Stream stream);
    // Seals straight onto the end of `out` (a frame being built), saving a copy.
    void sealAppending(ByteView plaintext, Stream stream, Bytes& out);

    // Returns the plaintext. Throws WireError::invalidValue("session frame too
    // short") under 9 bytes, CryptoError for anything the box refuses (the replay
    // window is then untouched), WireError::replayRejected for a repeated or too
    // old counter.
    Bytes open(ByteView sealed, Stream stream);

    // HKDF-SHA256 (RFC 5869): PairingCrypto::hkdfSHA256, failing with this
    // class's CryptoError. The direction keys use it with no salt, the direction
    // label as info and 32 bytes of output.
    static Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, size_t length);
    static Key deriveDirectionKey(ByteView sessionKey, std::string_view label);

    // For vector tests only: seal with a given nonce instead of a random one.
    Bytes sealWithNonceForTesting(ByteView plaintext, Stream stream, const Nonce& nonce);

    // One AES-256-GCM key with reusable library contexts (the key schedule is set
    // once, each message only sets its IV); public for the vector tests. Thread
    // safe: concurrent callers get separate contexts.
    class Gcm {
    public:
        Gcm(const Key& key, bool encrypting);
        ~Gcm();
        Gcm(const Gcm&) = delete;
        Gcm& operator=(const Gcm&) = delete;

        // Writes plaintext.size() ciphertext bytes to `ciphertext` and the tag to `tag`.
        void seal(const uint8_t* nonce, ByteView aad, ByteView plaintext, uint8_t* ciphertext, uint8_t* tag);
        // Writes ciphertext.size() plaintext bytes; throws authenticationFailure.
        void open(const uint8_t* nonce, ByteView aad, ByteView ciphertext, const uint8_t* tag, uint8_t* plaintext);

    private:
        struct Context;
        struct ContextDeleter {
            void operator()(Context* context) const;
        };
        using ContextPtr = std::unique_ptr<Context, ContextDeleter>;
        ContextPtr acquire();
        void release(ContextPtr context);

        Key key_;
        bool encrypting_;
        static constexpr size_t slotCount = 4;
        std::array<std::atomic<Context*>, slotCount> idle_{};
    };

private:
    static constexpr size_t windowWords = datagramWindow / 64;

    struct DirectionKeys;
    explicit SessionCipher(const DirectionKeys& keys);

    struct ReceiveWindow {
        uint64_t highest = 0;
        std::array<uint64_t, windowWords> bitmap{};
        bool receivedAny = false;
    };

    void sealInto(ByteView plaintext, Stream stream, const Nonce* fixedNonce, uint8_t* out);
    bool acceptCounter(uint64_t counter, Stream stream);
    static void shiftLeft(std::array<uint64_t, windowWords>& words, size_t wordCount, uint64_t shift, int window);

    Gcm send_;
    Gcm receive_;
    // The send counters need no lock: taking one is a single atomic step.
    std::array<std::atomic<uint64_t>, 2> sendCounters_{};
    std::mutex lock_;  // guards the replay windows
    std::array<ReceiveWindow, 2> windows_{};
};

}  // namespace tavelo
