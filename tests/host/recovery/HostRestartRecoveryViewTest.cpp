/*
 * Drives the restart recovery sheet without any user interface: tests send it actions through
 * perform and read back its model, its single values and what the fakes recorded. A fixture
 * supplies fakes for the disk encryption probe, the pasteboard, the login item and the sharing
 * settings, plus a temporary folder that stands for the SSH host key folder. Key files, system
 * facts and the login item's state are put in place before the view is made, and appeared or
 * refresh then reads the keys. Probe results arrive only when a test finishes them, after which
 * the virtual main queue has to run.
 */
#include "host/recovery/HostRestartRecoveryView.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/coding/Base64.h"
#include "core/recovery/RestartRecoveryProfile.h"
#include "base/runtime/VirtualScheduler.h"
#include "support/TestEnvironment.h"

namespace tavelo::host {
namespace {

namespace fs = std::filesystem;
namespace act = restart_recovery_action;

// Keeps each callback instead of answering, so a test decides when a probe ends and in which
// order. The index in pending is the order in which the probes were started.
class FakeProbe final : public DiskEncryptionProbe {
public:
    void start(std::function<void(std::string)> done) override { pending.push_back(std::move(done)); }
    std::vector<std::function<void(std::string)>> pending;
};

// A refused write still raises calls but leaves contents as it was. With that, a test can tell
// "not attempted" (calls is 0) from "attempted and refused".
class FakePasteboard final : public TextPasteboard {
public:
    bool replaceWithText(const std::string& text) override {
        ++calls;
        if (refuse) return false;
        contents = text;
        return true;
    }
    bool refuse = false;
    int calls = 0;
    std::optional<std::string> contents;
};

// Each request is recorded before the failure check, so requests also shows the failed ones. On
// failure enabled keeps its old value, as a system that rejected the change would report it.
class FakeLoginItem final : public LoginItemService {
public:
    bool isEnabled() const override { return enabled; }
    std::optional<std::string> setEnabled(bool value) override {
        requests.push_back(value);
        if (fail) return std::string("Operation not permitted");
        enabled = value;
        return std::nullopt;
    }
    bool enabled = false;
    bool fail = false;
    std::vector<bool> requests;
};

class FakeSharing final : public SharingSettingsOpener {
public:
    void openSharingSettings() override { ++opened; }
    int opened = 0;
};

// A well-formed key line of `type` with a made-up blob (the blob's inner type is
// not looked at).
std::string keyLine(const std::string& type, uint8_t seed, const std::string& comment = "root@mac") {
    // 51 is a multiple of 3, so the Base64 text is 68 characters without padding. The same type,
    // seed and comment give the same line again, which lets tests rebuild the expected key instead
    // of storing it.
    Bytes blob(51, seed);
    return type + " " + base64Encode(blob) + (comment.empty() ? "" : " " + comment);
}

// Holds the fakes by shared pointer, so a test can still inspect and change them after the view
// has received them. The dismiss callback captures this fixture's address, so the fixture has to
// outlive any Done action.
struct Fixture {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<FakeProbe> probe = std::make_shared<FakeProbe>();
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeLoginItem> loginItem = std::make_shared<FakeLoginItem>();
    std::shared_ptr<FakeSharing> sharing = std::make_shared<FakeSharing>();
    int dismissed = 0;
    test::TempDir temp;
    RecoverySystemFacts facts{"alice", "mac-studio.local", true, 26};

    // Writes the text exactly as given, with no newline added, so the caller controls line
    // endings. Kind "ecdsa" makes ssh_host_ecdsa_key.pub.
    void writeKey(const std::string& kind, const std::string& text) {
        std::ofstream(temp.path() / ("ssh_host_" + kind + "_key.pub")) << text;
    }

    std::shared_ptr<HostRestartRecoveryView> makeView() {
        HostRestartRecoveryView::Dependencies deps;
        deps.mainQueue = scheduler->mainQueue();
        deps.diskEncryption = probe;
        deps.pasteboard = pasteboard;
        deps.loginItem = loginItem;
        deps.sharingSettings = sharing;
        deps.dismiss = [this] { ++dismissed; };
        deps.facts = facts;
        deps.sshFolder = temp.path();
        return HostRestartRecoveryView::create(std::move(deps), "0123456789abcdef");
    }

