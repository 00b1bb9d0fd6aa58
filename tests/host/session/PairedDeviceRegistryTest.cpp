/*
 * Checks a list of paired decks that is held in memory and saved to a private JSON file: its
 * order, its size limit, and what happens to a file that is damaged or cannot be read. A test
 * seeds the file or records decks through noteTrusted, then compares devices(), the JSON on disk
 * and the recorded diagnostics. Registries made within one test share the file and the sink, so a
 * second instance shows what the first one saved. Times are passed in as fixed values, which makes
 * the expected order exact.
 */
#include "host/session/PairedDeviceRegistry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/RecordingDiagnosticSink.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// 2026-12-14 09:30:00 UTC, as Unix time (computed outside this code base).
const WallTime kBase = WallTime(seconds(1'797'240'600));
// kBase counted from 2001-01-01 UTC, the zero point of the dates in the file, which lies
// 978,307,200 s after the Unix epoch: 1,797,240,600 - 978,307,200 = 818,933,400.
constexpr double kBaseSinceReferenceDate = 818'933'400.0;

std::string fp(int i) {
    // Room for sixteen hex digits and the terminating null. Zero padding keeps the width fixed:
    // fp(1) is "00000000abc00001".
    char text[17];
    std::snprintf(text, sizeof text, "%016x", 0xabc00000 + i);
    return text;
}

class PairedDeviceRegistryTest : public ::testing::Test {
protected:
    fs::path file() const { return *PairedDeviceRegistry::defaultFileURL(dataFolder); }
    PairedDeviceRegistry make() { return PairedDeviceRegistry(file(), log); }
    nlohmann::json fileJSON() const {
        std::ifstream in(file());
        return nlohmann::json::parse(in);
    }
    void writeFile(const std::string& text) {
        fs::create_directories(file().parent_path());
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // a registry made afterwards reads it. Earlier content is truncated.
        std::ofstream(file()) << text;
    }

    // Must stay ahead of dataFolder, whose initializer reads temp.path(): members are initialized
    // in declaration order.
    test::TempDir temp;
    platform::FixedDataFolder dataFolder{temp.path() / "share"};
    std::shared_ptr<test::RecordingDiagnosticSink> log = std::make_shared<test::RecordingDiagnosticSink>();
};

using test::modeOf;

TEST_F(PairedDeviceRegistryTest, DefaultLocationIsNextToTheIdentity) {
    EXPECT_EQ(file(), temp.path() / "share" / "Tavelo" / "Identity" / "host.paired-devices.json");
    EXPECT_FALSE(PairedDeviceRegistry::defaultFileURL(platform::FixedDataFolder(std::nullopt)));
}

TEST_F(PairedDeviceRegistryTest, WritesThePrivateFileInTheDocumentedForm) {
    auto registry = make();
    // The quarter second shows that the file keeps fractions of a second; 0.25 has an exact binary
    // form, so the comparison below loses nothing.
    registry.noteTrusted(fp(1), "Anna's iPad", "iPad13,4", "relay", kBase + std::chrono::milliseconds(250));

    EXPECT_EQ(modeOf(file()), 0600u);
    EXPECT_EQ(modeOf(file().parent_path()), 0700u);
    const auto json = fileJSON();
    ASSERT_TRUE(json.is_array());
    ASSERT_EQ(json.size(), 1u);
    const auto& object = json[0];
    // A field added to the file fails here even when the six known ones are still right.
    EXPECT_EQ(object.size(), 6u);
    EXPECT_EQ(object["fingerprint"], fp(1));
    EXPECT_EQ(object["name"], "Anna's iPad");
    EXPECT_EQ(object["model"], "iPad13,4");
    EXPECT_EQ(object["lastRoute"], "relay");
    ASSERT_TRUE(object["firstPairedAt"].is_number());
    EXPECT_DOUBLE_EQ(object["firstPairedAt"].get<double>(), kBaseSinceReferenceDate + 0.25);
    EXPECT_DOUBLE_EQ(object["lastSeenAt"].get<double>(), kBaseSinceReferenceDate + 0.25);

    std::ifstream in(file());
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // This rules out a trailing newline as well as indentation.
    EXPECT_EQ(text.find('\n'), std::string::npos) << "compact JSON expected";
}

TEST_F(PairedDeviceRegistryTest, RoundTripsThroughANewInstance) {
    {
        auto registry = make();
        registry.noteTrusted(fp(1), "A", "M1", "LAN", kBase);
        registry.noteTrusted(fp(2), "", "", "relay", kBase + seconds(10));
    }
    auto reloaded = make();
    ASSERT_EQ(reloaded.devices().size(), 2u);
    // The most recently seen deck comes first, so fp(2), seen ten seconds after fp(1), leads the
    // reloaded list.
    EXPECT_EQ(reloaded.devices()[0].fingerprint, fp(2));
    EXPECT_EQ(reloaded.devices()[0].displayName(), "iPad");
    EXPECT_EQ(reloaded.devices()[1].name, "A");
    EXPECT_EQ(reloaded.devices()[1].lastRoute, "LAN");
    EXPECT_EQ(reloaded.devices()[1].lastSeenAt, kBase);
}

TEST_F(PairedDeviceRegistryTest, ASecondPairingUpdatesTheRecordInPlace) {
    auto registry = make();
    registry.noteTrusted(fp(1), "Old name", "Model", "LAN", kBase);
    registry.noteTrusted(fp(2), "Other", "", "LAN", kBase + seconds(5));
    // An empty name or model keeps the stored one, while the route and lastSeenAt are replaced and
    // firstPairedAt stays. The record also returns to the front, because 9 s is later than the 5 s
    // of fp(2).
    registry.noteTrusted(fp(1), "", "", "relay", kBase + seconds(9));

    ASSERT_EQ(registry.devices().size(), 2u);
    const auto& first = registry.devices()[0];
    EXPECT_EQ(first.fingerprint, fp(1));
    EXPECT_EQ(first.name, "Old name");
    EXPECT_EQ(first.model, "Model");
    EXPECT_EQ(first.firstPairedAt, kBase);
    EXPECT_EQ(first.lastSeenAt, kBase + seconds(9));
    EXPECT_EQ(first.lastRoute, "relay");

    // The reference taken above is not read past this call, which changes the list; the checks
    // below ask devices() again.
    registry.noteTrusted(fp(1), "New name", "New model", "LAN", kBase + seconds(10));
    EXPECT_EQ(registry.devices()[0].name, "New name");
    EXPECT_EQ(registry.devices()[0].model, "New model");
}

TEST_F(PairedDeviceRegistryTest, TheSixtyFifthDeckEvictsTheLeastRecentlySeen) {
    auto registry = make();
    // The index sets both fingerprint and time, so fp(0) is the oldest. The 65th record exceeds
    // the limit of 64 and pushes it out, leaving fp(64) at the front and fp(1) at the back.
    for (int i = 0; i < 65; ++i) registry.noteTrusted(fp(i), "", "", "LAN", kBase + seconds(i));
    ASSERT_EQ(registry.devices().size(), 64u);
    EXPECT_EQ(registry.devices().front().fingerprint, fp(64));
    EXPECT_EQ(registry.devices().back().fingerprint, fp(1));
    const auto json = fileJSON();
    ASSERT_EQ(json.size(), 64u);
    for (const auto& object : json) EXPECT_NE(object["fingerprint"], fp(0));
}

TEST_F(PairedDeviceRegistryTest, LoadsOversizedListsWholeAndTrimsOnTheNextRecording) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < 70; ++i) {
        // Dates rise with the index, the reverse of the order expected after loading. They are
        // whole numbers, and "extra" is a key the registry does not write; neither makes the file
        // count as damaged.
        list.push_back({{"fingerprint", fp(i)}, {"name", ""}, {"model", ""}, {"firstPairedAt", i},
                        {"lastSeenAt", i}, {"lastRoute", "LAN"}, {"extra", true}});
    }
    writeFile(list.dump());
    auto registry = make();
    ASSERT_EQ(registry.devices().size(), 70u);
    EXPECT_EQ(registry.devices().front().fingerprint, fp(69));  // sorted most recent first
    // Loading does not apply the limit, recording does: 70 loaded records and this one make 71,
    // and seven of them are dropped from memory and file alike.
    registry.noteTrusted(fp(100), "", "", "LAN", kBase);
    EXPECT_EQ(registry.devices().size(), 64u);
    EXPECT_EQ(fileJSON().size(), 64u);
}

