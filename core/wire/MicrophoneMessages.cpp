/*
 * Writes the microphone records as untagged fields in a fixed order and reads them back, so
 * encodePayload and decode of a record must change together. The FromRaw functions refuse numbers
 * outside an enumeration, and each decoder chooses what a refusal means: MicFormat throws, while
 * MicControl and MicStatus substitute a value. Size limits are applied on decoding, before the
 * bytes concerned are taken from the reader. The encoders apply none, so whoever fills a record
 * has to stay within them.
 */
#include "core/wire/MicrophoneMessages.h"

#include <algorithm>

namespace tavelo {

std::optional<MicCodec> micCodecFromRaw(uint8_t raw) {
    // The cast below checks nothing, so these bounds must match the enumerators exactly; a new
    // codec needs the upper bound raised as well.
    if (raw < 1 || raw > 2) return std::nullopt;
    return static_cast<MicCodec>(raw);
}

std::optional<MicControlAction> micControlActionFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 3) return std::nullopt;
    return static_cast<MicControlAction>(raw);
}

std::optional<MicPurpose> micPurposeFromRaw(uint8_t raw) {
    if (raw < 1 || raw > 2) return std::nullopt;
    return static_cast<MicPurpose>(raw);
}

std::optional<MicHotkeyMode> micHotkeyModeFromRaw(uint8_t raw) {
    // Zero is a real case here, hold, so only the upper bound is tested.
    if (raw > 1) return std::nullopt;
    return static_cast<MicHotkeyMode>(raw);
}

std::optional<MicStatusState> micStatusStateFromRaw(uint8_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<MicStatusState>(raw);
}

std::optional<MicStatusReason> micStatusReasonFromRaw(uint16_t raw) {
    // Tested at the full 16 bits: 256 cut down to a byte would turn into 0, which is ok.
    if (raw > 5) return std::nullopt;
    return static_cast<MicStatusReason>(raw);
}

// MicFormat

double MicFormat::frameDuration() const {
    if (sampleRate == 0) return 0;
    // Both operands become double first, because integer division would give 0 for usual values:
    // 480 samples at 48000 Hz make 0.01 s.
    return static_cast<double>(samplesPerFrame) / static_cast<double>(sampleRate);
}

void MicFormat::encodePayload(ByteWriter& w) const {
    w.putU32(generation);
    w.putU8(static_cast<uint8_t>(codec));
    w.putU32(sampleRate);
    w.putU8(channels);
    w.putU16(samplesPerFrame);
    w.putVarData16(codecConfig);
    if (!sourceName && !deckActive) return;
    // A deckActive flag without a name follows an empty name.
    w.putString16(sourceName.value_or(std::string()));
    if (deckActive) w.putBool(*deckActive);
}

MicFormat MicFormat::decode(ByteReader& r) {
    MicFormat f;
    f.generation = r.getU32();
    auto codec = micCodecFromRaw(r.getU8());
    if (!codec) throw WireError::invalidValue("MicCodec");
    f.codec = *codec;
    f.sampleRate = r.getU32();
    f.channels = r.getU8();
    f.samplesPerFrame = r.getU16();
    // The length is read separately from the bytes so that the limit can be tested between the
    // two.
    const uint16_t configLength = r.getU16();
    if (configLength > maximumCodecConfigBytes) throw WireError::invalidValue("mic codec config too large");
    f.codecConfig = r.getBytes(configLength);

    // Optional tail: a source name, then the deckActive byte.
    if (!r.isAtEnd()) {
        const uint16_t nameLength = r.getU16();
        if (nameLength > maximumSourceNameBytes) throw WireError::invalidValue("mic source name");
        const Bytes name = r.getBytes(nameLength);
        // Malformed text throws here, so a decoded sourceName is valid UTF-8.
        if (!isValidUtf8(name)) throw WireError::invalidValue("mic source name");
        // An empty name reads as absent, because the encoder writes one merely to reach
        // deckActive. A sourceName holding an empty string therefore comes back as nullopt.
        if (!name.empty()) f.sourceName = std::string(name.begin(), name.end());
        // The tail may end after the name; deckActive then stays absent, which is distinct from
        // false.
        if (!r.isAtEnd()) f.deckActive = r.getBool();
    }

    // The values are judged only after a complete read.
    if (f.sampleRate < minimumSampleRate || f.sampleRate > maximumSampleRate || f.channels < 1 ||
        f.channels > maximumChannels || f.samplesPerFrame == 0)
        throw WireError::invalidValue("mic format");
    return f;
}

