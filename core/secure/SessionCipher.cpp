/*
 * Turns plaintext into counter, nonce, ciphertext and tag and back, with one AES-256-GCM key per
 * direction. A sealing call goes through sealRaw, which takes a key use and a counter, then
 * sealWithCounter, which lays out the buffer, and ends in Gcm::seal on a borrowed context. Opening
 * checks the tag first and only then lets acceptCounter move the receive window, so input that
 * fails authentication leaves that state alone. Threads share the counters, the windows and the
 * contexts, while random nonces come from a block private to each thread.
 */
#include "core/secure/SessionCipher.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/secure/PairingCrypto.h"
#include "tavelo/CryptoLabels.h"

namespace tavelo {

namespace {

using CryptoError = SessionCipher::CryptoError;

// Reports the oldest error in the library's queue for this thread and clears the rest, so that a
// later failure is not described by a stale entry.
[[noreturn]] void failLibrary(const char* step) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    std::string detail = step;
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        detail += ": ";
        detail += buffer;
    }
    throw CryptoError(CryptoError::Kind::underlyingFailure, detail);
}

// The EVP update calls take an int length; a larger size would be cut or turn negative in the
// cast.
int checkedLength(size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "payload too large for AES-GCM");
    }
    return static_cast<int>(size);
}

// Writes the lowest byte last: 258 becomes six zero bytes, then 1, then 2. readCounter() must
// mirror this order, and the same eight bytes go into the authenticated data.
void putCounter(uint64_t counter, uint8_t* out) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<uint8_t>(counter);
        counter >>= 8;
    }
}

uint64_t readCounter(const uint8_t* in) {
    uint64_t counter = 0;
    for (int i = 0; i < 8; ++i) counter = (counter << 8) | in[i];
    return counter;
}

// Fresh random nonces, drawn from the system's random source in blocks: one
// draw costs about as much whether it gives 12 bytes or 64 nonces' worth, and
// it would otherwise be the largest cost of sealing a small payload. Each
// thread has its own block and every nonce is taken from it once.
struct NonceBlock {
    static constexpr size_t nonces = 64;
    uint8_t bytes[nonces * SessionCipher::nonceBytes]{};
    size_t used = sizeof bytes;  // empty until the first draw

    // Setting `used` to the full size makes the next takeFreshNonce() draw a new block instead of
    // handing out the zeros left here.
    void empty() {
        OPENSSL_cleanse(bytes, sizeof bytes);
        used = sizeof bytes;
    }
};

thread_local NonceBlock nonceBlock;

// A forked child is a copy of the thread that forked, nonce block included:
// without this it would hand out the very nonces its parent is about to use.
// Only the forking thread lives on in the child, so emptying its block there
// is enough.
void emptyNonceBlockInChild() { nonceBlock.empty(); }

void emptyNonceBlocksOnFork() {
    // Registered once per process, before any block is first filled.
    static const int registered = pthread_atfork(nullptr, nullptr, emptyNonceBlockInChild);
    // The static keeps its first result, so if registration failed, each later refill on any
    // thread throws here too, and no block is filled without the fork handler.
    if (registered != 0) failLibrary("fork handler for the nonce blocks");
}

}  // namespace

void SessionCipher::takeFreshNonce(uint8_t* out) {
    NonceBlock& block = nonceBlock;
    // A block holds 64 * 12 = 768 bytes. At 756 used the last nonce still fits; at 768, which is
    // also the starting value, a refill is due.
    if (block.used + nonceBytes > sizeof block.bytes) {
        emptyNonceBlocksOnFork();
        if (RAND_bytes(block.bytes, static_cast<int>(sizeof block.bytes)) != 1) failLibrary("random nonce");
        // Set only after the draw succeeded: a failed one throws with the block still marked
        // empty, so the next call draws again.
        block.used = 0;
    }
    std::memcpy(out, block.bytes + block.used, nonceBytes);
    OPENSSL_cleanse(block.bytes + block.used, nonceBytes);  // never handed out twice
    block.used += nonceBytes;
}

