/*
 * Turns viewer and host messages into length-prefixed frames and back. encode() writes a type byte
 * and the fields, and framed() puts the length in front. On the receiving side StreamDecoder
 * gathers bytes in feed(), and next() cuts out one frame and passes its body to the decoder for
 * that direction. The decoders check ranges and leftover bytes, and a WireError there leaves the
 * stream decoder failed for good.
 */
#include "host/shell/WindowViewerProtocol.h"

#include <algorithm>

namespace tavelo::host::window_viewer {

namespace {

// Merges several lambdas into one visitor with one overload set. A variant alternative that no
// lambda accepts then fails to compile instead of being skipped.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

constexpr uint8_t terminalSizeType = 0x01;
constexpr uint8_t keyPressType = 0x02;
constexpr uint8_t screenType = 0x81;
constexpr uint8_t endType = 0x82;

// The length counts the type byte and fields but not its own four bytes: a KeyPress body is 1 + 4
// = 5 bytes, so its frame is 9.
Bytes framed(ByteWriter body) {
    Bytes fields = body.take();
    ByteWriter out(4 + fields.size());
    out.putU32(static_cast<uint32_t>(fields.size()));
    out.putData(fields);
    return out.take();
}

void expectEnd(const ByteReader& reader) {
    if (!reader.isAtEnd()) throw WireError::invalidValue("trailing bytes");
}

uint16_t terminalSide(ByteReader& reader) {
    const uint16_t side = reader.getU16();
    if (side == 0 || side > maxTerminalSide) throw WireError::invalidValue("terminal size");
    return side;
}

// The general template has no body, so a message type without its own specialization does not
// build.
template <class Message>
uint32_t limitOf();
template <>
uint32_t limitOf<ViewerMessage>() {
    return maxViewerMessage;
}
template <>
uint32_t limitOf<HostMessage>() {
    return maxHostMessage;
}

template <class Message>
Message decodeBody(ByteView body);
template <>
ViewerMessage decodeBody<ViewerMessage>(ByteView body) {
    return decodeViewerMessage(body);
}
template <>
HostMessage decodeBody<HostMessage>(ByteView body) {
    return decodeHostMessage(body);
}

}  // namespace

// The named keys are tested as one range, so up must stay the lowest and backspace the highest. A
// raw 0x1B is refused; Escape travels as key::escape.
bool isValidKey(Key key) { return (key >= 0x20 && key <= 0x7E) || (key >= key::up && key <= key::backspace); }

// Sizes and keys are written unchecked. Callers give sides from 1 to maxTerminalSide and a valid
// key, since decodeViewerMessage() refuses others.
Bytes encode(const ViewerMessage& message) {
    ByteWriter body;
    std::visit(Overloaded{
                   [&](const TerminalSize& size) {
                       body.putU8(terminalSizeType);
                       body.putU16(size.columns);
                       body.putU16(size.rows);
                   },
                   [&](const KeyPress& press) {
                       body.putU8(keyPressType);
                       body.putU32(press.key);
                   },
               },
               message);
    return framed(std::move(body));
}

Bytes encode(const HostMessage& message) {
    ByteWriter body;
    std::visit(Overloaded{
                   [&](const Screen& screen) {
                       body.putU8(screenType);
                       // Lines past the bound are dropped from the bottom, because
                       // decodeHostMessage() refuses a larger count.
                       const size_t count = std::min(screen.lines.size(), maxScreenLines);
                       body.putU16(static_cast<uint16_t>(count));
                       for (size_t i = 0; i < count; ++i) {
                           std::string_view line = screen.lines[i];
                           // Cut at the last whole character within the bound.
                           if (line.size() > maxLineBytes) {
                               // line[cut] is the first byte left out; while it is a UTF-8
                               // continuation byte, the cut would split a character. With a
                               // three-byte character at 4095 to 4097, cut goes from 4096 to 4095
                               // and the whole character is dropped.
                               size_t cut = maxLineBytes;
                               while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
                               line = line.substr(0, cut);
                           }
                           body.putString16(line);
                       }
                   },
                   [&](const End& end) {
                       body.putU8(endType);
                       body.putU8(static_cast<uint8_t>(end.reason));
                   },
               },
               message);
    return framed(std::move(body));
}

ViewerMessage decodeViewerMessage(ByteView body) {
    ByteReader reader(body);
    const uint8_t type = reader.getU8();
    ViewerMessage message;
    if (type == terminalSizeType) {
        TerminalSize size;
        size.columns = terminalSide(reader);
        size.rows = terminalSide(reader);
        message = size;
    } else if (type == keyPressType) {
        const Key key = reader.getU32();
        if (!isValidKey(key)) throw WireError::invalidValue("key");
        message = KeyPress{key};
    } else {
        throw WireError::unknownType(type);
    }
    expectEnd(reader);
    return message;
}

HostMessage decodeHostMessage(ByteView body) {
    ByteReader reader(body);
    const uint8_t type = reader.getU8();
    HostMessage message;
    if (type == screenType) {
        Screen screen;
        const uint16_t count = reader.getU16();
        if (count > maxScreenLines) throw WireError::invalidValue("line count");
        screen.lines.reserve(count);
        for (uint16_t i = 0; i < count; ++i) {
            const uint16_t length = reader.getU16();
            if (length > maxLineBytes) throw WireError::invalidValue("line length");
            screen.lines.push_back(reader.getUtf8(length));
        }
        message = std::move(screen);
    } else if (type == endType) {
        const uint8_t reason = reader.getU8();
        // The range is checked before the cast, so no unnamed EndReason gets out. A reason added
        // after windowClosed must also move this upper limit.
        if (reason < static_cast<uint8_t>(EndReason::shownByHost) || reason > static_cast<uint8_t>(EndReason::windowClosed))
            throw WireError::invalidValue("end reason");
        message = End{static_cast<EndReason>(reason)};
    } else {
        throw WireError::unknownType(type);
    }
    expectEnd(reader);
    return message;
}

// next() only advances start_, so the shift happens at most once per feed. If 20 bytes hold two
// frames of 9, start_ reaches 18 and the next feed keeps the last 2. A failed decoder ignores new
// bytes.
template <class Message>
void StreamDecoder<Message>::feed(ByteView bytes) {
    if (failed_) return;
    // Consumed bytes go before the buffer grows.
    if (start_ > 0) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// Call it repeatedly after each feed until it returns nothing, as one feed may complete several
// messages.
template <class Message>
std::optional<Message> StreamDecoder<Message>::next() {
    if (failed_) throw WireError::invalidValue("stream failed");
    const size_t available = buffer_.size() - start_;
    if (available < 4) return std::nullopt;
    const uint8_t* p = buffer_.data() + start_;
    const uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
    if (length == 0) {
        failed_ = true;
        throw WireError::truncated();
    }
    // Checked before the body has arrived, so an oversized length fails at once instead of making
    // the buffer grow towards it.
    if (length > limitOf<Message>()) {
        failed_ = true;
        throw WireError::frameTooLarge(length, limitOf<Message>());
    }
    // At least 4 bytes are available here, so the subtraction cannot wrap. start_ stays put, and
    // the length is read again on the next call.
    if (available - 4 < length) return std::nullopt;
    // This view points into buffer_ and holds until the next feed; the decoded message keeps its
    // own copies of the text.
    const ByteView body(p + 4, length);
    start_ += 4 + length;
    try {
        return decodeBody<Message>(body);
    } catch (const WireError&) {
        failed_ = true;
        throw;
    }
}

// The member functions are defined in this source file, so other files can link against just these
// two instantiations.
template class StreamDecoder<ViewerMessage>;
template class StreamDecoder<HostMessage>;

}  // namespace tavelo::host::window_viewer
