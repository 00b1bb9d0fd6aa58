// The paired-devices sheet and its revoke confirmation as models.
#include <gtest/gtest.h>

#include "host/shell/PairedDevicesSheetModel.h"

namespace tavelo::host {
namespace {

// Writes the seconds since the epoch, so 100 s gives "T100". Expected texts then depend on neither
// locale nor time zone.
std::string fakeDate(WallTime t) {
    return "T" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

// The two times differ, 100 s for the first pairing and 200 s for the last contact, so swapping
// them in the sheet would change both lines.
PairedDeviceRecord record(std::string fp, std::string name, std::string model, std::string route = "LAN") {
    return {std::move(fp), std::move(name), std::move(model), WallTime(std::chrono::seconds(100)),
            WallTime(std::chrono::seconds(200)), std::move(route)};
}

// The count is still shown as "0" beside the placeholder. HostText{false} selects English and
// HostText{true} Chinese.
TEST(PairedDevicesSheet, EmptyListShowsThePlaceholder) {
    const auto en = buildPairedDevicesSheet({}, std::nullopt, HostText{false}, fakeDate);
    EXPECT_EQ(en.title, "Paired Devices");
    EXPECT_EQ(en.count, "0");
    EXPECT_EQ(en.placeholder, "No Paired Devices");
    EXPECT_EQ(en.placeholderSymbol, "ipad.and.iphone");
    EXPECT_EQ(en.doneButton, "Done");
    EXPECT_TRUE(en.rows.empty());
    const auto zh = buildPairedDevicesSheet({}, std::nullopt, HostText{true}, fakeDate);
    EXPECT_EQ(zh.title, "已配对设备");
    EXPECT_EQ(zh.placeholder, "暂无已配对设备");
    EXPECT_EQ(zh.doneButton, "完成");
}

TEST(PairedDevicesSheet, RowsTitlesBadgesAndDetails) {
    // The title falls back from name to model to "iPad", and these records take each step. The
    // last two cover a model equal to the name and a missing model.
    const std::vector<PairedDeviceRecord> devices = {
        record("aaaa", "Kitchen iPad", "iPad13,1", "relay"),
        record("bbbb", "", "iPad8,2"),
        record("cccc", "", ""),
        record("dddd", "Same", "Same", "Relay"),
        record("eeee", "Desk", "", ""),
    };
    // The connected device is chosen by fingerprint, so only the second row gets the badge.
    const auto en = buildPairedDevicesSheet(devices, std::string("bbbb"), HostText{false}, fakeDate);
    EXPECT_EQ(en.count, "5");
    EXPECT_FALSE(en.placeholder);
    ASSERT_EQ(en.rows.size(), 5u);
    struct Expect {
        std::string title;
        std::optional<std::string> badge, model;
        std::string route;
    };
    // The model line is dropped when the model is empty or repeats the name. The second row keeps
    // it although it equals the title, because its name is empty: the comparison is with the name.
    // Routes match by exact case: "relay" reads as Internet, while "Relay" in the fourth record
    // reads as LAN.
    const std::vector<Expect> expected = {
        {"Kitchen iPad", std::nullopt, "iPad13,1", "Internet"},
        {"iPad8,2", "Connected", "iPad8,2", "LAN"},
        {"iPad", std::nullopt, std::nullopt, "LAN"},
        {"Same", std::nullopt, std::nullopt, "LAN"},
        {"Desk", std::nullopt, std::nullopt, "LAN"},
    };
    // Rows keep the order of the devices, so one index serves the rows, the devices and the
    // expectations. The size check above stops the test before a short list could be indexed.
    for (size_t i = 0; i < expected.size(); ++i) {
        const auto& row = en.rows[i];
        EXPECT_EQ(row.fingerprint, devices[i].fingerprint);
        EXPECT_EQ(row.title, expected[i].title) << i;
        EXPECT_EQ(row.connectedBadge, expected[i].badge) << i;
        EXPECT_EQ(row.modelLine, expected[i].model) << i;
        EXPECT_EQ(row.fingerprintLine, "Fingerprint: " + devices[i].fingerprint);
        EXPECT_EQ(row.firstPairedLine, "First paired: T100");
        EXPECT_EQ(row.lastSeenLine, "Last seen: T200 · " + expected[i].route) << i;
        EXPECT_EQ(row.revokeButton, "Revoke Pairing…");
        // The spoken label uses the title after its fallbacks, so the nameless third record reads
        // "Revoke pairing with iPad".
        EXPECT_EQ(row.revokeAccessibilityLabel, "Revoke pairing with " + expected[i].title);
    }

    // Passing the first fingerprint moves the badge from the second row to the first.
    const auto zh = buildPairedDevicesSheet(devices, std::string("aaaa"), HostText{true}, fakeDate);
    EXPECT_EQ(zh.rows[0].connectedBadge, "已连接");
    EXPECT_FALSE(zh.rows[1].connectedBadge);
    EXPECT_EQ(zh.rows[0].fingerprintLine, "指纹：aaaa");
    EXPECT_EQ(zh.rows[0].firstPairedLine, "首次配对：T100");
    EXPECT_EQ(zh.rows[0].lastSeenLine, "上次连接：T200 · 公网");
    EXPECT_EQ(zh.rows[1].lastSeenLine, "上次连接：T200 · 局域网");
    EXPECT_EQ(zh.rows[0].revokeButton, "撤销配对…");
    EXPECT_EQ(zh.rows[0].revokeAccessibilityLabel, "撤销与Kitchen iPad的配对");

    // No session: no badge anywhere.
    for (const auto& row : buildPairedDevicesSheet(devices, std::nullopt, {}, fakeDate).rows) {
        EXPECT_FALSE(row.connectedBadge);
    }
}

TEST(PairedDevicesSheet, DatesAreWrittenInTheHostsLanguage) {
    // 2026-03-05 14:07:09 UTC.
    const WallTime at{std::chrono::seconds(1772719629)};
    // One instant is read in several zones: 14:07 UTC is 22:07 in Shanghai, eight hours ahead, and
    // 9:07 AM in New York, five hours behind because summer time has not begun on 5 March. The
    // seconds are dropped. English puts a narrow no-break space, U+202F, before AM or PM, and an
    // ordinary space would not compare equal.
    const struct Case {
        bool chinese;
        const char* zone;
        const char* text;
    } cases[] = {
        {false, "UTC", "Mar 5, 2026, 2:07\u202FPM"},
        {true, "UTC", "2026年3月5日 14:07"},
        {true, "Asia/Shanghai", "2026年3月5日 22:07"},
        {false, "America/New_York", "Mar 5, 2026, 9:07\u202FAM"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(localAbbreviatedDateTime(at, HostText{c.chinese}, c.zone), c.text) << c.zone;
    }
    // The sheet's own dates follow its language, whatever the process locale.
    const std::vector<PairedDeviceRecord> devices = {{"aaaa", "Pad", "", at, at, "LAN"}};
    // Leaves out the date function so that the sheet uses its default. The expected text leaves
    // out the zone as well, so both sides agree on whatever machine runs the test.
    const auto zh = buildPairedDevicesSheet(devices, std::nullopt, HostText{true});
    EXPECT_EQ(zh.rows[0].firstPairedLine, "首次配对：" + localAbbreviatedDateTime(at, HostText{true}));
    // The comparison above would also pass if both sides used the wrong language, so a piece of
    // the Chinese form is checked directly. The year is the same in every zone, unlike the hour.
    EXPECT_NE(zh.rows[0].firstPairedLine.find("2026年"), std::string::npos) << zh.rows[0].firstPairedLine;
    const auto en = buildPairedDevicesSheet(devices, std::nullopt, HostText{false});
    EXPECT_EQ(en.rows[0].lastSeenLine, "Last seen: " + localAbbreviatedDateTime(at, HostText{false}) + " · LAN");
    EXPECT_NE(en.rows[0].lastSeenLine.find(", 2026, "), std::string::npos) << en.rows[0].lastSeenLine;
}

TEST(PairedDevicesSheet, RevokeConfirmationTexts) {
    const auto en = revokeConfirmation(record("aaaa", "Kitchen iPad", ""), HostText{false});
    EXPECT_EQ(en.messageText, "Revoke Pairing?");
    EXPECT_EQ(en.informativeText,
              "\"Kitchen iPad\" will need to enter this Mac's PIN again to connect. If connected, it will be "
              "disconnected immediately.");
    // The order matters as well as the texts: Cancel comes first and Revoke second, in both
    // languages.
    EXPECT_EQ(en.buttons, (std::vector<std::string>{"Cancel", "Revoke"}));
    // With neither name nor model, the question uses the same "iPad" fallback as the rows.
    const auto zh = revokeConfirmation(record("aaaa", "", ""), HostText{true});
    EXPECT_EQ(zh.messageText, "撤销配对？");
    EXPECT_EQ(zh.informativeText, "“iPad”需要重新输入这台 Mac 的配对码才能再次连接；如果正在连接，会立即断开。");
    EXPECT_EQ(zh.buttons, (std::vector<std::string>{"取消", "撤销"}));
    EXPECT_EQ(revokeConfirmedResponse, 1001);
}

}  // namespace
}  // namespace tavelo::host