SessionCipher::StreamOrderError::StreamOrderError(uint64_t expected, uint64_t received)
    : expected_(expected), received_(received),
      text_("reliable frame out of order: expected counter " + std::to_string(expected) + ", received " +
            std::to_string(received)) {}

SessionCipher::CryptoError::CryptoError(Kind kind, std::string detail) : kind_(kind) {
    switch (kind) {
        case Kind::authenticationFailure: text_ = "authenticationFailure"; break;
        case Kind::incorrectParameterSize: text_ = "incorrectParameterSize"; break;
        case Kind::underlyingFailure: text_ = "underlyingFailure"; break;
    }
    if (!detail.empty()) text_ += " (" + detail + ")";
}

// ---------------------------------------------------------------------------
// AES-256-GCM on the library with reusable contexts (the key schedule is set
// once per context; each message only sets a new IV).

struct SessionCipher::Gcm::Context {
    // Stays null if allocation fails in makeContext(); the deleter may still run then, because
    // EVP_CIPHER_CTX_free accepts null.
    EVP_CIPHER_CTX* ctx = nullptr;
};

void SessionCipher::Gcm::ContextDeleter::operator()(Context* context) const {
    if (context == nullptr) return;
    EVP_CIPHER_CTX_free(context->ctx);  // also wipes the key schedule
    delete context;
}

// Keeps its own copy of the key because acquire() may have to set up further contexts at any later
// time.
SessionCipher::Gcm::Gcm(const Key& key, bool encrypting) : key_(key), encrypting_(encrypting) {
    for (auto& slot : idle_) slot.store(nullptr, std::memory_order_relaxed);
    // Made up front, so that a key the library refuses fails here.
    primary_ = makeContext();
}

SessionCipher::Gcm::~Gcm() {
    // Each temporary ContextPtr frees what its slot held. Leased contexts are in no slot, so no
    // seal() or open() may still be running when this object is destroyed.
    for (auto& slot : idle_) ContextPtr(slot.exchange(nullptr, std::memory_order_acq_rel));
    OPENSSL_cleanse(key_.data(), key_.size());
}

SessionCipher::Gcm::ContextPtr SessionCipher::Gcm::makeContext() const {
    // Owned from the start, so a throw from either check below frees it.
    ContextPtr context(new Context);
    context->ctx = EVP_CIPHER_CTX_new();
    if (context->ctx == nullptr) failLibrary("EVP_CIPHER_CTX_new");
    // No IV is given yet; each message sets its own. The library's default GCM IV length is 12
    // bytes, which matches nonceBytes.
    const int ok = encrypting_ ? EVP_EncryptInit_ex(context->ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr)
                               : EVP_DecryptInit_ex(context->ctx, EVP_aes_256_gcm(), nullptr, key_.data(), nullptr);
    if (ok != 1) failLibrary("AES-256-GCM key setup");
    return context;
}

SessionCipher::Gcm::Lease SessionCipher::Gcm::acquire() {
    // The exchange returns the previous value, so only the caller that saw false owns the primary
    // context. Its acquire order pairs with the release store in release(), which makes the last
    // user's changes to the context visible.
    if (!primaryBusy_.exchange(true, std::memory_order_acquire)) return {primary_.get(), true};
    for (auto& slot : idle_) {
        // Swapping in null takes the context out in one step, so two threads cannot get the same
        // one.
        if (Context* context = slot.exchange(nullptr, std::memory_order_acq_rel)) return {context, false};
    }
    // Every context is in use by other threads.
    return {makeContext().release(), false};
}

