/*
 * Exercises host notices through a whole controller: which are sent, when they are withdrawn, how
 * the deck's answers map back, and in which language they and the status line are written. The
 * fixture hands the controller a ready session over a loopback pair, so no network or pairing is
 * involved. Permission changes are made on simulated permissions and reach the deck through an
 * explicit refresh, a permission request or the controller's poll on virtual time. Tests then
 * compare the notices the deck decoded, the controller's record of active ones and the log.
 */
#include <gtest/gtest.h>

#include "host/session/HostNoticeTexts.h"
#include "tests/host/session/ControllerHarness.h"

namespace tavelo {
namespace {

// Compared in full against what the deck receives, so a change in the wording, the host's name or
// the menu path has to be made here as well.
const std::string screenRecordingEnglish =
    "Simulated Mac has no Screen Recording permission, so its screen cannot be captured. On the Mac, open System "
    "Settings \u25B8 Privacy & Security \u25B8 Screen & System Audio Recording, enable Tavelo Host, then quit and "
    "reopen Tavelo Host.";
const std::string accessibilityEnglish =
    "Simulated Mac has no Accessibility permission, so keyboard and trackpad input has no effect. On the Mac, open "
    "System Settings \u25B8 Privacy & Security \u25B8 Accessibility and enable Tavelo Host.";

// A deck at the other end of a loopback pair: it opens what the host seals and
// keeps every HostNotice it receives.
struct Notices : test::ControllerHarness {
    std::shared_ptr<MessageChannel> hostChannel;
    std::shared_ptr<MessageChannel> deckChannel;
    std::shared_ptr<LoopbackTransport> hostSide;
    std::shared_ptr<LoopbackTransport> deckSide;
    std::vector<HostNotice> received;