TEST_F(PairedDeviceRegistryTest, DatesFarFromNowStillRoundTrip) {
    // A century either side of 2001 loads back to the second.
    writeFile(R"([{"fingerprint":"a","name":"","model":"","firstPairedAt":-3155760000,"lastSeenAt":3155760000.5,)"
              R"("lastRoute":"LAN"}])");
    auto registry = make();
    ASSERT_EQ(registry.devices().size(), 1u);
    // 3,155,760,000 s is 100 years of 365.25 days. Dates of this size must load, while the 5e10
    // and -2e10 of the damaged-file test must be refused.
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(registry.devices()[0].firstPairedAt), -3155760000.0);
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(registry.devices()[0].lastSeenAt), 3155760000.5);
}

TEST_F(PairedDeviceRegistryTest, LoadingSortsStablyByLastSeen) {
    // "a" and "c" tie at 5 and must keep their file order behind "b" at 9.5, which an unstable
    // sort would not guarantee. The second object lists its keys in another order, which must not
    // matter.
    writeFile(R"([{"fingerprint":"a","name":"","model":"","firstPairedAt":0,"lastSeenAt":5,"lastRoute":"LAN"},
                  {"lastRoute":"LAN","fingerprint":"b","name":"","model":"","firstPairedAt":0,"lastSeenAt":9.5},
                  {"fingerprint":"c","name":"","model":"","firstPairedAt":0,"lastSeenAt":5,"lastRoute":"LAN"}])");
    auto registry = make();
    std::vector<std::string> order;
    for (const auto& record : registry.devices()) order.push_back(record.fingerprint);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c"}));
}