// Up to four extra contexts are kept for reuse. If six callers overlapped, one returns the
// primary, four fill the slots and the last one's context is freed.
void SessionCipher::Gcm::release(Lease lease) {
    if (lease.primary) {
        primaryBusy_.store(false, std::memory_order_release);
        return;
    }
    ContextPtr context(lease.context);
    for (auto& slot : idle_) {
        // Reset for every slot, because a failed compare-exchange overwrites it with the pointer
        // it found.
        Context* expected = nullptr;
        if (slot.compare_exchange_strong(expected, context.get(), std::memory_order_acq_rel)) {
            // The slot owns the context now; without this the smart pointer would free it while it
            // is on offer to other threads.
            context.release();
            return;
        }
    }
    // Every slot is full: this extra context is freed.
}

void SessionCipher::Gcm::seal(const uint8_t* nonce, ByteView aad, ByteView plaintext, uint8_t* ciphertext,
                              uint8_t* tag) {
    const Borrowed borrowed(*this);
    EVP_CIPHER_CTX* ctx = borrowed.lease.context->ctx;
    int written = 0;
    // With cipher and key null the context keeps its key schedule and starts a new message under
    // this nonce.
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) failLibrary("AES-GCM nonce");
    // A null output pointer marks the input as additional data, which GCM needs before any of the
    // text.
    if (!aad.empty() && EVP_EncryptUpdate(ctx, nullptr, &written, aad.data(), checkedLength(aad.size())) != 1) {
        failLibrary("AES-GCM additional data");
    }
    int total = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx, ciphertext, &written, plaintext.data(), checkedLength(plaintext.size())) != 1) {
            failLibrary("AES-GCM encrypt");
        }
        total = written;
    }
    // GCM has no padding, so this writes no further ciphertext; it completes the tag, which can
    // only be read afterwards. An empty plaintext still gets a tag over the additional data.
    if (EVP_EncryptFinal_ex(ctx, ciphertext + total, &written) != 1) failLibrary("AES-GCM final");
    // The tag through the parameter call itself: the older control call is
    // translated into it on every message.
    OSSL_PARAM tagParams[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, tagBytes),
                               OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_get_params(ctx, tagParams) != 1) failLibrary("AES-GCM tag");
}

// Writes plaintext before the tag has been checked, so the output may be used only if this returns
// normally. `plaintext` may be the same address as `ciphertext`, as openInPlace() relies on.
void SessionCipher::Gcm::open(const uint8_t* nonce, ByteView aad, ByteView ciphertext, const uint8_t* tag,
                              uint8_t* plaintext) {
    const Borrowed borrowed(*this);
    EVP_CIPHER_CTX* ctx = borrowed.lease.context->ctx;
    int written = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1) failLibrary("AES-GCM nonce");
    if (!aad.empty() && EVP_DecryptUpdate(ctx, nullptr, &written, aad.data(), checkedLength(aad.size())) != 1) {
        failLibrary("AES-GCM additional data");
    }
    int total = 0;
    if (!ciphertext.empty()) {
        if (EVP_DecryptUpdate(ctx, plaintext, &written, ciphertext.data(), checkedLength(ciphertext.size())) != 1) {
            failLibrary("AES-GCM decrypt");
        }
        total = written;
    }
    // The parameter type wants a non-const pointer, but setting a parameter only reads the tag.
    OSSL_PARAM tagParams[2] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, const_cast<uint8_t*>(tag), tagBytes),
        OSSL_PARAM_construct_end()};
    // The expected tag must be in place before the final call, which does the comparison.
    if (EVP_CIPHER_CTX_set_params(ctx, tagParams) != 1) failLibrary("AES-GCM tag");
    const int verified = EVP_DecryptFinal_ex(ctx, plaintext + total, &written);
    // The context stays reusable after a failed tag check: the next message sets a new IV.
    if (verified != 1) {
        ERR_clear_error();
        // Removes the unauthenticated plaintext. When decrypting in place this also destroys the
        // ciphertext, so the same buffer cannot be tried again.
        if (!ciphertext.empty()) OPENSSL_cleanse(plaintext, ciphertext.size());
        throw CryptoError(CryptoError::Kind::authenticationFailure, {});
    }
}

// ---------------------------------------------------------------------------

