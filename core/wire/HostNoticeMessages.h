#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

enum class HostNoticeSeverity : uint8_t { info = 0, warning = 1, error = 2 };

enum class HostNoticeCode : uint16_t {
    // Never sent; stands for any unknown code on receipt.
    generic = 0,
    screenRecordingPermissionMissing = 1,
    accessibilityPermissionMissing = 2,
    inputBlockedByElevatedWindow = 3,
    movedToConsole = 4,
    capturingRdpSession = 5,
    encoderRestarted = 6,
    captureBackendDegraded = 7,
    audioUnavailable = 8,
};

// The button a notice offers.
enum class HostNoticeAction : uint16_t { none = 0, moveToConsole = 1, openHostSettings = 2 };

constexpr std::optional<HostNoticeSeverity> hostNoticeSeverityFromRaw(uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<HostNoticeSeverity>(raw);
}

constexpr std::optional<HostNoticeCode> hostNoticeCodeFromRaw(uint16_t raw) {
    if (raw > 8) return std::nullopt;
    return static_cast<HostNoticeCode>(raw);
}

constexpr std::optional<HostNoticeAction> hostNoticeActionFromRaw(uint16_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<HostNoticeAction>(raw);
}

// A short status message for the deck. A notice with an empty text withdraws
// the live notice with the same noticeID.
struct HostNotice {
    TAVELO_WIRE_RECORD(hostNotice);
    static constexpr size_t maximumTextBytes = 4096;
    // The audio notice's identifier: the ASCII bytes "audi".
    static constexpr uint32_t audioNoticeID = 0x61756469;

    // Values outside the tables decode as info, generic and none.
    HostNoticeSeverity severity = HostNoticeSeverity::info;
    HostNoticeCode code = HostNoticeCode::generic;
    // UTF-8, at most maximumTextBytes; senders keep to that, the encoder does not check.
    std::string text;
    HostNoticeAction action = HostNoticeAction::none;
    // Identifies the notice on the deck; echoed by DeckAction.
    uint32_t noticeID = 0;

    // The identifier the host gives a notice of this code: the code's raw value,
    // so there is one live notice per code, except the audio notice's fixed one.
    static uint32_t noticeIDFor(HostNoticeCode code);
    // The notice that removes the live notice with this code and identifier.
    static HostNotice withdrawal(HostNoticeCode code, uint32_t noticeID);
    bool isWithdrawal() const { return text.empty(); }

    void encodePayload(ByteWriter& w) const;
    static HostNotice decode(ByteReader& r);
    bool operator==(const HostNotice&) const = default;
};

// The deck's answer when the user pressed a notice's button.
struct DeckAction {
    TAVELO_WIRE_RECORD(deckAction);
    HostNoticeAction action = HostNoticeAction::none;
    uint32_t noticeID = 0;

    // The code whose notice carried this identifier: none for identifiers of
    // 65,536 or more or outside the code table.
    std::optional<HostNoticeCode> noticeCode() const;

    void encodePayload(ByteWriter& w) const;
    static DeckAction decode(ByteReader& r);
    bool operator==(const DeckAction&) const = default;
};

}  // namespace tavelo