TEST_F(PairedDeviceRegistryTest, ADamagedFileLoadsEmptyAndIsKeptAsideBeforeTheNextSave) {
    // In turn: a missing key, a date given as a string, an object where the array belongs, two
    // dates out of range, and JSON that breaks off. Valid JSON of the wrong shape is treated just
    // like a syntax error.
    const std::string damaged[] = {
        R"([{"fingerprint":"a","name":"","model":"","firstPairedAt":0,"lastSeenAt":5}])",  // no lastRoute
        R"([{"fingerprint":"a","name":"","model":"","firstPairedAt":"0","lastSeenAt":5,"lastRoute":"LAN"}])",
        R"({"fingerprint":"a"})",
        // Dates far beyond what the clock can hold.
        R"([{"fingerprint":"a","name":"","model":"","firstPairedAt":0,"lastSeenAt":5e10,"lastRoute":"LAN"}])",
        R"([{"fingerprint":"a","name":"","model":"","firstPairedAt":-2e10,"lastSeenAt":5,"lastRoute":"LAN"}])",
        "[{",
    };
    for (const auto& text : damaged) {
        SCOPED_TRACE(text);
        writeFile(text);
        auto registry = make();
        EXPECT_TRUE(registry.devices().empty());
        // The first change after a failed load triggers both steps: the damaged bytes go to the
        // ".corrupt" file unchanged, then a fresh list with this single record takes the original
        // name.
        registry.noteTrusted(fp(1), "", "", "LAN", kBase);
        std::ifstream aside(fs::path(file().string() + ".corrupt"));
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), text);
        EXPECT_EQ(fileJSON().size(), 1u);
        EXPECT_TRUE(log->contains("damaged"));
        // Frees the name for the next round; with a copy still there, the next one would go to
        // ".corrupt-2".
        fs::remove(fs::path(file().string() + ".corrupt"));
    }
}

