/*
 * Carries host notices to the deck and the deck's chosen action back, with noticeID linking the
 * two. Unknown enum values fall back to defaults on decoding, so they do not cost the whole
 * record.
 */
#include "core/wire/HostNoticeMessages.h"

#include <algorithm>

namespace tavelo {

namespace {

HostNoticeAction readAction(ByteReader& r) {
    return hostNoticeActionFromRaw(r.getU16()).value_or(HostNoticeAction::none);
}

}  // namespace

// Outside the audio case the ID is the code's own number, which DeckAction::noticeCode can turn
// back into the code.
uint32_t HostNotice::noticeIDFor(HostNoticeCode code) {
    if (code == HostNoticeCode::audioUnavailable) return audioNoticeID;
    return static_cast<uint16_t>(code);
}

HostNotice HostNotice::withdrawal(HostNoticeCode code, uint32_t noticeID) {
    return HostNotice{HostNoticeSeverity::info, code, std::string(), HostNoticeAction::none, noticeID};
}

void HostNotice::encodePayload(ByteWriter& w) const {
    w.putU8(static_cast<uint8_t>(severity));
    w.putU16(static_cast<uint16_t>(code));
    w.putBoundedString16(text);
    w.putU16(static_cast<uint16_t>(action));
    w.putU32(noticeID);
}

HostNotice HostNotice::decode(ByteReader& r) {
    HostNotice notice;
    notice.severity = hostNoticeSeverityFromRaw(r.getU8()).value_or(HostNoticeSeverity::info);
    notice.code = hostNoticeCodeFromRaw(r.getU16()).value_or(HostNoticeCode::generic);
    const uint16_t length = r.getU16();
    // The length counts bytes and is checked before the text is read.
    if (length > maximumTextBytes) throw WireError::invalidValue("host notice text too long");
    notice.text = r.getUtf8(length);
    notice.action = readAction(r);
    notice.noticeID = r.getU32();
    return notice;
}

std::optional<HostNoticeCode> DeckAction::noticeCode() const {
    // The cast below keeps only 16 bits: without this test 0x10001 would become 1 and be looked up
    // as code 1.
    if (noticeID > 0xFFFF) return std::nullopt;
    return hostNoticeCodeFromRaw(static_cast<uint16_t>(noticeID));
}

void DeckAction::encodePayload(ByteWriter& w) const {
    w.putU16(static_cast<uint16_t>(action));
    w.putU32(noticeID);
}

DeckAction DeckAction::decode(ByteReader& r) {
    DeckAction a;
    a.action = readAction(r);
    a.noticeID = r.getU32();
    return a;
}

}  // namespace tavelo
