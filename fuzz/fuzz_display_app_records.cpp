// Feeds arbitrary payloads to the video, display, app and notice record
// decoders, chosen by the first byte as a message type. Only WireError may
// come out, and whatever decodes must encode to a form that decodes to the
// same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/wire/AppMessages.h"
#include "core/wire/HostNoticeMessages.h"
#include "core/wire/VideoDatagram.h"
#include "core/wire/VideoMessages.h"

namespace {

using namespace tavelo;

template <class M>
void check(ByteView payload) {
    M first;
    try {
        ByteReader r(payload);
        first = M::decode(r);
    } catch (const WireError&) {
        return;
    }
    const Bytes encoded = encodedPayload(first);
    ByteReader again(encoded);
    M second;
    try {
        second = M::decode(again);
    } catch (const WireError&) {
        std::abort();  // an encoded record must decode
    }
    // Compared as bytes: floats may be NaN.
    if (encodedPayload(second) != encoded) std::abort();
}

// A slice keeps every byte it was given.
void checkSlice(ByteView payload) {
    try {
        ByteReader r(payload);
        const VideoDatagram slice = VideoDatagram::decode(r);
        const Bytes encoded = encodedPayload(slice);
        if (!std::equal(encoded.begin(), encoded.end(), payload.begin(), payload.end())) std::abort();
    } catch (const WireError&) {
    }
}

using Checker = void (*)(ByteView);

struct Entry {
    MessageType type;
    Checker check;
};

constexpr Entry entries[] = {
    {MessageType::videoSlice, checkSlice},
    {MessageType::displayGeometry, check<DisplayGeometry>},
    {MessageType::cursorMode, check<CursorModeMessage>},
    {MessageType::videoFormat, check<VideoFormat>},
    {MessageType::showAirPlayPicker, check<ShowAirPlayPicker>},
    {MessageType::videoStreamControl, check<VideoStreamControl>},
    {MessageType::displayList, check<DisplayList>},
    {MessageType::selectDisplay, check<SelectDisplay>},
    {MessageType::videoStreamBegin, check<VideoStreamBegin>},
    {MessageType::videoStreamReady, check<VideoStreamReady>},
    {MessageType::videoFrameAck, check<VideoFrameAck>},
    {MessageType::runningApps, check<RunningApps>},
    {MessageType::activateApp, check<ActivateApp>},
    {MessageType::windowFocusMode, check<WindowFocusMode>},
    {MessageType::windowControl, check<WindowControl>},
    {MessageType::hostNotice, check<HostNotice>},
    {MessageType::deckAction, check<DeckAction>},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const ByteView payload(data + 1, size - 1);
    constexpr size_t count = sizeof(entries) / sizeof(entries[0]);
    // The first byte is the message type; other values pick a decoder by position.
    const Entry* chosen = &entries[data[0] % count];
    for (const auto& e : entries)
        if (rawValue(e.type) == data[0]) chosen = &e;
    chosen->check(payload);
    return 0;
}