TEST_F(PairedDeviceRegistryTest, ASecondDamagedFileDoesNotReplaceTheFirstCopy) {
    writeFile("[{first");
    make().noteTrusted(fp(1), "", "", "LAN", kBase);
    writeFile("[{second");
    // This second registry finds ".corrupt" taken and must pick a numbered name, so the earlier
    // copy survives.
    make().noteTrusted(fp(2), "", "", "LAN", kBase);
    auto contentOf = [](const fs::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(contentOf(fs::path(file().string() + ".corrupt")), "[{first");
    EXPECT_EQ(contentOf(fs::path(file().string() + ".corrupt-2")), "[{second");
}

// A list that is there but cannot be read is not damaged: every paired deck
// would be forgotten if it were replaced. It stays as it is until it reads.
TEST_F(PairedDeviceRegistryTest, AFileThatCannotBeReadIsNeverWrittenOver) {
    {
        auto registry = make();
        registry.noteTrusted(fp(1), "Anna's iPad", "", "LAN", kBase);
    }
    const auto original = fileJSON();
    const fs::path folder = file().parent_path();
    ::chmod(folder.c_str(), 0777);  // others could have put anything here: not ours
    {
        auto registry = make();
        EXPECT_TRUE(registry.devices().empty());
        registry.noteTrusted(fp(2), "", "", "LAN", kBase);
        // The pairing still counts in memory although nothing is saved.
        EXPECT_EQ(registry.devices().size(), 1u);
    }
    EXPECT_TRUE(log->contains("cannot read the paired-device list"));
    EXPECT_TRUE(log->contains("not written over"));
    ::chmod(folder.c_str(), 0700);
    // Compared only after the folder mode is restored; the content must be that of the first
    // registry, without fp(2).
    EXPECT_EQ(fileJSON(), original);
    EXPECT_FALSE(fs::exists(fs::path(file().string() + ".corrupt")));

    // Readable again before any change: the list is loaded and the change lands on it.
    fs::create_hard_link(file(), folder.parent_path() / "second-name");
    // The second hard link keeps this registry from loading the list, so it starts empty.
    auto registry = make();
    EXPECT_TRUE(registry.devices().empty());
    fs::remove(folder.parent_path() / "second-name");
    // With the extra link gone, this call reads the file again before recording. fp(1) from disk
    // ends up behind fp(3), which was seen one second later.
    registry.noteTrusted(fp(3), "", "", "relay", kBase + seconds(1));
    ASSERT_EQ(registry.devices().size(), 2u);
    EXPECT_EQ(registry.devices()[1].fingerprint, fp(1));
    EXPECT_EQ(make().devices().size(), 2u);
}

TEST_F(PairedDeviceRegistryTest, RemovingAnUnknownDeckDoesNotRewriteTheFile) {
    auto registry = make();
    registry.noteTrusted(fp(1), "", "", "LAN", kBase);
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    registry.remove(fp(2));
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);  // every save renames a new file into place

    registry.remove(fp(1));
    EXPECT_TRUE(registry.devices().empty());
    // Removing the last deck leaves an empty array on disk and does not delete the file.
    EXPECT_EQ(fileJSON(), nlohmann::json::array());
}

TEST_F(PairedDeviceRegistryTest, WithoutAFolderTheListLivesInMemoryAndThatIsReported) {
    // No path at all is a valid setup: recording works as usual, and the sink is told that nothing
    // will be saved.
    PairedDeviceRegistry registry(std::nullopt, log);
    registry.noteTrusted(fp(1), "", "", "LAN", kBase);
    EXPECT_EQ(registry.devices().size(), 1u);
    EXPECT_TRUE(log->contains("memory only"));
}

TEST(PairedDeviceRecordTest, DisplayNameFallsBackToModelThenIPad) {
    struct Case {
        std::string name, model, expected;
    };
    for (const auto& c : {Case{"Anna", "iPad13,4", "Anna"}, Case{"", "iPad13,4", "iPad13,4"}, Case{"", "", "iPad"}}) {
        PairedDeviceRecord record;
        record.name = c.name;
        record.model = c.model;
        EXPECT_EQ(record.displayName(), c.expected);
    }
}

}  // namespace
}  // namespace tavelo
