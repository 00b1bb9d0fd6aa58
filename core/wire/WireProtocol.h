#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/coding/ByteCoding.h"

namespace tavelo {

namespace ProtocolRevision {
inline constexpr uint16_t current = 15;
}

enum class ChannelID : uint8_t { control = 0, input = 1, pointer = 2, video = 3 };

inline constexpr std::array<ChannelID, 4> allChannels{ChannelID::control, ChannelID::input, ChannelID::pointer,
                                                     ChannelID::video};

constexpr std::optional<ChannelID> channelFromRaw(uint8_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<ChannelID>(raw);
}

// Control and input travel only as reliable frames; pointer and video may use a datagram lane.
constexpr bool isReliable(ChannelID channel) {
    return channel == ChannelID::control || channel == ChannelID::input;
}

// The type code of every message record. The top two bits of a code are its channel.
enum class MessageType : uint8_t {
    hello = 0x01,
    helloAck = 0x02,
    pairBegin = 0x03,
    kxEphemeral = 0x04,
    kxConfirm = 0x05,
    pairIdentity = 0x06,
    pairResult = 0x07,
    sessionKeys = 0x08,
    displayGeometry = 0x09,
    cursorMode = 0x0A,
    videoFormat = 0x0B,
    clipboard = 0x0C,
    heartbeat = 0x0D,
    heartbeatAck = 0x0E,
    bitrateHint = 0x0F,
    requestKeyframe = 0x10,
    openInputStream = 0x11,
    openVideoDatagram = 0x12,
    showAirPlayPicker = 0x13,
    videoStreamControl = 0x14,
    textInput = 0x15,
    requestRunningApps = 0x16,
    runningApps = 0x17,
    activateApp = 0x18,
    windowFocusMode = 0x19,
    windowControl = 0x1A,
    sessionBusy = 0x1B,
    takeoverSession = 0x1C,
    displayList = 0x1D,
    selectDisplay = 0x1E,
    videoStreamBegin = 0x1F,
    videoStreamReady = 0x20,
    clipboardCommand = 0x21,
    clipboardResult = 0x22,
    clipboardChunk = 0x23,
    videoFrameAck = 0x24,
    requestVideoRecovery = 0x25,
    cursorShape = 0x26,
    hostNotice = 0x27,
    deckAction = 0x28,
    requestAppIcons = 0x29,
    appIcons = 0x2A,
    audioFormat = 0x2B,
    audioStreamControl = 0x2C,
    micFormat = 0x2D,
    micControl = 0x2E,
    micStatus = 0x2F,
    aiCommandRequest = 0x30,
    aiCommandResult = 0x31,
    aiCommandQuery = 0x32,
    key = 0x40,
    mouseButton = 0x41,
    scrollPhase = 0x42,
    scrollFling = 0x43,
    gesturePhase = 0x44,
    gestureSwipe = 0x45,
    moveDelta = 0x80,
    scrollDelta = 0x81,
    magnifyDelta = 0x82,
    rotateDelta = 0x83,
    pointerPosition = 0x84,
    pointerMotion = 0x85,
    cursorPosition = 0x86,
    audioFrame = 0x87,
    micFrame = 0x88,
    videoSlice = 0xC0,
};

// Every assigned code, in declaration order.
extern const std::array<MessageType, 66> allMessageTypes;

// The codes are not contiguous: this is a lookup, not an offset.
std::optional<MessageType> messageTypeFromRaw(uint8_t raw);

constexpr uint8_t rawValue(MessageType type) { return static_cast<uint8_t>(type); }
constexpr uint8_t rawValue(ChannelID channel) { return static_cast<uint8_t>(channel); }

// The channel a type code belongs to (its top two bits).
constexpr ChannelID channelOf(MessageType type) { return static_cast<ChannelID>(static_cast<uint8_t>(type) >> 6); }

// The input records the host injects (text, keys, buttons, scroll and gesture
// phases, pointer deltas and positions): the session hands these, and only
// these, to the input router.
constexpr bool isHostInputType(MessageType type) {
    switch (type) {
        case MessageType::textInput:
        case MessageType::key:
        case MessageType::mouseButton:
        case MessageType::scrollPhase:
        case MessageType::gesturePhase:
        case MessageType::moveDelta:
        case MessageType::scrollDelta:
        case MessageType::magnifyDelta:
        case MessageType::pointerPosition:
        case MessageType::pointerMotion:
            return true;
        default:
            return false;
    }
}

// The case name ("hello", "videoSlice"), for logs.
std::string_view messageTypeName(MessageType type);
std::string_view channelName(ChannelID channel);

// Every message record: a plain value with equality whose type code and channel
// are constants of the type, that writes its fields in wire order and reads them
// back from a reader positioned at its first payload byte.
template <class M>
concept WireMessage = std::equality_comparable<M> && requires(const M& m, ByteWriter& w, ByteReader& r) {
    { M::messageType } -> std::convertible_to<MessageType>;
    { M::channel } -> std::convertible_to<ChannelID>;
    m.encodePayload(w);
    { M::decode(r) } -> std::same_as<M>;
};

template <WireMessage M>
Bytes encodedPayload(const M& message) {
    ByteWriter writer(64);
    message.encodePayload(writer);
    return std::move(writer).data();
}

// Shorthand for a record's two constants.
#define TAVELO_WIRE_RECORD(TYPE)                                          \
    static constexpr ::tavelo::MessageType messageType = ::tavelo::MessageType::TYPE; \
    static constexpr ::tavelo::ChannelID channel = ::tavelo::channelOf(::tavelo::MessageType::TYPE)

// The four records with an empty payload.
#define TAVELO_EMPTY_RECORD(NAME, TYPE)                          \
    struct NAME {                                                \
        TAVELO_WIRE_RECORD(TYPE);                                \
        void encodePayload(ByteWriter&) const {}                 \
        static NAME decode(ByteReader&) { return {}; }           \
        bool operator==(const NAME&) const = default;            \
    }

TAVELO_EMPTY_RECORD(OpenInputStream, openInputStream);
TAVELO_EMPTY_RECORD(OpenVideoDatagram, openVideoDatagram);
TAVELO_EMPTY_RECORD(RequestRunningApps, requestRunningApps);
TAVELO_EMPTY_RECORD(RequestVideoRecovery, requestVideoRecovery);

}  // namespace tavelo
