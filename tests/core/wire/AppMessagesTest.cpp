/*
 * Checks the wire form of the running-app list, the request to activate an app, the window focus
 * mode and the window action. Hand-written bytes fix each layout in both directions, and damaged
 * payloads show which faults are refused and which are tolerated. The app list gets the most
 * attention, because its icon hashes are not part of the entries but form an optional tail after
 * the last one. Seeded random records then go through encodedPayload() and decodeAll() and must
 * come back equal. The only thing the tests share is the constant appEntry, which they copy before
 * changing.
 */
#include "core/wire/AppMessages.h"

#include <gtest/gtest.h>

#include <random>

#include "core/wire/IconHash.h"
#include "support/RecordChecks.h"

namespace tavelo {
namespace {

using test::concat;
using test::decodeAll;
using test::decodeErrorIfAny;

// {pid 7, "A", "", active, no icon}
const Bytes appEntry = {0x00, 0x00, 0x00, 0x07, 0x00, 0x01, 0x41, 0x00, 0x00, 0x01, 0x00, 0x00};

TEST(RunningApps, Empty) {
    EXPECT_EQ(encodedPayload(RunningApps{}), (Bytes{0x00, 0x00}));
    EXPECT_EQ(decodeAll<RunningApps>({0x00, 0x00}), RunningApps{});
    // With no apps there is no hash to expect, so the five bytes after the count are extra and
    // ignored.
    EXPECT_EQ(decodeAll<RunningApps>({0x00, 0x00, 0xDE, 0xAD, 0xBE, 0xEF, 0x01}), RunningApps{});
}

TEST(RunningApps, GoldenWithAndWithoutHashTail) {
    RunningAppInfo app{7, "A", "", true, std::nullopt, 0};
    // The two-byte count and the 12-byte entry make 14 bytes. A hash of 0 stands for "none", so no
    // tail is written.
    const Bytes plain = concat({{0x00, 0x01}, appEntry});
    ASSERT_EQ(plain.size(), 14u);
    EXPECT_EQ(encodedPayload(RunningApps{{app}}), plain);
    EXPECT_EQ(decodeAll<RunningApps>(plain), RunningApps{{app}});

    // A single non-zero hash adds the tail: four bytes per app after the last entry, leaving the
    // entries themselves unchanged.
    app.iconHash = 0xE40C292C;
    const Bytes hashed = concat({plain, {0xE4, 0x0C, 0x29, 0x2C}});
    EXPECT_EQ(encodedPayload(RunningApps{{app}}), hashed);
    EXPECT_EQ(decodeAll<RunningApps>(hashed), RunningApps{{app}});
}

TEST(RunningApps, TailCarriesZerosWhenAnyHashIsSet) {
    const RunningAppInfo first{7, "A", "", true, std::nullopt, 0};
    const RunningAppInfo second{7, "A", "", true, std::nullopt, 5};
    // The tail has no index, so a hash belongs to an app by position alone. The first app's zero
    // has to be written, or the 5 would be read as its hash.
    const Bytes expected = concat({{0x00, 0x02}, appEntry, appEntry, {0, 0, 0, 0}, {0, 0, 0, 5}});
    EXPECT_EQ(encodedPayload(RunningApps{{first, second}}), expected);
    EXPECT_EQ(decodeAll<RunningApps>(expected), (RunningApps{{first, second}}));
}

TEST(RunningApps, PartialHashTailIsIgnored) {
    // Two apps need eight tail bytes and only four are there. The 9 would fit the first app, yet
    // it is not used: the tail counts only when it is complete.
    auto apps = decodeAll<RunningApps>(concat({{0x00, 0x02}, appEntry, appEntry, {0, 0, 0, 9}}));
    ASSERT_EQ(apps.apps.size(), 2u);
    EXPECT_EQ(apps.apps[0].iconHash, 0u);
    EXPECT_EQ(apps.apps[1].iconHash, 0u);
    // A whole tail followed by extra bytes is read and the extra ignored.
    apps = decodeAll<RunningApps>(concat({{0x00, 0x01}, appEntry, {0, 0, 0, 9, 0xFF}}));
    EXPECT_EQ(apps.apps[0].iconHash, 9u);
}

TEST(RunningApps, IconsInline) {
    const Bytes png = {0x89, 'P', 'N', 'G'};
    const RunningAppInfo app{1, "Finder", "com.apple.finder", false, png, 0};
    // The icon lies inside its entry behind a 16-bit length, here 0x0004, and the zero hash means
    // that no tail follows it.
    const Bytes expected = concat({{0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x06},
                                   Bytes{'F', 'i', 'n', 'd', 'e', 'r'},
                                   {0x00, 0x10},
                                   Bytes{'c', 'o', 'm', '.', 'a', 'p', 'p', 'l', 'e', '.', 'f', 'i', 'n', 'd', 'e', 'r'},
                                   {0x00, 0x00, 0x04},
                                   png});
    EXPECT_EQ(encodedPayload(RunningApps{{app}}), expected);
    EXPECT_EQ(decodeAll<RunningApps>(expected), RunningApps{{app}});
}

TEST(RunningApps, EmptyIconReadsBackAsAbsent) {
    // An empty icon and no icon both go out as length 0, so the decoder cannot tell them apart.
    // This is one value that does not come back equal to what was sent.
    const RunningAppInfo withEmpty{7, "A", "", true, Bytes{}, 0};
    auto back = decodeAll<RunningApps>(encodedPayload(RunningApps{{withEmpty}}));
    EXPECT_FALSE(back.apps.at(0).iconPNG.has_value());
}

TEST(RunningApps, IconSizeLimit) {
    // 65,535 bytes fit the length field; one more cannot be sent and goes as no icon.
    RunningAppInfo app{3, "Big", "b", false, Bytes(65'535, 0x42), 0};
    auto back = decodeAll<RunningApps>(encodedPayload(RunningApps{{app}}));
    EXPECT_EQ(back.apps.at(0).iconPNG, app.iconPNG);
    // 65,536 needs a 17th bit. Cut to 16 bits the length would be 0 with the icon bytes still
    // behind it, and the rest of the record would be misread.
    app.iconPNG = Bytes(65'536, 0x42);
    back = decodeAll<RunningApps>(encodedPayload(RunningApps{{app}}));
    EXPECT_FALSE(back.apps.at(0).iconPNG.has_value());
    // Only the icon is given up; the entry itself is still sent.
    EXPECT_EQ(back.apps.at(0).name, "Big");
}

TEST(RunningApps, CountIsCutAt65535) {
    RunningApps list;
    list.apps.assign(65'536, RunningAppInfo{7, "A", "", true, std::nullopt, 0});
    // The choice whether to write a tail must look only at the apps that are sent. Judged by the
    // whole list, this hash would add 65,535 × 4 = 262,140 zero bytes.
    list.apps.back().iconHash = 1;  // beyond the cut: no tail is written
    Bytes bytes = encodedPayload(list);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes.size(), 2u + 65'535u * appEntry.size());
    EXPECT_EQ(decodeAll<RunningApps>(bytes).apps.size(), 65'535u);
}

TEST(RunningApps, Failures) {
    Bytes badName = appEntry;
    // Index 6 is the single letter of the name, after the 4-byte pid and the 2-byte name length.
    // The byte 0xFF does not occur in UTF-8.
    badName[6] = 0xFF;
    struct Case {
        const char* name;
        Bytes payload;
        WireError expected;
    };
    // Taking two bytes off the end of appEntry removes its icon length. The case after that puts
    // back a length of 3 with one byte behind it. The huge count must fail as soon as the bytes
    // run out, whatever number was announced.
    const Case cases[] = {
        {"no count", {0x00}, WireError::truncated()},
        {"count 2 with one entry", concat({{0x00, 0x02}, appEntry}), WireError::truncated()},
        {"entry without its icon length", concat({{0x00, 0x01}, Bytes(appEntry.begin(), appEntry.end() - 2)}),
         WireError::truncated()},
        {"icon longer than the record", concat({{0x00, 0x01}, Bytes(appEntry.begin(), appEntry.end() - 2), {0x00, 0x03, 1}}),
         WireError::truncated()},
        {"huge count, few bytes", {0xFF, 0xFF, 0x00}, WireError::truncated()},
        {"name not UTF-8", concat({{0x00, 0x01}, badName}), WireError::invalidValue("utf8")},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeErrorIfAny<RunningApps>(c.payload), c.expected) << c.name;
}

TEST(ActivateApp, GoldenAndFailures) {
    const Bytes golden = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x78};
    EXPECT_EQ(encodedPayload(ActivateApp{0, "x"}), golden);
    EXPECT_EQ(decodeAll<ActivateApp>(golden), (ActivateApp{0, "x"}));
    // The three payloads break off inside the length, break off before the text, and carry a lone
    // continuation byte as text.
    EXPECT_EQ(decodeErrorIfAny<ActivateApp>({0, 0, 0, 0, 0x00}), WireError::truncated());
    EXPECT_EQ(decodeErrorIfAny<ActivateApp>({0, 0, 0, 0, 0x00, 0x01}), WireError::truncated());
    EXPECT_EQ(decodeErrorIfAny<ActivateApp>({0, 0, 0, 0, 0x00, 0x01, 0x80}), WireError::invalidValue("utf8"));
}

TEST(WindowFocusMode, OrientationIsLenient) {
    const WindowFocusMode landscape{true, 1024, 768, WindowFocusClientOrientation::landscape};
    EXPECT_EQ(encodedPayload(landscape), (Bytes{0x01, 0x04, 0x00, 0x03, 0x00, 0x02}));
    struct Case {
        Bytes bytes;
        WindowFocusClientOrientation expected;
    };
    // Five bytes are a complete record, with the orientation simply unspecified, and unknown
    // orientation values are treated in the same way. The other fields must be read correctly in
    // each case.
    const Case cases[] = {
        {{0x01, 0x04, 0x00, 0x03, 0x00, 0x02}, WindowFocusClientOrientation::landscape},
        {{0x01, 0x04, 0x00, 0x03, 0x00, 0x01}, WindowFocusClientOrientation::portrait},
        {{0x01, 0x04, 0x00, 0x03, 0x00, 0x00}, WindowFocusClientOrientation::unspecified},
        {{0x01, 0x04, 0x00, 0x03, 0x00}, WindowFocusClientOrientation::unspecified},
        {{0x01, 0x04, 0x00, 0x03, 0x00, 0x09}, WindowFocusClientOrientation::unspecified},
        {{0x01, 0x04, 0x00, 0x03, 0x00, 0xFF}, WindowFocusClientOrientation::unspecified},
    };
    for (const auto& c : cases) {
        auto m = decodeAll<WindowFocusMode>(c.bytes);
        EXPECT_EQ(m, (WindowFocusMode{true, 1024, 768, c.expected})) << c.bytes.size() << " " << int(c.bytes.back());
    }
    // Any non-zero flag reads as true, not just 1.
    EXPECT_TRUE(decodeAll<WindowFocusMode>({0x05, 0, 1, 0, 1}).enabled);
    // Only the orientation may be missing; here the height has lost its second byte.
    EXPECT_EQ(decodeErrorIfAny<WindowFocusMode>({0x01, 0x04, 0x00, 0x03}), WireError::truncated());
}

TEST(WindowControl, Actions) {
    EXPECT_EQ(decodeAll<WindowControl>({0x02}).action, WindowControlAction::maximize);
    EXPECT_EQ(decodeAll<WindowControl>({0x01}).action, WindowControlAction::minimize);
    EXPECT_EQ(decodeAll<WindowControl>({0x00}).action, WindowControlAction::close);
    EXPECT_EQ(encodedPayload(WindowControl{WindowControlAction::minimize}), Bytes{0x01});
    // An unknown action is refused rather than replaced by a default, unlike an unknown
    // orientation.
    EXPECT_EQ(decodeErrorIfAny<WindowControl>({0x03}), WireError::invalidValue("WindowControlAction"));
    EXPECT_EQ(decodeErrorIfAny<WindowControl>({}), WireError::truncated());
}

// These are compile-time checks: a wrong type or channel stops the build, and the test does
// nothing when it runs.
TEST(AppRecords, TypesAndChannels) {
    static_assert(RunningApps::messageType == MessageType::runningApps);
    static_assert(ActivateApp::messageType == MessageType::activateApp);
    static_assert(WindowFocusMode::messageType == MessageType::windowFocusMode);
    static_assert(WindowControl::messageType == MessageType::windowControl);
    static_assert(RunningApps::channel == ChannelID::control && WindowControl::channel == ChannelID::control);
}

TEST(AppRecords, GeneratedRoundTrips) {
    std::mt19937_64 rng(0xA995);
    // The limit counts pieces, not bytes: text(20) can reach 80 bytes, since the longest piece
    // takes four. The pieces are complete UTF-8 sequences, so any mix of them can be decoded.
    auto text = [&](size_t max) {
        static const char* pieces[] = {"a", "Q", ".", "\xC3\xA9", "\xE5\xBE\xAE", "\xF0\x9F\x93\x81"};
        std::string s;
        for (size_t n = rng() % (max + 1); n > 0; --n) s += pieces[rng() % 6];
        return s;
    };
    for (int i = 0; i < 300; ++i) {
        RunningApps list;
        // Chosen once per list, so that a list carries either icons or hashes. With hashes, about
        // one app in four keeps 0, which tests the zero places in the tail.
        const bool hashes = rng() % 2;
        for (size_t n = rng() % 25; n > 0; --n) {
            // The braces fix the order of the random draws from left to right, so the seed gives
            // the same records on each run.
            RunningAppInfo app{static_cast<uint32_t>(rng()), text(10), text(20), rng() % 2 == 0, std::nullopt, 0};
            if (!hashes && rng() % 3) {
                // The size starts at 1 because an empty icon would read back as absent and fail
                // the comparison.
                app.iconPNG = Bytes(1 + rng() % 64);
                for (auto& b : *app.iconPNG) b = static_cast<uint8_t>(rng());
            }
            if (hashes && rng() % 4) app.iconHash = AppIconHash::of(Bytes{static_cast<uint8_t>(rng())});
            list.apps.push_back(std::move(app));
        }
        ASSERT_EQ(decodeAll<RunningApps>(encodedPayload(list)), list) << i;

        const ActivateApp activate{static_cast<uint32_t>(rng()), text(30)};
        ASSERT_EQ(decodeAll<ActivateApp>(encodedPayload(activate)), activate) << i;
        // The remainder stays within 0 to 2, the orientations that survive decoding; anything
        // higher would come back as unspecified and not compare equal.
        const WindowFocusMode focus{rng() % 2 == 0, static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()),
                                    static_cast<WindowFocusClientOrientation>(rng() % 3)};
        ASSERT_EQ(decodeAll<WindowFocusMode>(encodedPayload(focus)), focus) << i;
        const WindowControl control{static_cast<WindowControlAction>(rng() % 3)};
        ASSERT_EQ(decodeAll<WindowControl>(encodedPayload(control)), control) << i;
    }
}

TEST(AppRecords, EveryEnumeratedByte) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would not end.
    for (int byte = 0; byte <= 0xFF; ++byte) {
        const auto b = static_cast<uint8_t>(byte);
        if (byte <= 2) {
            EXPECT_EQ(decodeAll<WindowControl>({b}).action, static_cast<WindowControlAction>(byte));
        } else {
            EXPECT_EQ(decodeErrorIfAny<WindowControl>({b}), WireError::invalidValue("WindowControlAction")) << byte;
        }
        // The orientation only informs: anything but portrait or landscape is unspecified.
        const auto expected = byte == 1   ? WindowFocusClientOrientation::portrait
                              : byte == 2 ? WindowFocusClientOrientation::landscape
                                          : WindowFocusClientOrientation::unspecified;
        EXPECT_EQ(decodeAll<WindowFocusMode>({0x01, 0x00, 0x10, 0x00, 0x20, b}).clientOrientation, expected) << byte;
    }
}

}  // namespace
}  // namespace tavelo