    // May be called repeatedly in a test; each call makes a new pair and replaces the controller's
    // session. With encrypted false no cipher is installed and a null one is handed over, which
    // the controller has to treat as a session that may not carry notices.
    void connectDeck(ClientCapabilities capabilities, bool encrypted = true) {
        std::tie(hostSide, deckSide) = LoopbackTransport::pair(*scheduler);
        hostChannel = MessageChannel::create(hostSide, *scheduler);
        deckChannel = MessageChannel::create(deckSide, *scheduler);
        deckChannel->setOnMessage([this](const FrameHeader& header, ByteReader& reader) {
            if (header.type == MessageType::hostNotice) received.push_back(HostNotice::decode(reader));
        });
        // Both ends need the same key, and they are constructed with opposite flags.
        const Bytes key(32, 0x42);
        std::shared_ptr<SessionCipher> hostCipher;
        if (encrypted) {
            hostCipher = std::make_shared<SessionCipher>(key, false);
            // Installed on both sides before either channel starts, so sealed and plain frames are
            // never mixed.
            hostChannel->installCipher(hostCipher);
            deckChannel->installCipher(std::make_shared<SessionCipher>(key, true));
        }
        hostChannel->start();
        deckChannel->start();
        // Stands in for Hello and pairing by putting the channel, cipher and capabilities straight
        // into the controller.
        HostControllerTestPeer::setSession(*controller, hostChannel, hostCipher, capabilities);
        controller->updatePublished([](HostPublishedState& s) { s.connectedDevice = "iPad"; });
    }
    // Runs pending deliveries, then hands over and empties the list, so each check sees only the
    // notices since the last one.
    std::vector<HostNotice> takeReceived() {
        scheduler->runUntilIdle();
        return std::exchange(received, {});
    }
    // A reference to the controller's own map, from each code to the text last sent for it, so it
    // reflects later changes.
    const std::map<HostNoticeCode, std::string>& active() {
        return controller->notices().active();
    }
};

// Builds the expected value so that tests can compare all the fields at once. A withdrawal is
// written with it as severity info, empty text, action none and the identifier of the notice it
// cancels.
HostNotice notice(HostNoticeSeverity severity, HostNoticeCode code, std::string text, HostNoticeAction action,
                  uint32_t id) {
    HostNotice n;
    n.severity = severity;
    n.code = code;
    n.text = std::move(text);
    n.action = action;
    n.noticeID = id;
    return n;
}

TEST_F(Notices, EachPermissionNoticeIsSentOnceAndWithdrawnOnce) {
    // Both are refused before the controller starts, so the first refresh with a deck has two
    // notices to send.
    permissions->setScreenCaptureAccess(false);
    permissions->setAccessibilityTrusted(false);
    buildAndStart();
    connectDeck(ClientCapabilities::hostNotices);

    controller->refreshPermissionNotices();
    // The second refresh finds both texts already recorded, so the deck still receives only two
    // notices.
    controller->refreshPermissionNotices();
    EXPECT_EQ(takeReceived(),
              (std::vector<HostNotice>{
                  notice(HostNoticeSeverity::error, HostNoticeCode::screenRecordingPermissionMissing,
                         screenRecordingEnglish, HostNoticeAction::openHostSettings, 1),
                  notice(HostNoticeSeverity::warning, HostNoticeCode::accessibilityPermissionMissing,
                         accessibilityEnglish, HostNoticeAction::openHostSettings, 2),
              }));
    EXPECT_EQ(active().size(), 2u);

    // Screen Recording granted: one withdrawal, then nothing more.
    permissions->setScreenCaptureAccess(true);
    // Time for the poll to run. Whichever of the poll and the explicit refresh sees the grant
    // first sends the withdrawal, and the other must stay quiet.
    scheduler->advance(2);
    controller->refreshPermissionNotices();
    // The withdrawal repeats identifier 1, which is how the deck can tell which notice to remove.
    EXPECT_EQ(takeReceived(), (std::vector<HostNotice>{notice(HostNoticeSeverity::info,
                                                              HostNoticeCode::screenRecordingPermissionMissing, "",
                                                              HostNoticeAction::none, 1)}));
    EXPECT_EQ(active().count(HostNoticeCode::screenRecordingPermissionMissing), 0u);

    // Accessibility granted: the poll notices it and withdraws that one.
    permissions->setAccessibilityTrusted(true);
    scheduler->advance(2);
    EXPECT_EQ(takeReceived(), (std::vector<HostNotice>{notice(HostNoticeSeverity::info,
                                                              HostNoticeCode::accessibilityPermissionMissing, "",
                                                              HostNoticeAction::none, 2)}));
    EXPECT_TRUE(active().empty());
    // Further polls with nothing changed must not repeat a withdrawal.
    scheduler->advance(10);
    EXPECT_TRUE(takeReceived().empty());

    // The log's sanitiser redacts every value written after "code=".
    EXPECT_EQ(logLines("notice"), (std::vector<std::string>{
                                      "sent code=<redacted> severity=error",
                                      "sent code=<redacted> severity=warning",
                                      "cleared code=<redacted>",
                                      "cleared code=<redacted>",
                                  }));
}

TEST_F(Notices, NothingIsSentOrStoredWithoutTheCapabilityAnEncryptedSessionOrADeck) {
    permissions->setScreenCaptureAccess(false);
    buildAndStart();
    controller->refreshPermissionNotices();  // no deck at all
    EXPECT_TRUE(active().empty());

    connectDeck(ClientCapabilities{});  // no hostNotices
    controller->refreshPermissionNotices();
    // A direct send is refused as well, so the limit holds for the notices themselves and not just
    // for the permission refresh.
    controller->notices().send(HostNoticeCode::encoderRestarted, HostNoticeSeverity::info, "restarting",
                               HostNoticeAction::none);
    EXPECT_TRUE(takeReceived().empty());
    EXPECT_TRUE(active().empty());

    connectDeck(ClientCapabilities::hostNotices, /*encrypted=*/false);
    controller->refreshPermissionNotices();
    EXPECT_TRUE(takeReceived().empty());
    EXPECT_TRUE(active().empty());

    // Once encrypted, a later call sends.
    connectDeck(ClientCapabilities::hostNotices);
    controller->refreshPermissionNotices();
    // One notice, as only Screen Recording is refused. It also proves that the earlier attempts
    // left no record, because a recorded text would have been taken for a duplicate and held back.
    EXPECT_EQ(takeReceived().size(), 1u);
    // Attempts that could not be delivered leave no log line either.
    EXPECT_EQ(logLines("notice"), std::vector<std::string>{"sent code=<redacted> severity=error"});
}

TEST_F(Notices, ChangedTextReplacesUnderTheSameIdentifierAndUnknownClearsSendNothing) {
    buildAndStart();
    // A second capability bit is set to show that the notices bit is tested by itself and not by
    // comparing the whole set.
    connectDeck(ClientCapabilities::hostNotices | ClientCapabilities::audioPlayback);
    // Nothing is active for this code yet, so no withdrawal goes out; the count of two below would
    // otherwise be three.
    controller->notices().clear(HostNoticeCode::encoderRestarted);
    controller->notices().send(HostNoticeCode::encoderRestarted, HostNoticeSeverity::info, "attempt 1",
                               HostNoticeAction::none);
    controller->notices().send(HostNoticeCode::encoderRestarted, HostNoticeSeverity::info, "attempt 2",
                               HostNoticeAction::none);
    const auto sent = takeReceived();
    ASSERT_EQ(sent.size(), 2u);
    // The identifier belongs to the code and not to the single message, so the second text can
    // replace the first on the deck.
    EXPECT_EQ(sent[0].noticeID, 6u);
    EXPECT_EQ(sent[1].noticeID, 6u);
    EXPECT_EQ(sent[1].text, "attempt 2");
    EXPECT_EQ(active().at(HostNoticeCode::encoderRestarted), "attempt 2");

    // A withdrawal while the deck no longer takes notices removes the entry silently.
    HostControllerTestPeer::setSession(*controller, hostChannel, nullptr, ClientCapabilities::hostNotices);
    // The capability is still there but the cipher is now null, so nothing can be sent. The entry
    // has to go all the same: left in place, it would suppress the same text in a later session.
    controller->notices().clear(HostNoticeCode::encoderRestarted);
    EXPECT_TRUE(active().empty());
    EXPECT_TRUE(takeReceived().empty());
}

TEST_F(Notices, DeckActionMapsItsIdentifierToACode) {
    buildAndStart();
    // Optional values in a list keep two outcomes apart: an empty list means the handler was not
    // called, a nullopt entry that it was called without a known code.
    std::vector<std::optional<HostNoticeCode>> handled;
    controller->notices().setOpenHostSettingsHandler(
        [&](std::optional<HostNoticeCode> code) { handled.push_back(code); });
    struct Case {
        HostNoticeAction action;
        uint32_t id;
        bool handlerCalled;
        std::optional<HostNoticeCode> code;
    };
    // An unknown identifier still opens the settings, only without a code. 65537 is 65536 + 1, so
    // cutting it to 16 bits would wrongly give Screen Recording. The last two rows have valid
    // identifiers but another action, so the handler must stay out of it.
    const std::vector<Case> cases = {
        {HostNoticeAction::openHostSettings, 1, true, HostNoticeCode::screenRecordingPermissionMissing},
        {HostNoticeAction::openHostSettings, 2, true, HostNoticeCode::accessibilityPermissionMissing},
        {HostNoticeAction::openHostSettings, 42, true, std::nullopt},
        {HostNoticeAction::openHostSettings, 70000, true, std::nullopt},
        {HostNoticeAction::openHostSettings, 65537, true, std::nullopt},  // not truncated to 1
        {HostNoticeAction::moveToConsole, 1, false, std::nullopt},
        {HostNoticeAction::none, 2, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        handled.clear();
        controller->notices().handleDeckAction(DeckAction{c.action, c.id});
        if (c.handlerCalled) {
            EXPECT_EQ(handled, std::vector<std::optional<HostNoticeCode>>{c.code});
        } else {
            EXPECT_TRUE(handled.empty());
        }
    }
    const auto lines = logLines("notice");
    ASSERT_EQ(lines.size(), cases.size());
    EXPECT_EQ(lines[3], "deck action=openHostSettings noticeID=70000");
    EXPECT_EQ(lines[5], "deck action=moveToConsole noticeID=1");
}

TEST(HostLanguage, FirstPreferredLanguageDecides) {
    struct Case {
        std::vector<std::string> languages;
        bool chinese;
    };
    // Only the first entry counts, so {"ja", "zh-Hans"} is not Chinese although a later entry is.
    // The match is case-sensitive, which rules out "ZH-CN", and an empty list falls back to
    // English.
    const std::vector<Case> cases = {
        {{"zh-Hans-CN"}, true}, {{"zh-TW", "en"}, true}, {{"zh"}, true},     {{"ja", "zh-Hans"}, false},
        {{"en"}, false},        {{}, false},             {{"ZH-CN"}, false}, {{"en-US", "zh-TW"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(prefersChinese(c.languages), c.chinese) << (c.languages.empty() ? "<none>" : c.languages[0]);
    }
}

TEST_F(Notices, TextsAndStatusLinesFollowTheLanguageExceptTheAccessibilityLine) {
    // Kept out of the table because it is expected unchanged in every language, Chinese included.
    const std::string accessibilityStatus =
        "Accessibility permission needed \u2014 grant TaveloHost in System Settings \u25B8 Privacy & Security \u25B8 "
        "Accessibility.";
    struct Case {
        std::vector<std::string> languages;
        std::string screenNotice;
        std::string accessibilityNotice;
        std::string screenStatus;
    };
    // The second row has Chinese in second place and the third has no language at all; both must
    // give the English texts.
    const std::vector<Case> cases = {
        {{"zh-Hans-CN"},
         "Simulated Mac 缺少“屏幕录制”权限，无法采集画面。请在 Mac 上打开“系统设置 ▸ 隐私与安全性 ▸ 屏幕与系统音频录制”，"
         "勾选 Tavelo Host，然后退出并重新打开 Tavelo Host。",
         "Simulated Mac 缺少“辅助功能”权限，键盘和触控板输入不会生效。请在 Mac 上打开“系统设置 ▸ 隐私与安全性 ▸ 辅助功能”，"
         "勾选 Tavelo Host。",
         "需要“屏幕录制”权限——请在“系统设置 ▸ 隐私与安全性 ▸ 屏幕与系统音频录制”中勾选 Tavelo Host，然后退出并重新打开 "
         "Tavelo Host。"},
        {{"ja", "zh-Hans"}, screenRecordingEnglish, accessibilityEnglish,
         "Screen Recording permission needed \u2014 enable Tavelo Host in System Settings \u25B8 Privacy & Security "
         "\u25B8 Screen & System Audio Recording, then quit and reopen Tavelo Host."},
        {{}, screenRecordingEnglish, accessibilityEnglish,
         "Screen Recording permission needed \u2014 enable Tavelo Host in System Settings \u25B8 Privacy & Security "
         "\u25B8 Screen & System Audio Recording, then quit and reopen Tavelo Host."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.languages.empty() ? "<none>" : c.languages[0]);
        systemInfo->languages = c.languages;
        // A fresh object for each round, set up before the controller is built, so that every
        // language starts with both permissions missing.
        permissions = std::make_shared<platform::SimPermissions>();
        permissions->setScreenCaptureAccess(false);
        permissions->setAccessibilityTrusted(false);
        // Drops anything left from the previous round's deck, which would upset the count of two
        // below.
        received.clear();
        buildAndStart();
        connectDeck(ClientCapabilities::hostNotices);

        controller->requestAccessibilityPermission();
        scheduler->runUntilIdle();
        EXPECT_EQ(controller->snapshot()->statusText, accessibilityStatus);
        // The clock is not advanced here, so the poll has had no chance to send the notices.
        EXPECT_TRUE(takeReceived().empty()) << "the Accessibility request leaves the notices to the poll";

        // This request, unlike the one before, refreshes the notices at once. Both permissions are
        // still missing, so two arrive, Screen Recording first.
        controller->requestScreenRecordingPermission();
        scheduler->runUntilIdle();
        EXPECT_EQ(controller->snapshot()->statusText, c.screenStatus);
        const auto sent = takeReceived();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].text, c.screenNotice);
        EXPECT_EQ(sent[1].text, c.accessibilityNotice);
    }
}

TEST_F(Notices, GrantedScreenRecordingRequestWithdrawsAtOnce) {
    permissions->setScreenCaptureAccess(false);
    buildAndStart();
    connectDeck(ClientCapabilities::hostNotices);
    controller->refreshPermissionNotices();
    ASSERT_EQ(takeReceived().size(), 1u);
    // From here on a request grants the permission, so the withdrawal must come from the request
    // itself: the clock does not move and no refresh is called.
    permissions->setGrantOnRequest(true);
    controller->requestScreenRecordingPermission();
    const auto sent = takeReceived();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].isWithdrawal());
    EXPECT_TRUE(controller->snapshot()->screenRecordingGranted);
    // The status still holds the text from start-up, which shows that a granted request leaves it
    // alone.
    EXPECT_NE(controller->snapshot()->statusText.find("Starting"), std::string::npos) << "no status when granted";
}

TEST_F(Notices, StatusIsAlwaysQueuedSoTheLaterOneWins) {
    // The controller is built but not started, so the status still has its initial text and only
    // the calls below change it.
    build();
    controller->setStatus("first");
    EXPECT_EQ(controller->snapshot()->statusText, "Starting\u2026") << "queued, not assigned at once";
    auto background = scheduler->makeQueue("background");
    // Called from another queue after "first" was queued, so it must be applied after it.
    background->async([&] { controller->setStatus("second"); });
    scheduler->runUntilIdle();
    EXPECT_EQ(controller->snapshot()->statusText, "second");
    // Assigning directly on the main thread would let this status overtake one that is already
    // queued, which would then overwrite it with older text.
    scheduler->mainQueue()->async([&] {
        controller->setStatus("third");
        EXPECT_EQ(controller->snapshot()->statusText, "second") << "also queued on the main thread";
    });
    scheduler->runUntilIdle();
    EXPECT_EQ(controller->snapshot()->statusText, "third");
}

}  // namespace
}  // namespace tavelo
