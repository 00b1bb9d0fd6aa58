#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/coding/ByteCoding.h"

namespace tavelo::host {

// The messages between a running host and a second launch that shows the
// host's main window in its own terminal (the viewer). The viewer only draws
// and forwards keys: the host builds every screen for the viewer's terminal
// size and carries out every key.
//
// On the stream each message is a big-endian u32 length, then that many bytes:
// a type byte and the message's fields. Lengths above the direction's bound,
// unknown types, fields out of range, text that is not UTF-8 and bytes left
// over after the fields are errors (WireError); the receiver then drops the
// connection.
namespace window_viewer {

// A key as the viewer forwards it: printable ASCII as itself, the named keys
// above the Unicode range.
using Key = uint32_t;
namespace key {
inline constexpr Key up = 0x110001;
inline constexpr Key down = 0x110002;
inline constexpr Key pageUp = 0x110003;
inline constexpr Key pageDown = 0x110004;
inline constexpr Key enter = 0x110005;
inline constexpr Key escape = 0x110006;
inline constexpr Key backspace = 0x110007;
}  // namespace key
bool isValidKey(Key key);

inline constexpr uint16_t maxTerminalSide = 1000;
inline constexpr size_t maxScreenLines = maxTerminalSide;
inline constexpr size_t maxLineBytes = 4096;
// Message bounds (type byte and fields), per direction.
inline constexpr uint32_t maxViewerMessage = 16;
inline constexpr uint32_t maxHostMessage = 2 + maxScreenLines * (2 + maxLineBytes);

// Viewer to host.
// The terminal's size: first on every connection, again after each resize.
struct TerminalSize {
    uint16_t columns = 0;
    uint16_t rows = 0;
    bool operator==(const TerminalSize&) const = default;
};
struct KeyPress {
    Key key = 0;
    bool operator==(const KeyPress&) const = default;
};
using ViewerMessage = std::variant<TerminalSize, KeyPress>;

// Host to viewer.
// The whole screen, top line first, at most as many lines as the terminal has rows.
struct Screen {
    std::vector<std::string> lines;
    bool operator==(const Screen&) const = default;
};
// Why the host ends the connection; the host closes it after this message.
enum class EndReason : uint8_t {
    shownByHost = 1,      // the running host has a terminal of its own and brought its window up there
    shownElsewhere = 2,   // another terminal shows the window already
    windowClosed = 3,     // the panel's close key: the window is hidden again, the host runs on
};
struct End {
    EndReason reason = EndReason::windowClosed;
    bool operator==(const End&) const = default;
};
using HostMessage = std::variant<Screen, End>;

// One length-prefixed message.
Bytes encode(const ViewerMessage& message);
Bytes encode(const HostMessage& message);

// Cuts a byte stream into messages of one direction. After an error the
// decoder stays failed: the connection is to be dropped.
template <class Message>
class StreamDecoder {
public:
    // Appends received bytes.
    void feed(ByteView bytes);
    // The next whole message, or nothing until more bytes come; throws WireError.
    std::optional<Message> next();

private:
    Bytes buffer_;
    size_t start_ = 0;
    bool failed_ = false;
};

using ViewerDecoder = StreamDecoder<ViewerMessage>;
using HostDecoder = StreamDecoder<HostMessage>;

// The fields of one message without its length (type byte first); throws WireError.
ViewerMessage decodeViewerMessage(ByteView body);
HostMessage decodeHostMessage(ByteView body);

}  // namespace window_viewer
}  // namespace tavelo::host
