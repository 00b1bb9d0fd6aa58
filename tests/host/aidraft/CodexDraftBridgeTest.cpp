/*
 * Drives the path from a saved draft configuration to a link handed to a simulated app opener, and
 * checks what may pass at each stage. The first tests call the static link builder alone, for its
 * escaping, its size limit and its refusals. The later ones use Bench, which wires bridge,
 * application and simulated apps to a virtual scheduler, so queued work runs when a test asks for
 * it. A settings problem is answered at once, whereas a result that depends on the app arrives
 * after the queues have run. An answer of true needs both an accepted installed app and a matching
 * report from the open call.
 */
#include "host/aidraft/CodexDraftBridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/runtime/VirtualScheduler.h"
#include "host/aidraft/CodexDraftApplication.h"
#include "platform/sim/SimAppOpener.h"
#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"

namespace tavelo::host {
namespace {

namespace fs = std::filesystem;

// Lower case, the form the link builder gives back. The upper-case input in LinkTable must come
// out as this text.
constexpr const char* kUUID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// One message serves both ends of the limit, so a blank draft and one of 8193 bytes are expected
// to produce the same text.
constexpr const char* kDraftMessage = "草稿不能为空，也不能超过 8192 字节。";
constexpr const char* kAppMessage = "未找到支持 Codex 草稿链接的桌面 App，请先在这台 Mac 安装或更新 Codex。";

// Returns the message of the DraftError, or an empty string when the link was built. Any other
// exception type passes through and fails the test.
std::string draftErrorOf(std::string_view reference, const std::optional<std::string>& text) {
    try {
        (void)CodexDraftBridge::draftURL(reference, text);
    } catch (const DraftError& error) {
        return error.message();
    }
    return "";
}

// The query of a link split into its items.
std::vector<std::string> queryItems(const std::string& url) {
    std::vector<std::string> items;
    const size_t question = url.find('?');
    if (question == std::string::npos) return items;
    std::string query = url.substr(question + 1);
    size_t start = 0;
    for (;;) {
        const size_t amp = query.find('&', start);
        // For the last item amp is npos, and amp - start is then still far larger than the rest of
        // the string; substr cuts it to what is left.
        items.push_back(query.substr(start, amp - start));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return items;
}

TEST(CodexDraftBridgeTest, LinkTable) {
    const std::string base = std::string("codex://threads/") + kUUID;
    EXPECT_EQ(CodexDraftBridge::draftURL(std::string("  ") + kUUID + "\n"), base);
    EXPECT_EQ(CodexDraftBridge::draftURL("CODEX://threads/3F2504E0-4F89-41D3-9A0C-0305E82C3301"), base);
    // The plus sign has to be escaped, because many query decoders read a bare + as a space and
    // the draft would change.
    EXPECT_EQ(CodexDraftBridge::draftURL(kUUID, "a+b"), base + "?prompt=a%2Bb");
    EXPECT_EQ(CodexDraftBridge::draftURL(kUUID, " x "), base + "?prompt=%20x%20") << "the text is sent untrimmed";
    EXPECT_EQ(CodexDraftBridge::draftURL(kUUID, "A-z.0_9~"), base + "?prompt=A-z.0_9~");
    // Escaping works on UTF-8 bytes, so this one character becomes three escapes.
    EXPECT_EQ(CodexDraftBridge::draftURL(kUUID, "中"), base + "?prompt=%E4%B8%AD");

    const std::string hostile = CodexDraftBridge::draftURL(kUUID, "a+b&c=d#e");
    // The text contains &, = and #, yet the query must still split into a single item. An
    // unescaped & would start a second parameter, and an unescaped # would cut the rest off as a
    // fragment.
    EXPECT_EQ(queryItems(hostile), std::vector<std::string>{"prompt=a%2Bb%26c%3Dd%23e"});
    EXPECT_EQ(hostile.find('#'), std::string::npos) << "no fragment";
    const std::string injected = CodexDraftBridge::draftURL(kUUID, "x&prompt=evil\n/?");
    EXPECT_EQ(queryItems(injected).size(), 1u) << injected;

    // Trimming applies to the ends of the reference alone: a space or newline inside the UUID is
    // refused, and so is a link with a trailing slash, an empty query, a fragment, a port or a
    // user name.
    for (const std::string& bad : {std::string(kUUID).insert(8, " "), std::string(kUUID).insert(4, "\n"),
                                  base + "/", base + "?", base + "#x", std::string("codex://threads:1/") + kUUID,
                                  std::string("codex://me@threads/") + kUUID}) {
        EXPECT_EQ(draftErrorOf(bad, std::nullopt), "请填写已有 Codex 任务的 UUID，或 codex://threads/任务 UUID 链接。")
            << bad;
    }
}

TEST(CodexDraftBridgeTest, DraftTextLimits) {
    EXPECT_EQ(draftErrorOf(kUUID, std::string(8192, 'x')), "");
    EXPECT_EQ(draftErrorOf(kUUID, std::string(8193, 'x')), kDraftMessage);
    // 8190 letters plus a space and a newline make exactly 8192 bytes. With 8191 letters the total
    // is 8193 and the draft is refused, although its trimmed text would fit.
    EXPECT_EQ(draftErrorOf(kUUID, std::string(8190, 'x') + " \n"), "") << "counted untrimmed: 8192 bytes";
    EXPECT_EQ(draftErrorOf(kUUID, std::string(8191, 'x') + " \n"), kDraftMessage) << "counted untrimmed: 8193";
    // The last three bytes are the ideographic space U+3000, so the blank check has to know
    // Unicode white space and not just the ASCII kind.
    EXPECT_EQ(draftErrorOf(kUUID, " \n\t\xE3\x80\x80"), kDraftMessage);
    EXPECT_EQ(draftErrorOf(kUUID, ""), kDraftMessage);
    // No text at all is valid and gives a link without a prompt, unlike the empty string above.
    EXPECT_EQ(draftErrorOf(kUUID, std::nullopt), "");
}

// Builds an app that passes the checks. The identifier appears in the bundle, in the signature and
// in the report after opening, and the team matches the one Bench passes in; the table below
// spoils one of these at a time.
platform::SimAppOpener::App codexApp(const std::string& scheme = "codex") {
    platform::SimAppOpener::App app;
    app.bundle.location = "/Applications/Codex.app";
    app.bundle.identifier = "com.openai.codex";
    app.bundle.info = {{"CFBundleURLTypes", {{{"CFBundleURLName", "Codex"}, {"CFBundleURLSchemes", {scheme}}}}}};
    app.signature = platform::SimAppOpener::Signature{"com.openai.codex", "TEAM1234"};
    app.reportOnOpen.runningApplication = "com.openai.codex";
    return app;
}

// Members are initialised in the order they are declared, and later ones use earlier ones:
// application needs apps, scheduler and log, folder needs temp, and bridge needs folder,
// application and scheduler. Keep that order when adding a member.
struct Bench {
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimAppOpener> apps = std::make_shared<platform::SimAppOpener>();
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
    std::shared_ptr<CodexDraftApplication> application =
        std::make_shared<CodexDraftApplication>(apps, scheduler->mainQueue(), log, "TEAM1234");
    test::TempDir temp;
    fs::path folder = temp.path() / "draft";
    CodexDraftBridge bridge{folder, application, scheduler->mainQueue(), scheduler->makeQueue("draft")};

    Bench() { apps->install("com.openai.codex", codexApp()); }

    // Runs openConfiguredTask; returns the answers given before and after the
    // main queue ran.
    std::pair<std::vector<bool>, std::vector<bool>> open() {
        std::vector<bool> answers;
        bridge.openConfiguredTask([&answers](bool opened) { answers.push_back(opened); });
        // A copy, since answers may grow while the scheduler runs. The second list includes the
        // first, so {false} in both means one early answer that was not repeated.
        const auto before = answers;
        scheduler->runUntilIdle();
        return {before, answers};
    }
};

TEST(CodexDraftBridgeTest, OpensTheConfiguredTaskEvenWhenSwitchedOff) {
    Bench b;
    // The last argument is the enabled flag. Opening the configured task must work without it.
    CodexDraftConfiguration(kUUID, "Notes", false).save(b.folder);
    const auto [before, after] = b.open();
    EXPECT_TRUE(before.empty()) << "the answer comes on the main queue";
    EXPECT_EQ(after, std::vector<bool>{true});
    ASSERT_EQ(b.apps->openRequests().size(), 1u);
    EXPECT_EQ(b.apps->openRequests()[0].url, std::string("codex://threads/") + kUUID);
    EXPECT_EQ(b.apps->openRequests()[0].location, "/Applications/Codex.app");
    EXPECT_TRUE(b.apps->openRequests()[0].activate);
    EXPECT_EQ(b.application->applicationURL(), fs::path("/Applications/Codex.app"));
    EXPECT_FALSE(b.application->availabilityError());
}

TEST(CodexDraftBridgeTest, SettingsProblemsAnswerFalseAtOnce) {
    Bench b;
    auto [before, after] = b.open();  // no settings file
    EXPECT_EQ(before, std::vector<bool>{false});
    EXPECT_EQ(after, std::vector<bool>{false});

    fs::create_directories(b.folder);
    ::chmod(b.folder.c_str(), 0700);
    // Folder and file get private modes, so the upper-case thread ID is what makes these settings
    // unacceptable. The stream is a temporary and is closed before the chmod that follows.
    std::ofstream(b.folder / "ai-draft-assistant.json")
        << R"({"enabled":true,"threadID":"3F2504E0-4F89-41D3-9A0C-0305E82C3301","taskName":"n"})";
    ::chmod((b.folder / "ai-draft-assistant.json").c_str(), 0600);
    std::tie(before, after) = b.open();
    EXPECT_EQ(before, std::vector<bool>{false});
    EXPECT_EQ(after, std::vector<bool>{false});
    EXPECT_TRUE(b.apps->openRequests().empty());
}

TEST(CodexDraftBridgeTest, OnlyTheGenuineAppWithTheSchemeReceivesTheLink) {
    // The two flags separate the stages. With available false, no open request may be made; with
    // available true and opened false, one request goes out but its outcome does not confirm the
    // app.
    struct Case {
        const char* name;
        std::function<void(platform::SimAppOpener&)> change;
        bool available;
        bool opened;
    };
    const std::vector<Case> cases = {
        {"genuine", [](platform::SimAppOpener&) {}, true, true},
        {"not installed", [](platform::SimAppOpener& a) { a.uninstall("com.openai.codex"); }, false, false},
        {"scheme with a capital C", [](platform::SimAppOpener& a) { a.install("com.openai.codex", codexApp("Codex")); },
         false, false},
        {"bundle declares another identifier",
         [](platform::SimAppOpener& a) {
             auto app = codexApp();
             // Differs from the requested identifier in one capital letter, so the comparison has
             // to respect case.
             app.bundle.identifier = "com.openai.Codex";
             a.install("com.openai.codex", app);
         },
         false, false},
        {"bundle unreadable",
         [](platform::SimAppOpener& a) {
             auto app = codexApp();
             app.bundle.identifier.reset();
             a.install("com.openai.codex", app);
         },
         false, false},
        {"URL types not a list of dictionaries",
         [](platform::SimAppOpener& a) {
             auto app = codexApp();
             // Adds a bare string beside the valid dictionary. The scheme is still declared there,
             // but a list of mixed kinds is refused as a whole.
             app.bundle.info["CFBundleURLTypes"].push_back("codex");
             a.install("com.openai.codex", app);
         },
         false, false},
        {"schemes in a later entry",
         [](platform::SimAppOpener& a) {
             auto app = codexApp();
             // The first entry mixes a number into its schemes, and the second lists the wanted
             // scheme in second place. Neither may keep the app from being found.
             app.bundle.info["CFBundleURLTypes"] = {{{"CFBundleURLSchemes", {1, "codex"}}},
                                                    {{"CFBundleURLSchemes", {"other", "codex"}}}};
             a.install("com.openai.codex", app);
         },
         true, true},
        {"signed by another team",
         [](platform::SimAppOpener& a) {
             auto app = codexApp();
             app.signature->team = "EVIL0000";
             a.install("com.openai.codex", app);
         },
         false, false},
        {"unsigned copy",
         [](platform::SimAppOpener& a) {
             auto app = codexApp();
             app.signature.reset();
             a.install("com.openai.codex", app);
         },
         false, false},
        {"another app answers",
         [](platform::SimAppOpener& a) {
             auto app = codexApp();
             app.reportOnOpen.runningApplication = "com.example.other";
             a.install("com.openai.codex", app);
         },
         true, false},
        {"no running app reported",
         [](platform::SimAppOpener& a) {
             auto app = codexApp();
             app.reportOnOpen.runningApplication.reset();
             a.install("com.openai.codex", app);
         },
         true, false},
        {"open error",
         [](platform::SimAppOpener& a) {
             auto app = codexApp();
             // The report still names the right running app, so the error has to outweigh it.
             app.reportOnOpen.error = "launch failed";
             a.install("com.openai.codex", app);
         },
         true, false},
    };
    for (const Case& c : cases) {
        Bench b;
        CodexDraftConfiguration(kUUID, "Notes", true).save(b.folder);
        // Runs after Bench has installed the accepted app, so a case replaces or removes that one.
        c.change(*b.apps);
        EXPECT_EQ(b.application->availabilityError(), c.available ? std::nullopt : std::optional<std::string>(kAppMessage))
            << c.name;
        const auto [before, after] = b.open();
        EXPECT_TRUE(before.empty()) << c.name;
        EXPECT_EQ(after, std::vector<bool>{c.opened}) << c.name;
        EXPECT_EQ(b.apps->openRequests().size(), c.available ? 1u : 0u) << c.name;
    }
}

TEST(CodexDraftBridgeTest, ASignerMismatchIsReported) {
    Bench b;
    auto app = codexApp();
    app.signature->team = "EVIL0000";
    b.apps->install("com.openai.codex", app);
    std::vector<bool> answers;
    // The scheduler is not run here, so the application must deliver a refusal before open
    // returns. Through the bridge the same refusal comes later, because the bridge gets to the
    // application by way of its queues.
    b.application->open(std::string("codex://threads/") + kUUID, [&](bool opened) { answers.push_back(opened); });
    EXPECT_EQ(answers, std::vector<bool>{false});
    EXPECT_TRUE(b.log->contains("EVIL0000")) << "the refusal names the signer";
    EXPECT_TRUE(b.apps->openRequests().empty());
}

TEST(CodexDraftBridgeTest, ReceiptJsonUsesTheStateNumber) {
    const CodexDraftBridge::Receipt receipt{"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "deck", AICommandState::draftOpened};
    const nlohmann::json json = receipt;
    // The number is part of the stored format, so renumbering AICommandState would change the
    // meaning of receipts already written.
    EXPECT_EQ(json["state"], 6);
    EXPECT_EQ(json.get<CodexDraftBridge::Receipt>(), receipt);
}

}  // namespace
}  // namespace tavelo::host