    // Answers the probe with this index and then drains the main queue, so the result can be read
    // as soon as this returns. An index for which no probe was started throws from at().
    void finishProbe(size_t index, const std::string& text) {
        probe->pending.at(index)(text);
        scheduler->runUntilIdle();
    }
};

TEST(HostRestartRecoveryViewTest, ShowsEveryTextAndTheStartValues) {
    Fixture f;
    // Set before makeView because the switch is expected to show the system's state at once,
    // before the sheet has appeared.
    f.loginItem->enabled = true;
    f.writeKey("ed25519", keyLine("ssh-ed25519", 1) + "\n");
    auto view = f.makeView();
    auto m = view->model();
    EXPECT_EQ(m.title, "重启恢复设置");
    EXPECT_EQ(m.doneButton, "完成");
    EXPECT_EQ(m.support, (RestartRecoverySheetModel::Row{"启动磁盘解锁", "系统支持 SSH 解锁"}));
    EXPECT_EQ(m.fileVault, (RestartRecoverySheetModel::Row{"FileVault", "正在检查"}));
    EXPECT_EQ(m.user, (RestartRecoverySheetModel::Row{"登录用户", "alice"}));
    EXPECT_EQ(m.loginSwitchLabel, "登录后自动启动 Tavelo Host");
    EXPECT_TRUE(m.startsAtLogin);
    EXPECT_EQ(m.addressFieldTitle, "启动时可访问的地址");
    EXPECT_EQ(m.address, "mac-studio.local");
    EXPECT_EQ(m.sharingButton, "打开系统共享设置");
    EXPECT_EQ(m.explanation,
              "需在系统共享设置中开启远程登录，并允许此用户访问。建议接入有线网络；公网使用需有路由器 VPN 或独立网关。");
    EXPECT_EQ(m.keyHeading, "电脑身份");
    EXPECT_EQ(m.noKeysWarning, "未找到可用的 SSH 公钥，请开启远程登录后刷新。") << "no refresh has run yet";
    EXPECT_EQ(m.refreshButton, "刷新");
    EXPECT_EQ(m.copyButton, "复制启动解锁配置");
    EXPECT_FALSE(m.copyStatus);
    EXPECT_EQ(m.instructions,
              "在 iPad 或 iPhone 已保存电脑的菜单中打开“启动解锁”，导入此配置。密码仅在解锁时输入。"
              "若解锁后仍停在登录窗口，需要系统屏幕共享或现场登录。");

    // Appearing does the first refresh, which reads the key folder. The model is a snapshot, so it
    // has to be fetched again to see the change.
    view->appeared();
    m = view->model();
    ASSERT_EQ(m.keys.size(), 1u);
    EXPECT_EQ(m.keys[0].fingerprint, RestartRecoveryProfile::fingerprint(keyLine("ssh-ed25519", 1)));
    EXPECT_FALSE(m.noKeysWarning);
    EXPECT_TRUE(m.copyEnabled);
    EXPECT_TRUE(f.loginItem->requests.empty()) << "showing the sheet changes no login item";
}

TEST(HostRestartRecoveryViewTest, WithoutKeyFilesWarnsAndDisablesCopyButStillProbes) {
    Fixture f;
    auto view = f.makeView();
    view->appeared();
    f.finishProbe(0, "未开启");
    const auto m = view->model();
    EXPECT_TRUE(m.noKeysWarning);
    EXPECT_TRUE(m.keys.empty());
    EXPECT_FALSE(m.copyEnabled);
    EXPECT_EQ(m.fileVault.value, "未开启");
    // The action is sent even though the button is disabled: the view itself has to refuse it,
    // without touching the pasteboard or setting a status.
    view->perform(act::CopyProfile{});
    EXPECT_EQ(f.pasteboard->calls, 0);
    EXPECT_FALSE(view->copyStatus());
}

TEST(HostRestartRecoveryViewTest, OnlyTheEcdsaKeyCopiesAProfileTheDeckImports) {
    Fixture f;
    f.writeKey("ecdsa", keyLine("ecdsa-sha2-nistp256", 7));
    auto view = f.makeView();
    view->appeared();
    // The spaces and the newline are removed only for the copied profile, which gets
    // "mac-studio.lan"; the field itself is not rewritten.
    view->perform(act::EditAddress{"  mac-studio.lan \n"});
    ASSERT_EQ(view->publicKeys(), std::vector<std::string>{keyLine("ecdsa-sha2-nistp256", 7)});
    view->perform(act::CopyProfile{});
    EXPECT_EQ(view->copyStatus(), "已复制。配置不包含密码或私钥。");
    ASSERT_TRUE(f.pasteboard->contents);
    // The identifier is passed in upper case, while the expected profile carries the lower-case
    // one given to the view, so a difference in case must not make the decoding fail.
    const auto profile = RestartRecoveryProfile::decode(*f.pasteboard->contents, "0123456789ABCDEF");
    EXPECT_EQ(profile, RestartRecoveryProfile("0123456789abcdef", "mac-studio.lan", 22, 52525, "alice",
                                              {keyLine("ecdsa-sha2-nistp256", 7)}));
    EXPECT_EQ(view->address(), "  mac-studio.lan \n") << "the field keeps what was typed";
}

TEST(HostRestartRecoveryViewTest, KeyFilesAreReadLineByLine) {
    Fixture f;
    // An RSA key is skipped; a file of two lines gives one entry per accepted line.
    f.writeKey("ed25519", "ssh-rsa " + base64Encode(Bytes(64, 3)) + " root@mac\n");
    // The carriage return, the blank line and the spaces around the second key all go, and "not a
    // key" is dropped, which leaves two entries in file order. The second key has no comment,
    // which is allowed.
    f.writeKey("ecdsa", keyLine("ecdsa-sha2-nistp384", 2) + "\r\n\n  " + keyLine("ecdsa-sha2-nistp521", 3, "") +
                            "  \nnot a key\n");
    auto view = f.makeView();
    // Calling refresh directly is enough to load the keys; the sheet need not have appeared.
    view->refresh();
    EXPECT_EQ(view->publicKeys(), (std::vector<std::string>{keyLine("ecdsa-sha2-nistp384", 2),
                                                           keyLine("ecdsa-sha2-nistp521", 3, "")}));
    view->perform(act::CopyProfile{});
    EXPECT_EQ(view->copyStatus(), "已复制。配置不包含密码或私钥。");
    // Every entry the deck receives is one line.
    const auto json = nlohmann::json::parse(*f.pasteboard->contents);
    for (const auto& key : json["publicKeys"]) EXPECT_EQ(key.get<std::string>().find('\n'), std::string::npos);
}

TEST(HostRestartRecoveryViewTest, AcceptedKeyLinesTable) {
    const std::string good = keyLine("ssh-ed25519", 9);
    EXPECT_EQ(HostRestartRecoveryView::acceptedKeyLines(good), std::vector<std::string>{good});
    // Duplicates are kept: two equal lines give two entries.
    EXPECT_EQ(HostRestartRecoveryView::acceptedKeyLines(good + "\n" + good), (std::vector<std::string>{good, good}));
    EXPECT_TRUE(HostRestartRecoveryView::acceptedKeyLines("").empty());
    EXPECT_TRUE(HostRestartRecoveryView::acceptedKeyLines("\n\n").empty());
    // Pieces apart by tabs or runs of spaces: the line as the key file has it.
    for (const std::string& line : {"ssh-ed25519\t" + base64Encode(Bytes(51, 9)) + "\troot@mac",
                                     "ssh-ed25519   " + base64Encode(Bytes(51, 9)) + "  root@mac"}) {
        EXPECT_EQ(HostRestartRecoveryView::acceptedKeyLines(line + "\n"), std::vector<std::string>{line}) << line;
    }
    // A line with another control character is not an entry the deck can carry.
    EXPECT_TRUE(HostRestartRecoveryView::acceptedKeyLines("ssh-ed25519\f" + base64Encode(Bytes(51, 9))).empty());
}

TEST(HostRestartRecoveryViewTest, AddressProblemsReportCheckAddress) {
    // None of these is an empty string, so the copy button stays enabled, and the address is
    // judged only when the profile is copied. Three spaces pass the first check and fail the
    // second, since nothing is left after trimming.
    for (const std::string address : {"   ", "alice@mac.local", "-mac", "mac/x"}) {
        Fixture f;
        f.writeKey("ed25519", keyLine("ssh-ed25519", 1));
        auto view = f.makeView();
        view->appeared();
        view->perform(act::EditAddress{address});
        EXPECT_TRUE(view->model().copyEnabled) << address;
        view->perform(act::CopyProfile{});
        EXPECT_EQ(view->copyStatus(), "请检查电脑地址。") << address;
        EXPECT_EQ(f.pasteboard->calls, 0) << "the pasteboard is left untouched";
    }
    Fixture f;
    f.writeKey("ed25519", keyLine("ssh-ed25519", 1));
    auto view = f.makeView();
    view->appeared();
    // Only a truly empty field disables the button.
    view->perform(act::EditAddress{""});
    EXPECT_FALSE(view->model().copyEnabled);
}

TEST(HostRestartRecoveryViewTest, UnsupportedSystemShowsTheRequirementAndNeverCopies) {
    // Each row breaks at least one of the two conditions: 25 is one version too low on the right
    // chip, and versions 26 and 30 do not help on the wrong one.
    for (const auto& [silicon, version] : std::vector<std::pair<bool, int>>{{true, 25}, {false, 26}, {false, 30}}) {
        Fixture f;
        f.facts.appleSilicon = silicon;
        f.facts.osMajorVersion = version;
        f.writeKey("ed25519", keyLine("ssh-ed25519", 1));
        auto view = f.makeView();
        view->appeared();
        const auto m = view->model();
        EXPECT_EQ(m.support.value, "需要 Apple 芯片和 macOS 26 或更高版本");
        EXPECT_FALSE(m.copyEnabled);
        view->perform(act::CopyProfile{});
        EXPECT_EQ(f.pasteboard->calls, 0);
    }
}

TEST(HostRestartRecoveryViewTest, PasteboardRefusalIsReported) {
    Fixture f;
    // The key and the address are valid here, so the copy gets as far as the pasteboard and the
    // message differs from the one for a bad address.
    f.pasteboard->refuse = true;
    f.writeKey("ed25519", keyLine("ssh-ed25519", 1));
    auto view = f.makeView();
    view->appeared();
    view->perform(act::CopyProfile{});
    EXPECT_EQ(view->copyStatus(), "复制失败，请重试。");
}

TEST(HostRestartRecoveryViewTest, LoginSwitchFailureShowsTheRealStateWithoutASecondCall) {
    Fixture f;
    f.loginItem->fail = true;
    auto view = f.makeView();
    // The fake rejects the change and stays off, so the switch has to go back to off. Going back
    // must not count as a new user choice, or requests would hold a second entry, false.
    view->perform(act::SetStartsAtLogin{true});
    EXPECT_FALSE(view->startsAtLogin());
    EXPECT_EQ(view->copyStatus(), "登录项设置未成功，请在系统设置中检查。");
    EXPECT_EQ(f.loginItem->requests, std::vector<bool>{true}) << "the write-back does not unregister";

    f.loginItem->fail = false;
    // This is the second entry in requests. The repeated true below adds none because the switch
    // is already on, and the final false is the third.
    view->perform(act::SetStartsAtLogin{true});
    EXPECT_TRUE(view->startsAtLogin());
    view->perform(act::SetStartsAtLogin{true});  // no change, no call
    view->perform(act::SetStartsAtLogin{false});
    EXPECT_EQ(f.loginItem->requests, (std::vector<bool>{true, true, false}));
    EXPECT_FALSE(f.loginItem->enabled);
}

TEST(HostRestartRecoveryViewTest, AnOlderProbeFinishingLateDoesNotOverwriteANewerResult) {
    Fixture f;
    auto view = f.makeView();
    view->appeared();
    // Starts a second probe while the one from appeared is still open, so index 0 is the older and
    // index 1 the newer.
    view->perform(act::Refresh{});
    ASSERT_EQ(f.probe->pending.size(), 2u);
    EXPECT_EQ(view->fileVault(), "正在检查") << "the row keeps its text until a result comes";
    f.finishProbe(1, "已开启");
    // The older probe ends last, and its answer has to be dropped because a newer one is already
    // shown.
    f.finishProbe(0, "请在系统设置中检查");
    EXPECT_EQ(view->fileVault(), "已开启");

    view->perform(act::Refresh{});
    view->perform(act::Refresh{});
    // Probe 2 is shown although probe 3 has already started, because it is newer than the last
    // result shown, from probe 1. A result is therefore measured against the newest one shown, not
    // the newest one started; otherwise the row would wait for probe 3.
    f.finishProbe(2, "未开启");
    EXPECT_EQ(view->fileVault(), "未开启");
    f.finishProbe(3, "已开启");
    EXPECT_EQ(view->fileVault(), "已开启");
}

TEST(HostRestartRecoveryViewTest, AProbeOutlivingTheSheetIsHarmless) {
    Fixture f;
    auto view = f.makeView();
    view->appeared();
    // Gives up the test's handle on the view while the fake probe still holds the callback. No
    // value is left to compare, so the test passes by getting through the late answer without a
    // crash.
    view.reset();
    f.finishProbe(0, "已开启");
    SUCCEED();
}

TEST(HostRestartRecoveryViewTest, DoneDismissesAndSharingOpensTheSettings) {
    Fixture f;
    auto view = f.makeView();
    view->perform(act::OpenSharingSettings{});
    view->perform(act::Done{});
    // The counts are exact, so an action that reached its handler twice, or reached the other one
    // as well, would fail here.
    EXPECT_EQ(f.sharing->opened, 1);
    EXPECT_EQ(f.dismissed, 1);
}

}  // namespace
}  // namespace tavelo::host
