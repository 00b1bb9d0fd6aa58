// Seals and opens arbitrary inputs with the wide AES-GCM code and with the
// library's, and stops at the first difference: ciphertext, tag, whether a box
// is accepted, and what it opens to must all agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/secure/AesGcmWide.h"
#include "core/secure/SessionCipher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using tavelo::SessionCipher;
    if (!tavelo::AesGcmWide::available()) return 0;
    // key (32) | nonce (12) | aad length (1) | aad | tag (16) | text
    if (size < 32 + 12 + 1) return 0;
    SessionCipher::Key key;
    std::memcpy(key.data(), data, 32);
    const uint8_t* nonce = data + 32;
    const size_t aadLength = data[44] % 48;
    data += 45;
    size -= 45;
    if (size < aadLength + 16) return 0;
    const tavelo::ByteView aad(data, aadLength);
    const uint8_t* tag = data + aadLength;
    const tavelo::ByteView text(data + aadLength + 16, size - aadLength - 16);

    const tavelo::AesGcmWide wide(key.data());
    SessionCipher::Gcm library(key, true, SessionCipher::Gcm::Engine::library);
    SessionCipher::Gcm libraryOpener(key, false, SessionCipher::Gcm::Engine::library);

    tavelo::Bytes ours(text.size()), theirs(text.size());
    uint8_t ourTag[16], theirTag[16];
    wide.seal(nonce, aad.data(), aad.size(), text.data(), text.size(), ours.data(), ourTag);
    library.seal(nonce, aad, text, theirs.data(), theirTag);
    if (ours != theirs || std::memcmp(ourTag, theirTag, 16) != 0) std::abort();

    // The text as a box with the input's tag: almost always refused by both.
    const bool ourVerdict = wide.open(nonce, aad.data(), aad.size(), text.data(), text.size(), ours.data(), tag);
    bool theirVerdict = true;
    try {
        libraryOpener.open(nonce, aad, text, tag, theirs.data());
    } catch (const SessionCipher::CryptoError&) {
        theirVerdict = false;
    }
    if (ourVerdict != theirVerdict || (ourVerdict && ours != theirs)) std::abort();
    // The box both sealed opens back to the text.
    wide.seal(nonce, aad.data(), aad.size(), text.data(), text.size(), ours.data(), ourTag);
    tavelo::Bytes back(text.size());
    if (!wide.open(nonce, aad.data(), aad.size(), ours.data(), ours.size(), back.data(), ourTag)) std::abort();
    if (back != tavelo::Bytes(text.begin(), text.end())) std::abort();
    return 0;
}