Bytes SessionCipher::hkdfSha256(ByteView inputKeyMaterial, ByteView salt, ByteView info, size_t length) {
    try {
        return PairingCrypto::hkdfSHA256(inputKeyMaterial, salt, info, length);
    } catch (const tavelo::CryptoError& error) {
        // Inside this class the bare name means the nested CryptoError; the one caught is the
        // namespace's own type, which callers of the cipher would otherwise have to handle as
        // well.
        throw CryptoError(CryptoError::Kind::underlyingFailure, error.what());
    }
}

SessionCipher::Key SessionCipher::deriveDirectionKey(ByteView sessionKey, std::string_view label) {
    Bytes derived = hkdfSha256(sessionKey, {}, ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()),
                               keyBytes);
    Key key;
    std::memcpy(key.data(), derived.data(), keyBytes);
    // The key array is returned to the caller; this wipes the intermediate heap copy.
    OPENSSL_cleanse(derived.data(), derived.size());
    return key;
}

// Both direction keys, wiped when the constructor is done with them.
struct SessionCipher::DirectionKeys {
    Key send;
    Key receive;
    // The labels name fixed directions, so the roles pick them crosswise: the initiator sends with
    // i2r, and the responder receives with that same key. If both sides passed the same role,
    // every tag check would fail.
    DirectionKeys(ByteView sessionKey, bool isInitiator) {
        if (sessionKey.empty()) {
            throw CryptoError(CryptoError::Kind::incorrectParameterSize, "empty session key");
        }
        auto i2r = deriveDirectionKey(sessionKey, CryptoLabels::initiatorToResponder);
        auto r2i = deriveDirectionKey(sessionKey, CryptoLabels::responderToInitiator);
        send = isInitiator ? i2r : r2i;
        receive = isInitiator ? r2i : i2r;
        OPENSSL_cleanse(i2r.data(), i2r.size());
        OPENSSL_cleanse(r2i.data(), r2i.size());
    }
    ~DirectionKeys() {
        OPENSSL_cleanse(send.data(), send.size());
        OPENSSL_cleanse(receive.data(), receive.size());
    }
    DirectionKeys(const DirectionKeys&) = delete;
    DirectionKeys& operator=(const DirectionKeys&) = delete;
};

// The temporary key pair lives until the delegated constructor has finished, so both Gcm members
// have copied their keys before its destructor wipes them.
SessionCipher::SessionCipher(ByteView sessionKey, bool isInitiator, uint64_t sealLimit)
    : SessionCipher(DirectionKeys(sessionKey, isInitiator), sealLimit) {}

SessionCipher::SessionCipher(const DirectionKeys& keys, uint64_t sealLimit)
    : send_(keys.send, true), receive_(keys.receive, false), sealLimit_(sealLimit) {}

SessionCipher::~SessionCipher() = default;

// `out` must hold plaintext.size() + 36 bytes. For 5 bytes of plaintext the counter is at 0, the
// nonce at 8, the ciphertext at 20 and the tag at 25, 41 bytes in all.
void SessionCipher::sealWithCounter(uint64_t counter, ByteView plaintext, Stream stream, const Nonce* fixedNonce,
                                    uint8_t* out) {
    putCounter(counter, out);
    uint8_t* nonce = out + counterBytes;
    if (fixedNonce != nullptr) {
        std::memcpy(nonce, fixedNonce->data(), nonceBytes);
    } else {
        takeFreshNonce(nonce);
    }
    // Binds stream and counter to the tag: a reliable payload opened as a datagram, or one with an
    // altered counter, fails authentication.
    uint8_t aad[1 + counterBytes];
    aad[0] = static_cast<uint8_t>(stream);
    std::memcpy(aad + 1, out, counterBytes);
    uint8_t* ciphertext = nonce + nonceBytes;
    send_.seal(nonce, ByteView(aad, sizeof aad), plaintext, ciphertext, ciphertext + plaintext.size());
}

