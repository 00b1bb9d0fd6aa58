// Seal+open throughput of the session cipher against the same AES-256-GCM work
// done directly with OpenSSL's EVP interface (one context per direction, only
// the IV set per message, nonces drawn the way the cipher draws them): the
// ceiling the cipher should come close to.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>
#include <memory>

#include "core/secure/SessionCipher.h"

namespace {

using tavelo::Bytes;
using tavelo::SessionCipher;

// Runs the operation untimed first, so that lazy library set-up, first-touch
// page faults and clock ramp-up fall on neither side of the comparison.
template <class F>
void warmUp(F&& once) {
    for (int i = 0; i < 2000; ++i) once();
}

// The session's own path: sealed into a reused buffer, opened in place, no
// allocation per message.
void SessionCipherSealOpen(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const Bytes key(32, 0x42);
    SessionCipher sender(key, false);
    SessionCipher receiver(key, true);
    const Bytes plaintext(size, 0x5A);
    Bytes buffer(size + SessionCipher::overheadBytes);
    bool authentic = true;
    auto once = [&] {
        auto sealed = sender.sealInto(plaintext, SessionCipher::Stream::datagram, buffer);
        try {
            auto opened = receiver.openInPlace(sealed, SessionCipher::Stream::datagram);
            benchmark::DoNotOptimize(opened.data());
        } catch (...) {
            authentic = false;
        }
    };
    warmUp(once);
    for (auto _ : state) once();
    if (!authentic) state.SkipWithError("seal or open failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(SessionCipherSealOpen)->Name("SessionCipher/SealOpen")->Arg(1200)->Arg(65536);

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

void RawEvpSealOpen(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    unsigned char key[32];
    std::memset(key, 0x42, sizeof key);
    Context seal(EVP_CIPHER_CTX_new());
    Context open(EVP_CIPHER_CTX_new());
    if (EVP_EncryptInit_ex(seal.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) != 1 ||
        EVP_DecryptInit_ex(open.get(), EVP_aes_256_gcm(), nullptr, key, nullptr) != 1) {
        state.SkipWithError("EVP init failed");
        return;
    }
    const Bytes plaintext(size, 0x5A);
    Bytes ciphertext(size), opened(size);
    unsigned char nonce[12] = {}, tag[16], aad[9] = {};
    uint64_t counter = 0;
    bool authentic = true;
    auto once = [&] {
        // A fresh nonce per message, as a session must use.
        SessionCipher::takeFreshNonce(nonce);
        std::memcpy(aad + 1, &counter, 8);
        ++counter;
        int n = 0;
        EVP_EncryptInit_ex(seal.get(), nullptr, nullptr, nullptr, nonce);
        EVP_EncryptUpdate(seal.get(), nullptr, &n, aad, sizeof aad);
        EVP_EncryptUpdate(seal.get(), ciphertext.data(), &n, plaintext.data(), static_cast<int>(size));
        EVP_EncryptFinal_ex(seal.get(), ciphertext.data() + n, &n);
        OSSL_PARAM getTag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, sizeof tag),
                                OSSL_PARAM_construct_end()};
        EVP_CIPHER_CTX_get_params(seal.get(), getTag);

        EVP_DecryptInit_ex(open.get(), nullptr, nullptr, nullptr, nonce);
        EVP_DecryptUpdate(open.get(), nullptr, &n, aad, sizeof aad);
        EVP_DecryptUpdate(open.get(), opened.data(), &n, ciphertext.data(), static_cast<int>(size));
        OSSL_PARAM setTag[2] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, sizeof tag),
                                OSSL_PARAM_construct_end()};
        EVP_CIPHER_CTX_set_params(open.get(), setTag);
        if (EVP_DecryptFinal_ex(open.get(), opened.data() + n, &n) != 1) authentic = false;
        benchmark::DoNotOptimize(opened.data());
    };
    warmUp(once);
    for (auto _ : state) once();
    if (!authentic) state.SkipWithError("EVP seal or open failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(RawEvpSealOpen)->Name("RawEvp/SealOpen")->Arg(1200)->Arg(65536);

// The convenience forms, which allocate the sealed and the opened bytes.
void SessionCipherSealOpenAllocating(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    const Bytes key(32, 0x42);
    SessionCipher sender(key, false);
    SessionCipher receiver(key, true);
    const Bytes plaintext(size, 0x5A);
    auto once = [&] {
        Bytes sealed = sender.seal(plaintext, SessionCipher::Stream::datagram);
        Bytes opened = receiver.open(sealed, SessionCipher::Stream::datagram);
        benchmark::DoNotOptimize(opened.data());
    };
    warmUp(once);
    for (auto _ : state) once();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(SessionCipherSealOpenAllocating)->Name("SessionCipher/SealOpenAllocating")->Arg(1200)->Arg(65536);

}  // namespace
