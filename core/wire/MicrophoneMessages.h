#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/coding/ByteCoding.h"
#include "core/wire/KeyID.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// Codec of the deck's microphone audio.
enum class MicCodec : uint8_t {
    aacELD = 1,    // MPEG-4 AAC Enhanced Low Delay
    pcmS16LE = 2,  // uncompressed signed 16-bit little-endian samples
};

enum class MicControlAction : uint8_t { start = 1, stop = 2, cancel = 3 };

enum class MicPurpose : uint8_t { meeting = 1, dictation = 2 };

enum class MicHotkeyMode : uint8_t {
    hold = 0,    // the hotkey stays down for the whole dictation
    toggle = 1,  // the hotkey is tapped to start and tapped again to end
};

enum class MicStatusState : uint8_t { unavailable = 0, ready = 1, active = 2, error = 3 };

enum class MicStatusReason : uint16_t {
    ok = 0,
    driverNotInstalled = 1,
    deviceUnavailable = 2,
    typelessNotRunning = 3,
    unsupportedHost = 4,
    generic = 5,
};

// Each yields nothing for a value outside the enumeration.
std::optional<MicCodec> micCodecFromRaw(uint8_t raw);
std::optional<MicControlAction> micControlActionFromRaw(uint8_t raw);
std::optional<MicPurpose> micPurposeFromRaw(uint8_t raw);
std::optional<MicHotkeyMode> micHotkeyModeFromRaw(uint8_t raw);
std::optional<MicStatusState> micStatusStateFromRaw(uint8_t raw);
std::optional<MicStatusReason> micStatusReasonFromRaw(uint16_t raw);

// Options of a MicControl request; unknown bits are kept.
struct MicControlFlags {
    uint8_t rawValue = 0;

    // Make the Mac's default input the virtual microphone for the duration.
    static const MicControlFlags switchDefaultInput;

    constexpr bool contains(MicControlFlags other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr MicControlFlags operator|(MicControlFlags other) const {
        return MicControlFlags{static_cast<uint8_t>(rawValue | other.rawValue)};
    }
    bool operator==(const MicControlFlags&) const = default;
};
inline constexpr MicControlFlags MicControlFlags::switchDefaultInput{0x01};

// What the host has in place for the microphone; unknown bits are kept.
struct MicStatusFlags {
    uint8_t rawValue = 0;

    static const MicStatusFlags virtualMicInstalled;
    static const MicStatusFlags typelessInstalled;
    static const MicStatusFlags typelessRunning;
    // All three of the above.
    static const MicStatusFlags computerDictationReady;

    constexpr bool contains(MicStatusFlags other) const { return (rawValue & other.rawValue) == other.rawValue; }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr MicStatusFlags operator|(MicStatusFlags other) const {
        return MicStatusFlags{static_cast<uint8_t>(rawValue | other.rawValue)};
    }
    bool operator==(const MicStatusFlags&) const = default;
};
inline constexpr MicStatusFlags MicStatusFlags::virtualMicInstalled{0x01};
inline constexpr MicStatusFlags MicStatusFlags::typelessInstalled{0x02};
inline constexpr MicStatusFlags MicStatusFlags::typelessRunning{0x04};
inline constexpr MicStatusFlags MicStatusFlags::computerDictationReady{0x07};

// Deck to host: describes the deck's encoded microphone stream. Every MicFrame
// names the generation of its format; a new generation is a new stream.
struct MicFormat {
    TAVELO_WIRE_RECORD(micFormat);
    static constexpr int64_t maximumCodecConfigBytes = 256;
    static constexpr int64_t maximumSourceNameBytes = 256;
    static constexpr uint32_t minimumSampleRate = 8'000;
    static constexpr uint32_t maximumSampleRate = 192'000;
    static constexpr uint8_t maximumChannels = 8;

    uint32_t generation = 0;
    MicCodec codec = MicCodec::aacELD;
    uint32_t sampleRate = 0;
    uint8_t channels = 0;
    uint16_t samplesPerFrame = 0;  // samples per channel in one MicFrame
    Bytes codecConfig;             // for AAC-ELD the MPEG-4 AudioSpecificConfig
    std::optional<std::string> sourceName;
    std::optional<bool> deckActive;

    // samplesPerFrame / sampleRate in seconds (0 when the rate is 0).
    double frameDuration() const;

    // Leaves the optional tail off when both optional fields are absent.
    void encodePayload(ByteWriter& w) const;
    static MicFormat decode(ByteReader& r);
    bool operator==(const MicFormat&) const = default;
};

// Deck to host: one packet of microphone audio. The payload runs to the end of
// the record, without a length field.
struct MicFrame {
    TAVELO_WIRE_RECORD(micFrame);
    static constexpr int64_t maximumPayloadBytes = 32'768;

    uint32_t generation = 0;
    uint32_t seq = 0;
    uint64_t captureTimeMicros = 0;
    Bytes payload;

    void encodePayload(ByteWriter& w) const;
    static MicFrame decode(ByteReader& r);
    bool operator==(const MicFrame&) const = default;
};

// Deck to host: starts, stops or cancels one use of the microphone, for a meeting
// or for dictation. Decoding is lenient: only a short payload is an error. The
// payload is 14 bytes.
struct MicControl {
    TAVELO_WIRE_RECORD(micControl);
    static constexpr KeyID defaultHotkey = KeyID::optionRight;
    // The keys the host will press as a dictation hotkey, in order of preference.
    static constexpr std::array<KeyID, 8> supportedHotkeys{KeyID::optionRight,  KeyID::optionLeft,  KeyID::commandRight,
                                                           KeyID::commandLeft,  KeyID::controlRight, KeyID::controlLeft,
                                                           KeyID::shiftRight,   KeyID::shiftLeft};

    uint32_t sessionID = 0;  // chosen by the deck; MicStatus replies echo it
    MicControlAction action = MicControlAction::start;
    MicPurpose purpose = MicPurpose::meeting;
    MicControlFlags flags;
    std::optional<KeyID> hotkey;  // sent as 0 when absent
    MicHotkeyMode hotkeyMode = MicHotkeyMode::hold;
    uint32_t lastSeq = 0;  // seq of the last MicFrame sent for this use of the microphone

    // The hotkey to press: present only for dictation with a supported hotkey.
    // It never falls back to defaultHotkey; choosing one is the caller's business.
    std::optional<KeyID> effectiveHotkey() const;

    void encodePayload(ByteWriter& w) const;
    static MicControl decode(ByteReader& r);
    bool operator==(const MicControl&) const = default;
};

// Host to deck: whether the host can take the deck's audio, or the outcome of one
// MicControl request. Out-of-table state and reason values decode leniently.
struct MicStatus {
    TAVELO_WIRE_RECORD(micStatus);
    static constexpr int64_t maximumTextBytes = 4'096;

    uint32_t sessionID = 0;  // the request answered, or 0 for an availability announcement
    MicStatusState state = MicStatusState::unavailable;
    MicStatusReason reason = MicStatusReason::ok;
    MicStatusFlags flags;
    std::string text;  // a human-readable explanation, empty when none

    // Everything for dictation on the Mac is in place and the microphone is usable.
    bool supportsComputerDictation() const;

    void encodePayload(ByteWriter& w) const;
    static MicStatus decode(ByteReader& r);
    bool operator==(const MicStatus&) const = default;
};

}  // namespace tavelo