// The limit test uses the count before the increment: with a limit of 3, the calls that see 0, 1
// and 2 go on and the fourth throws. That happens before a counter is taken, so a refused seal
// leaves no gap.
void SessionCipher::sealRaw(ByteView plaintext, Stream stream, const Nonce* fixedNonce, uint8_t* out) {
    // Every seal counts, failed ones too: each may have used a nonce with the key.
    if (sealsTaken_.fetch_add(1, std::memory_order_relaxed) >= sealLimit_) throw KeyUseLimitError(sealLimit_);
    const auto index = static_cast<size_t>(stream);
    if (stream == Stream::datagram) {
        // A failed datagram seal does lose its counter, which is harmless because the receiving
        // window tolerates gaps.
        const uint64_t counter = sendCounters_[index].fetch_add(1, std::memory_order_relaxed);  // wraps at 2^64
        sealWithCounter(counter, plaintext, stream, fixedNonce, out);
        return;
    }
    // The peer accepts only the next reliable counter: one that a failed seal
    // took would leave a gap and end the session.
    std::lock_guard guard(reliableSendLock_);
    // Relaxed order is enough, since the lock already orders reliable seals. It orders the
    // counters and not the later writes: callers on several threads must still send the frames in
    // counter order.
    const uint64_t counter = sendCounters_[index].load(std::memory_order_relaxed);
    sealWithCounter(counter, plaintext, stream, fixedNonce, out);
    // Not reached when sealing throws, so the next reliable seal takes the same counter again.
    sendCounters_[index].store(counter + 1, std::memory_order_relaxed);
}

Bytes SessionCipher::seal(ByteView plaintext, Stream stream) {
    Bytes out(plaintext.size() + overheadBytes);
    sealRaw(plaintext, stream, nullptr, out.data());
    return out;
}

// `plaintext` must not point into `out`, because growing the buffer may move its storage.
void SessionCipher::sealAppending(ByteView plaintext, Stream stream, Bytes& out) {
    const size_t start = out.size();
    out.resize(start + plaintext.size() + overheadBytes);
    try {
        sealRaw(plaintext, stream, nullptr, out.data() + start);
    } catch (...) {
        // Drops the partly written payload, so the frame being built is as long as before the
        // call.
        out.resize(start);
        throw;
    }
}

std::span<uint8_t> SessionCipher::sealInto(ByteView plaintext, Stream stream, std::span<uint8_t> out) {
    const size_t size = plaintext.size() + overheadBytes;
    // Checked before sealRaw(), so a buffer that is too small costs neither a counter nor a key
    // use.
    if (out.size() < size) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "buffer too small for the sealed payload");
    }
    sealRaw(plaintext, stream, nullptr, out.data());
    return out.first(size);
}

// Only the nonce is fixed; the counter and the key-use count advance as in any other seal.
Bytes SessionCipher::sealWithNonceForTesting(ByteView plaintext, Stream stream, const Nonce& nonce) {
    Bytes out(plaintext.size() + overheadBytes);
    sealRaw(plaintext, stream, &nonce, out.data());
    return out;
}

// Callers must pass at least counterBytes bytes, or reading the counter and the subtraction for
// boxSize would run out of range. Both callers require 9.
void SessionCipher::openRaw(const uint8_t* sealed, size_t size, Stream stream, uint8_t* plaintext) {
    const uint64_t counter = readCounter(sealed);
    const uint8_t* box = sealed + counterBytes;
    const size_t boxSize = size - counterBytes;
    if (boxSize < nonceBytes + tagBytes) {
        throw CryptoError(CryptoError::Kind::incorrectParameterSize, "sealed box shorter than nonce and tag");
    }
    uint8_t aad[1 + counterBytes];
    aad[0] = static_cast<uint8_t>(stream);
    std::memcpy(aad + 1, sealed, counterBytes);

    const size_t textSize = boxSize - nonceBytes - tagBytes;
    const ByteView ciphertext(box + nonceBytes, textSize);
    receive_.open(box, ByteView(aad, sizeof aad), ciphertext, box + nonceBytes + textSize, plaintext);
    // Runs only after the tag has been verified, so a forged counter cannot push the window
    // forward and shut out genuine frames. False comes from the datagram stream alone; a wrong
    // reliable counter throws inside.
    if (!acceptCounter(counter, stream)) throw WireError::replayRejected();
}