// MicFrame

void MicFrame::encodePayload(ByteWriter& w) const {
    w.putU32(generation);
    w.putU32(seq);
    w.putU64(captureTimeMicros);
    w.putData(payload);
}

MicFrame MicFrame::decode(ByteReader& r) {
    MicFrame f;
    f.generation = r.getU32();
    f.seq = r.getU32();
    f.captureTimeMicros = r.getU64();
    // Whatever is left after the 16 bytes of fixed fields is the payload, so the limit does not
    // count those fields: 32768 remaining bytes pass, 32769 throw, and 0 gives an empty payload.
    if (r.remaining() > maximumPayloadBytes) throw WireError::invalidValue("mic frame too large");
    f.payload = r.getRemaining();
    return f;
}

// MicControl

std::optional<KeyID> MicControl::effectiveHotkey() const {
    if (purpose != MicPurpose::dictation || !hotkey) return std::nullopt;
    // decode keeps whichever key keyIDFromRaw yields, so this list is applied here, at the time of
    // use, and not while reading.
    if (std::find(supportedHotkeys.begin(), supportedHotkeys.end(), *hotkey) == supportedHotkeys.end())
        return std::nullopt;
    return hotkey;
}

void MicControl::encodePayload(ByteWriter& w) const {
    w.putU32(sessionID);
    w.putU8(static_cast<uint8_t>(action));
    w.putU8(static_cast<uint8_t>(purpose));
    w.putU8(flags.rawValue);
    w.putU16(hotkey ? rawValue(*hotkey) : 0);
    w.putU8(static_cast<uint8_t>(hotkeyMode));
    w.putU32(lastSeq);
}

MicControl MicControl::decode(ByteReader& r) {
    MicControl c;
    c.sessionID = r.getU32();
    // An action the host cannot read cancels rather than starts anything; any
    // purpose but dictation is a meeting, any hotkey mode but toggle is hold.
    c.action = micControlActionFromRaw(r.getU8()).value_or(MicControlAction::cancel);
    c.purpose = r.getU8() == static_cast<uint8_t>(MicPurpose::dictation) ? MicPurpose::dictation : MicPurpose::meeting;
    c.flags = MicControlFlags{r.getU8()};
    // An absent hotkey travels as 0, so a round trip relies on keyIDFromRaw yielding nothing for
    // 0.
    c.hotkey = keyIDFromRaw(r.getU16());
    c.hotkeyMode = r.getU8() == static_cast<uint8_t>(MicHotkeyMode::toggle) ? MicHotkeyMode::toggle : MicHotkeyMode::hold;
    c.lastSeq = r.getU32();
    return c;
}

// MicStatus

bool MicStatus::supportsComputerDictation() const {
    // contains wants all three bits: for flags 0x05, 0x05 & 0x07 is 0x05 and not 0x07, so the
    // result is false whatever the state.
    return flags.contains(MicStatusFlags::computerDictationReady) &&
           (state == MicStatusState::ready || state == MicStatusState::active);
}

void MicStatus::encodePayload(ByteWriter& w) const {
    w.putU32(sessionID);
    w.putU8(static_cast<uint8_t>(state));
    w.putU16(static_cast<uint16_t>(reason));
    w.putU8(flags.rawValue);
    w.putString16(text);
}

MicStatus MicStatus::decode(ByteReader& r) {
    MicStatus s;
    s.sessionID = r.getU32();
    // An unknown state becomes unavailable, which can never satisfy supportsComputerDictation.
    s.state = micStatusStateFromRaw(r.getU8()).value_or(MicStatusState::unavailable);
    // An unknown reason becomes generic and not the field's default, ok, so a newer failure code
    // is not taken for success.
    s.reason = micStatusReasonFromRaw(r.getU16()).value_or(MicStatusReason::generic);
    s.flags = MicStatusFlags{r.getU8()};
    const uint16_t textLength = r.getU16();
    // The limit counts bytes, not characters: exactly 4096 pass.
    if (textLength > maximumTextBytes) throw WireError::invalidValue("mic status text too long");
    s.text = r.getUtf8(textLength);
    return s;
}

}  // namespace tavelo
