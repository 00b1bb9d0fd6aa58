#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <span>
#include <string_view>

#include "base/coding/ByteCoding.h"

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
// bytes. Nonces are always fresh random bytes from the system's random source
// (drawn in blocks per thread; no nonce is ever used twice, not even across a
// fork: a child process starts with an empty block).
//
// With random 96-bit nonces one key may seal at most 2^32 messages before the
// chance of a repeated nonce grows too large. The send key counts its seals
// (reliable and datagram together); past the limit seal() refuses with
// KeyUseLimitError and the session has to be set up again with fresh keys.
//
// The reliable stream runs over an ordered carrier (TCP, the relay's WebSocket),
// so an honest peer's reliable counters arrive strictly one after the other,
// starting at 0: anything else means the carrier dropped, repeated or reordered
// sealed frames, and open() refuses it with StreamOrderError. Datagrams may be
// lost or reordered; their stream keeps a 1,024-counter replay window.
//
// seal() and open() may be called from any thread. A datagram send counter is
// taken in one atomic step; a reliable one is taken under a lock and kept only
// when sealing succeeds, so no reliable counter is spent on a frame that never
// existed. The window lock only covers checking a counter; AES work runs outside
// it.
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

    // An authentic reliable payload whose counter is not the next one expected.
    class StreamOrderError : public std::exception {
    public:
        StreamOrderError(uint64_t expected, uint64_t received);
        uint64_t expected() const { return expected_; }
        uint64_t received() const { return received_; }
        const char* what() const noexcept override { return text_.c_str(); }

    private:
        uint64_t expected_;
        uint64_t received_;
        std::string text_;
    };

    // A seal refused because the send key has sealed as many messages as it may.
    class KeyUseLimitError : public std::exception {
    public:
        explicit KeyUseLimitError(uint64_t limit) : limit_(limit) {}
        uint64_t limit() const { return limit_; }
        const char* what() const noexcept override { return "session key use limit reached; reconnect"; }

    private:
        uint64_t limit_;
    };

    // The most messages one send key seals (random 96-bit nonces).
    static constexpr uint64_t keyUseLimit = uint64_t{1} << 32;

    // The session key from pairing; the host is never the initiator. Throws
    // CryptoError when the key cannot be used. `sealLimit` is keyUseLimit
    // except in tests, which inject a small one.
    SessionCipher(ByteView sessionKey, bool isInitiator, uint64_t sealLimit = keyUseLimit);
    ~SessionCipher();
    SessionCipher(const SessionCipher&) = delete;
    SessionCipher& operator=(const SessionCipher&) = delete;

    // Returns the sealed payload; throws CryptoError when the library fails,
    // KeyUseLimitError once the send key has sealed `sealLimit` messages.
    Bytes seal(ByteView plaintext, Stream stream);
    // Seals straight onto the end of `out` (a frame being built), saving a copy.
    void sealAppending(ByteView plaintext, Stream stream, Bytes& out);
    // Seals into the caller's buffer, which needs plaintext.size() +
    // overheadBytes bytes; returns the part written. No allocation.
    std::span<uint8_t> sealInto(ByteView plaintext, Stream stream, std::span<uint8_t> out);

    // Returns the plaintext. Throws WireError::invalidValue("session frame too
    // short") under 9 bytes, CryptoError for anything the box refuses (the
    // counter state is then untouched), WireError::replayRejected for a repeated
    // or too old datagram counter, StreamOrderError for a reliable counter that
    // is not the next one.
    Bytes open(ByteView sealed, Stream stream);
    // The same, decrypting in place: returns the plaintext, which lies inside
    // `sealed`. The buffer's content is spent either way. No allocation.
    std::span<uint8_t> openInPlace(std::span<uint8_t> sealed, Stream stream);

    // HKDF-SHA256 (RFC 5869): PairingCrypto::hkdfSHA256, failing with this
    // class's CryptoError. The direction keys use it with no salt, the direction
    // label as info and 32 bytes of output.
    static Bytes hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, size_t length);
    static Key deriveDirectionKey(ByteView sessionKey, std::string_view label);

    // For vector tests only: seal with a given nonce instead of a random one.
    Bytes sealWithNonceForTesting(ByteView plaintext, Stream stream, const Nonce& nonce);

    // A fresh nonce, drawn the way seal() draws its own: from this thread's
    // block of random bytes, refilled from the system's random source.
    static void takeFreshNonce(uint8_t* out);

    // One AES-256-GCM key on OpenSSL's EVP interface; public for the vector
    // tests. Thread safe. Contexts are reused: the key schedule is set once per
    // context and each message only sets its IV; concurrent callers get
    // separate contexts.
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
        // A context lent to one caller: the primary one, or one from the idle
        // slots (or a new one) when another thread holds the primary.
        struct Lease {
            Context* context = nullptr;
            bool primary = false;
        };
        ContextPtr makeContext() const;
        Lease acquire();
        void release(Lease lease);
        // Gives the context back however the message ends (a failed step
        // included: the next message sets a new IV, which starts afresh).
        struct Borrowed {
            Gcm& gcm;
            Lease lease;
            explicit Borrowed(Gcm& owner) : gcm(owner), lease(owner.acquire()) {}
            ~Borrowed() { gcm.release(lease); }
            Borrowed(const Borrowed&) = delete;
            Borrowed& operator=(const Borrowed&) = delete;
        };

        Key key_;
        bool encrypting_;
        // The primary context costs one atomic exchange to take and a plain
        // store to give back, which is all a single-threaded caller pays.
        ContextPtr primary_;
        std::atomic<bool> primaryBusy_{false};
        static constexpr size_t slotCount = 4;
        std::array<std::atomic<Context*>, slotCount> idle_{};
    };

private:
    // The datagram window's bits, kept as a ring of 64-counter blocks: a new
    // highest counter clears only the blocks it moves into, so the in-order
    // case costs a word or two, not a shift of the whole window. One block more
    // than the window spans, so every counter less than the window below the
    // highest still has its own block.
    static constexpr size_t windowWords = datagramWindow / 64 + 1;

    struct DirectionKeys;
    SessionCipher(const DirectionKeys& keys, uint64_t sealLimit);

    struct ReceiveWindow {
        uint64_t highest = 0;
        std::array<uint64_t, windowWords> bitmap{};
        bool receivedAny = false;
    };

    void sealRaw(ByteView plaintext, Stream stream, const Nonce* fixedNonce, uint8_t* out);
    void sealWithCounter(uint64_t counter, ByteView plaintext, Stream stream, const Nonce* fixedNonce, uint8_t* out);
    // Checks the box and the counter; decrypts into `plaintext` (may be the ciphertext itself).
    void openRaw(const uint8_t* sealed, size_t size, Stream stream, uint8_t* plaintext);
    bool acceptCounter(uint64_t counter, Stream stream);

    Gcm send_;
    Gcm receive_;
    const uint64_t sealLimit_;
    std::atomic<uint64_t> sealsTaken_{0};  // seals started with send_, both streams
    // The datagram send counter is taken in one atomic step; the reliable one
    // under reliableSendLock_, committed only after a successful seal.
    std::array<std::atomic<uint64_t>, 2> sendCounters_{};
    std::mutex reliableSendLock_;
    std::mutex lock_;  // guards the receive windows
    std::array<ReceiveWindow, 2> windows_{};  // the reliable entry only uses `highest` as the next expected counter
};

}  // namespace tavelo
