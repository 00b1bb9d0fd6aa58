// The messages between the running host and a viewer in another terminal.
#include "host/shell/WindowViewerProtocol.h"

#include <gtest/gtest.h>

namespace tavelo::host::window_viewer {
namespace {

// Lets a case join a short header written by hand with a long run of equal bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The framed message with these body bytes.
Bytes frame(const Bytes& body) {
    // Four length bytes, highest first, then the body; the length does not count itself. Framing
    // by hand allows bodies that encode() would not produce.
    ByteWriter w;
    w.putU32(static_cast<uint32_t>(body.size()));
    w.putData(body);
    return w.take();
}

TEST(WindowViewerProtocol, MessagesSurviveTheStreamCutAnywhere) {
    // Includes the smallest and the largest side a terminal may have, since both ends of the range
    // must pass.
    const std::vector<ViewerMessage> fromViewer{TerminalSize{120, 60}, KeyPress{'q'}, KeyPress{key::escape},
                                                TerminalSize{1, maxTerminalSide}, KeyPress{key::backspace}};
    const std::vector<HostMessage> fromHost{Screen{{"Tavelo Host", "", "      PIN  123456", "互联网连接码:  ABCDE-FGHJK"}},
                                            Screen{}, End{EndReason::shownElsewhere}, End{EndReason::windowClosed}};
    Bytes viewerStream, hostStream;
    for (const auto& m : fromViewer) {
        const Bytes b = encode(m);
        viewerStream.insert(viewerStream.end(), b.begin(), b.end());
    }
    for (const auto& m : fromHost) {
        const Bytes b = encode(m);
        hostStream.insert(hostStream.end(), b.begin(), b.end());
    }
    // Pieces of 1 byte split even the length field, 3 and 7 cut at shifting places, and 4096
    // delivers the whole stream at once, so next() must also give several messages after one feed.
    for (const size_t chunk : {size_t{1}, size_t{3}, size_t{7}, size_t{4096}}) {
        SCOPED_TRACE(chunk);
        ViewerDecoder viewer;
        std::vector<ViewerMessage> gotViewer;
        for (size_t at = 0; at < viewerStream.size(); at += chunk) {
            // The last piece may be shorter than the chunk; without the minimum, subspan would
            // reach past the end.
            viewer.feed(ByteView(viewerStream).subspan(at, std::min(chunk, viewerStream.size() - at)));
            while (auto m = viewer.next()) gotViewer.push_back(*m);
        }
        EXPECT_EQ(gotViewer, fromViewer);
        HostDecoder host;
        std::vector<HostMessage> gotHost;
        for (size_t at = 0; at < hostStream.size(); at += chunk) {
            host.feed(ByteView(hostStream).subspan(at, std::min(chunk, hostStream.size() - at)));
            while (auto m = host.next()) gotHost.push_back(*m);
        }
        EXPECT_EQ(gotHost, fromHost);
    }
}

TEST(WindowViewerProtocol, ViewerInputOutOfBoundsIsRefused) {
    struct Case {
        const char* name;
        Bytes stream;
        WireError::Kind kind;
    };
    // A size is type 0x01 with two-byte columns and rows, so 0x03, 0xE9 means 1001 rows. A key is
    // type 0x02 with a four-byte code; 0x00110008 lies past the last Unicode code point, 0x10FFFF.
    // Too few bytes count as truncated, too many as an invalid value. In the second case
    // maxViewerMessage + 1 has to fit in a single byte.
    const std::vector<Case> cases{
        {"empty message", frame({}), WireError::Kind::truncated},
        {"length above the bound", Bytes{0, 0, 0, maxViewerMessage + 1}, WireError::Kind::frameTooLarge},
        {"huge length", Bytes{0xFF, 0xFF, 0xFF, 0xFF}, WireError::Kind::frameTooLarge},
        {"unknown type", frame({0x7F}), WireError::Kind::unknownType},
        {"a host message", frame({0x82, 3}), WireError::Kind::unknownType},
        {"size short", frame({0x01, 0, 80, 0}), WireError::Kind::truncated},
        {"zero columns", frame({0x01, 0, 0, 0, 24}), WireError::Kind::invalidValue},
        {"too many rows", frame({0x01, 0, 80, 0x03, 0xE9}), WireError::Kind::invalidValue},
        {"control character key", frame({0x02, 0, 0, 0, 0x03}), WireError::Kind::invalidValue},
        {"key beyond the named ones", frame({0x02, 0, 0x11, 0, 0x08}), WireError::Kind::invalidValue},
        {"trailing byte", frame({0x02, 0, 0, 0, 'q', 0}), WireError::Kind::invalidValue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ViewerDecoder decoder;
        decoder.feed(c.stream);
        // Caught by hand and not with EXPECT_THROW, because the kind of the error is compared as
        // well.
        try {
            (void)decoder.next();
            ADD_FAILURE() << "accepted";
        } catch (const WireError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        // A failed stream stays failed, whatever follows.
        decoder.feed(encode(ViewerMessage{KeyPress{'q'}}));
        // The bytes fed after the failure form a valid message, yet they must not be read: after a
        // bad frame the decoder cannot know where the next one begins.
        EXPECT_THROW((void)decoder.next(), WireError);
    }
}

TEST(WindowViewerProtocol, HostInputOutOfBoundsIsRefused) {
    struct Case {
        const char* name;
        Bytes stream;
        WireError::Kind kind;
    };
    // A screen is type 0x81, a two-byte line count, then a two-byte length before each line. "Line
    // too long" states 0x1001 = 4097 and really carries 4097 bytes, so only the bound can refuse
    // it. In the UTF-8 case 0xC3 calls for a continuation byte, which 0x28 is not. The first case
    // has no body at all: the length alone is enough to refuse it.
    const std::vector<Case> cases{
        {"length above the bound", Bytes{0, 0x7F, 0xFF, 0xFF}, WireError::Kind::frameTooLarge},
        {"too many lines", frame({0x81, 0x03, 0xE9}), WireError::Kind::invalidValue},
        {"lines missing", frame({0x81, 0, 2, 0, 1, 'a'}), WireError::Kind::truncated},
        {"line too long", frame(concat({{0x81, 0, 1, 0x10, 0x01}, Bytes(4097, 'a')})), WireError::Kind::invalidValue},
        {"line not UTF-8", frame({0x81, 0, 1, 0, 2, 0xC3, 0x28}), WireError::Kind::invalidValue},
        {"unknown end reason", frame({0x82, 9}), WireError::Kind::invalidValue},
        {"end reason zero", frame({0x82, 0}), WireError::Kind::invalidValue},
        {"a viewer message", frame({0x01, 0, 80, 0, 24}), WireError::Kind::unknownType},
        {"trailing byte", frame({0x82, 1, 1}), WireError::Kind::invalidValue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostDecoder decoder;
        decoder.feed(c.stream);
        try {
            (void)decoder.next();
            ADD_FAILURE() << "accepted";
        } catch (const WireError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
    }
    // A message not yet whole is no error.
    HostDecoder partial;
    // The length promises three bytes and one has come, so next() gives nothing and waits for
    // more.
    partial.feed(Bytes{0, 0, 0, 3, 0x82});
    EXPECT_FALSE(partial.next().has_value());
}

TEST(WindowViewerProtocol, ScreensAreCutToTheBoundsAtWholeCharacters) {
    // 4095 bytes of ASCII, then a three-byte character across the 4096-byte bound.
    const std::string longLine = std::string(maxLineBytes - 1, 'a') + "码" + "tail";
    Screen screen;
    screen.lines.assign(maxScreenLines + 5, "x");
    screen.lines[0] = longLine;
    HostDecoder decoder;
    // The cutting happens while encoding, because a decoder refuses a screen beyond the bounds
    // instead of shortening it.
    decoder.feed(encode(HostMessage{screen}));
    const auto got = decoder.next();
    ASSERT_TRUE(got.has_value());
    const auto& lines = std::get<Screen>(*got).lines;
    ASSERT_EQ(lines.size(), maxScreenLines);
    // The character would end at byte 4098, past the bound of 4096, so it is dropped whole and
    // 4095 bytes remain. Cutting at exactly 4096 would leave a broken character, which the decoder
    // refuses as not UTF-8.
    EXPECT_EQ(lines[0], std::string(maxLineBytes - 1, 'a'));
    EXPECT_EQ(lines[1], "x");
}

}  // namespace
}  // namespace tavelo::host::window_viewer