Bytes SessionCipher::open(ByteView sealed, Stream stream) {
    if (sealed.size() < 1 + counterBytes) throw WireError::invalidValue("session frame too short");
    // Sizes 9 to 35 give an empty buffer instead of a wrapped subtraction; openRaw() then refuses
    // them before writing anything.
    const size_t textSize = sealed.size() >= overheadBytes ? sealed.size() - overheadBytes : 0;
    Bytes plaintext(textSize);
    openRaw(sealed.data(), sealed.size(), stream, plaintext.data());
    return plaintext;
}

std::span<uint8_t> SessionCipher::openInPlace(std::span<uint8_t> sealed, Stream stream) {
    if (sealed.size() < 1 + counterBytes) throw WireError::invalidValue("session frame too short");
    uint8_t* text = sealed.data() + counterBytes + nonceBytes;
    openRaw(sealed.data(), sealed.size(), stream, text);
    // Cannot wrap, since openRaw() has thrown for anything under 36 bytes.
    return std::span<uint8_t>(text, sealed.size() - overheadBytes);
}

bool SessionCipher::acceptCounter(uint64_t counter, Stream stream) {
    const auto index = static_cast<size_t>(stream);
    std::lock_guard guard(lock_);
    ReceiveWindow& w = windows_[index];
    // Decryption runs outside the lock, so threads opening reliable frames in parallel could
    // arrive here out of order and fail. Open them one after the other, in arrival order. A
    // mismatch leaves the expected counter unchanged.
    if (stream == Stream::reliable) {
        // `highest` holds the next counter expected; the first is 0.
        if (counter != w.highest) throw StreamOrderError(w.highest, counter);
        ++w.highest;
        return true;
    }
    const auto bit = [](uint64_t c) { return uint64_t{1} << (c % 64); };
    // The ring has 1024 / 64 + 1 = 17 blocks. Counter 1100 lies in block 17, which maps to word 0,
    // and has bit 1100 % 64 = 12.
    const auto block = [&w](uint64_t c) -> uint64_t& { return w.bitmap[(c / 64) % windowWords]; };
    // The first datagram may carry any counter, as earlier ones may be lost or late; those within
    // the window are still accepted afterwards. The flag is needed because a `highest` of 0 could
    // also mean that counter 0 has arrived.
    if (!w.receivedAny) {
        w.receivedAny = true;
        w.highest = counter;
        w.bitmap.fill(0);
        block(counter) = bit(counter);
        return true;
    }
    if (counter > w.highest) {
        // Blocks between the old highest's and the new one's start empty; past
        // a whole ring's worth every block is cleared once.
        const uint64_t fresh = std::min<uint64_t>(counter / 64 - w.highest / 64, windowWords);
        // Going from 60 to 200 moves from block 0 to block 3 and clears words 1 to 3. Within one
        // block nothing is cleared, so bits already set there survive. Without the clearing, old
        // bits would make new counters look repeated.
        for (uint64_t i = 1; i <= fresh; ++i) w.bitmap[(w.highest / 64 + i) % windowWords] = 0;
        w.highest = counter;
        block(counter) |= bit(counter);
        return true;
    }
    // Here `counter` is at most `highest`, so the difference cannot wrap. With `highest` at 2000,
    // counter 977 is 1023 behind and still checked; 976 is refused as too old.
    if (w.highest - counter >= static_cast<uint64_t>(datagramWindow)) return false;
    uint64_t& word = block(counter);
    // A set bit means this counter was accepted before, which covers a repeat of `highest` itself.
    if (word & bit(counter)) return false;
    word |= bit(counter);
    return true;
}

}  // namespace tavelo
