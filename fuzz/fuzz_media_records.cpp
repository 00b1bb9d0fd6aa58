// Feeds arbitrary payloads to the audio, microphone, app-icon and AI command
// decoders. The first byte is the message type, the rest the payload. Only a
// record or a WireError may come out, and a decoded record must survive being
// encoded and decoded again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/wire/AICommandMessages.h"
#include "core/wire/AppIconMessages.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/MicrophoneMessages.h"

namespace {

template <class M>
void check(tavelo::ByteView payload) {
    using namespace tavelo;
    std::optional<M> first;
    try {
        ByteReader reader(payload);
        first.emplace(M::decode(reader));
    } catch (const WireError&) {
        return;
    }
    ByteReader again(encodedPayload(*first));
    if (!(M::decode(again) == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavelo;
    if (size == 0) return 0;
    const ByteView payload(data + 1, size - 1);
    switch (static_cast<MessageType>(data[0])) {
        case MessageType::audioFormat: check<AudioFormat>(payload); break;
        case MessageType::audioStreamControl: check<AudioStreamControl>(payload); break;
        case MessageType::audioFrame: check<AudioFrame>(payload); break;
        case MessageType::requestAppIcons: check<RequestAppIcons>(payload); break;
        case MessageType::appIcons: check<AppIcons>(payload); break;
        case MessageType::micFormat: check<MicFormat>(payload); break;
        case MessageType::micFrame: check<MicFrame>(payload); break;
        case MessageType::micControl: check<MicControl>(payload); break;
        case MessageType::micStatus: check<MicStatus>(payload); break;
        case MessageType::aiCommandRequest: check<AICommandRequest>(payload); break;
        case MessageType::aiCommandResult: check<AICommandResult>(payload); break;
        case MessageType::aiCommandQuery: check<AICommandQuery>(payload); break;
        default: break;
    }
    return 0;
}
