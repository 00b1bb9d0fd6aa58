/*
 * These tests drive the diagnostic log from the record call to the bytes on disk, checking stamps,
 * modes, rotation, counting of repeated lines and redaction. Most run on a virtual scheduler,
 * where a record reaches the file only once the scheduler runs and the clock moves only when a
 * test advances it, so whole files can be compared exactly. File cases share a fixture with a
 * temporary folder and a list that collects the log's own failure reports. Sanitizer cases make a
 * log with no folder and call its text functions directly. One case uses real threads and must
 * drain the log before reading.
 */
#include "host/session/HostDiagnosticLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/runtime/ThreadScheduler.h"
#include "base/runtime/VirtualScheduler.h"
#include "host/session/DiagnosticLines.h"
#include "support/TestEnvironment.h"

namespace tavelo {
namespace {

namespace fs = std::filesystem;

using test::readFile;

using test::modeOf;

// The parent folder must already exist, because a failed open is not reported here. The temporary
// stream closes at the end of its statement, so all bytes are on disk before the mode is set, and
// chmod gives 0600 whatever the umask is.
void writePrivate(const fs::path& path, size_t bytes) {
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    ::chmod(path.c_str(), 0600);
}

std::string repeat(std::string_view unit, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// Member order matters: the log is built from the folder path, the scheduler and a callback that
// writes to `internal`, so it is declared last and destroyed first. The log is given only "data"
// and adds "TaveloHost" itself, and neither folder exists when a test starts.
struct LogFixture : ::testing::Test {
    test::TempDir dir;
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    fs::path folder = dir.path() / "data" / "TaveloHost";
    std::vector<std::string> internal;
    std::shared_ptr<HostDiagnosticLog> log =
        HostDiagnosticLog::create(platform::FixedDataFolder(dir.path() / "data"), *scheduler,
                                  [this](const std::string& line) { internal.push_back(line); });

    fs::path logFile() const { return folder / "host.log"; }
    fs::path rotatedFile() const { return folder / "host.log.1"; }
    // Runs the queued write to its end, so a test can look at the files on the next line. Virtual
    // time does not move here, which is why records without an advance between them carry the same
    // stamp.
    void record(std::string_view category, std::string_view message) {
        log->record(category, message);
        scheduler->runUntilIdle();
    }
};

TEST_F(LogFixture, WritesOneStampedLinePerRecordInAPrivateFolder) {
    log->record("lifecycle", "host started");
    EXPECT_FALSE(fs::exists(folder)) << "nothing is written on the caller's thread";
    // The first line is written out before the clock moves, so it keeps second 0 while the next
    // one shows 1.250.
    scheduler->runUntilIdle();
    scheduler->advance(1.25);
    record("power", "system will sleep");
    EXPECT_EQ(readFile(logFile()),
              "2026-01-01T00:00:00.000Z [lifecycle] host started\n"
              "2026-01-01T00:00:01.250Z [power] system will sleep\n");
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(logFile()), 0600u);
    // The `struct` keyword is needed because the function `stat` hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_TRUE(internal.empty());
}

TEST_F(LogFixture, ALineReachingExactlyTheLimitIsAppendedOneByteMoreRotates) {
    fs::create_directories(folder);
    // A line is 30 bytes plus the message for category "t".
    const size_t line = 30 + 10;
    // Leaves room for exactly one 40-byte line: 24 bytes of stamp, a space, "[t]", a space, ten
    // letters and the newline. The limit itself is therefore still an allowed size.
    writePrivate(logFile(), HostDiagnosticLog::maxBytes - line);
    record("t", std::string(10, 'a'));
    EXPECT_EQ(fs::file_size(logFile()), HostDiagnosticLog::maxBytes);
    EXPECT_FALSE(fs::exists(rotatedFile()));

    record("t", "b");  // would pass the limit: host.log becomes host.log.1
    EXPECT_EQ(fs::file_size(rotatedFile()), HostDiagnosticLog::maxBytes);
    EXPECT_EQ(modeOf(rotatedFile()), 0600u);
    EXPECT_EQ(readFile(logFile()), "2026-01-01T00:00:00.000Z [t] b\n");
    EXPECT_EQ(modeOf(logFile()), 0600u);
}

// The file starts at maxBytes - 40 and the line has 41 bytes, so appending would end at maxBytes +
// 1. The old log moves aside without the new line, and the 123-byte file that held the rotated
// name is replaced, not extended.
TEST_F(LogFixture, OneByteOverTheLimitRotatesAndReplacesAnOlderRotatedFile) {
    fs::create_directories(folder);
    writePrivate(logFile(), HostDiagnosticLog::maxBytes - 40);
    writePrivate(rotatedFile(), 123);
    record("t", std::string(11, 'a'));  // 41 bytes: one too many
    EXPECT_EQ(fs::file_size(rotatedFile()), HostDiagnosticLog::maxBytes - 40);
    EXPECT_EQ(fs::file_size(logFile()), 41u);
}

// A log already past the limit before anything is appended is thrown away, so a rotated file never
// takes over an oversized one. The earlier 100-byte rotated file goes too, and only the new line
// is left.
TEST_F(LogFixture, AnOversizedLogIsDeletedNotRotated) {
    fs::create_directories(folder);
    writePrivate(logFile(), HostDiagnosticLog::maxBytes + 1);
    writePrivate(rotatedFile(), 100);
    record("t", "fresh");
    EXPECT_FALSE(fs::exists(rotatedFile())) << "the rotated file goes before the check";
    EXPECT_EQ(readFile(logFile()), "2026-01-01T00:00:00.000Z [t] fresh\n");
}

// No host.log exists at the start, so nothing could rotate; the rotated file's size is checked on
// an ordinary write as well.
TEST_F(LogFixture, AnOversizedRotatedFileIsDeletedEvenWithoutARotation) {
    fs::create_directories(folder);
    writePrivate(rotatedFile(), HostDiagnosticLog::maxBytes + 1);
    record("t", "x");
    EXPECT_FALSE(fs::exists(rotatedFile()));
    EXPECT_TRUE(fs::exists(logFile()));
}

// The folder and file are made when needed at each write, not once at creation. A log that went on
// writing to the file it first opened would lose "two" here.
TEST_F(LogFixture, ARemovedFolderIsMadeAgain) {
    record("t", "one");
    fs::remove_all(folder);
    record("t", "two");
    EXPECT_EQ(readFile(logFile()), "2026-01-01T00:00:00.000Z [t] two\n");
    EXPECT_EQ(modeOf(folder), 0700u);
}

// Writing through the link would put the line in a file outside the log folder. The write must
// fail instead, leave the target empty and give exactly one report to the callback.
TEST_F(LogFixture, ALinkPlantedAsTheLogIsNeverFollowed) {
    fs::create_directories(folder);
    const fs::path target = dir.path() / "elsewhere";
    std::ofstream(target) << "";
    fs::create_symlink(target, logFile());
    record("t", "secretless but misdirected");
    EXPECT_EQ(readFile(target), "");
    ASSERT_EQ(internal.size(), 1u);
    // `rfind` with position 0 can match only at the start, so this is a prefix test; the rest of
    // the text is left open.
    EXPECT_EQ(internal[0].rfind("Persistent diagnostic write failed: ", 0), 0u) << internal[0];
}

TEST_F(LogFixture, WithoutADataFolderRecordsAreDropped) {
    auto none = HostDiagnosticLog::create(platform::FixedDataFolder(std::nullopt), *scheduler);
    none->record("t", "x");
    scheduler->runUntilIdle();
    EXPECT_FALSE(none->logURL().has_value());
}

// Four writers of 50 records each must give 200 newlines. Joining first makes sure every record
// has been handed over, and draining then waits for the writes, which happen on the scheduler's
// threads; reading earlier could find fewer lines.
TEST_F(LogFixture, RecordsFromManyThreadsEachLandWhole) {
    auto threads = ThreadScheduler::create(4);
    auto real = HostDiagnosticLog::create(platform::FixedDataFolder(dir.path() / "real"), *threads);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&real, t] {
            for (int i = 0; i < 50; ++i) real->record("t" + std::to_string(t), "line " + std::to_string(i));
        });
    }
    for (auto& w : writers) w.join();
    real->drain();
    const std::string text = readFile(dir.path() / "real" / "TaveloHost" / "host.log");
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
    threads->shutdown();
}

TEST_F(LogFixture, AFloodOfOneKindLeavesALineASecondWithItsCountAndTheSessionsLinesAroundIt) {
    record("session", "connection activated route=LAN generation=7");
    // 20,000 dropped answers, 2,048 a second; the session's own lines go on
    // meanwhile, the same line twice in a row included.
    std::vector<std::string> sessionLines;
    for (int i = 0; i < 20'000; ++i) {
        // Only the number changes from line to line, so all 20,000 count as one kind. The last one
        // carries 4,194,304 + 19,999 = 4,214,303, the value expected in the final line.
        log->recordRepeatable("apps", "app list dropped: " + std::to_string(4'194'304 + i) + " bytes wait to be sent");
        if (i % 5'000 == 0) {
            for (int twice = 0; twice < 2; ++twice) {
                log->record("session", "video epoch " + std::to_string(i) + " acknowledged");
                sessionLines.push_back("[session] video epoch " + std::to_string(i) + " acknowledged");
            }
        }
        scheduler->advance(1.0 / 2'048);
    }
    // The flood lasts about 9.8 seconds and its last lines are still only counted at that point.
    // Two more seconds let that count come due and be written.
    scheduler->advance(2);

    EXPECT_FALSE(fs::exists(rotatedFile()));
    const auto lines = test::diagnosticMessages(logFile());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "[session] connection activated route=LAN generation=7");
    std::vector<std::string> session;
    size_t floodLines = 0;
    size_t requests = 0;
    for (const auto& line : lines) {
        if (line.starts_with("[session] video epoch")) session.push_back(line);
        if (!line.starts_with("[apps] app list dropped: ")) continue;
        ++floodLines;
        // Adds up how many requests each written line stands for, so the total shows that holding
        // lines back lost none of them.
        requests += test::repeatsIn(line);
    }
    EXPECT_EQ(session, sessionLines);
    // A burst of ten, then about one line a second, each with its count; the
    // last says where the flood ended.
    EXPECT_LE(floodLines, 22u);
    EXPECT_EQ(requests, 20'000u);
    EXPECT_TRUE(lines.back().starts_with("[apps] app list dropped: 4214303 bytes wait to be sent (")) << lines.back();
    EXPECT_GT(test::repeatsIn(lines.back()), 1u);
}

// Each kind has its own burst of ten. Past it, lines are counted, and one line carrying the newest
// text and the count is written a second after the first counted one. The count includes the line
// shown: 11, 12 and 13 are held back, so the line for 13 says 3. Draining writes what is still
// owed without waiting out the second.
TEST_F(LogFixture, RepeatedLinesAreCountedByKindPastABurstAndWhatIsOwedIsWrittenWhenTheLogDrains) {
    auto repeatable = [this](std::string_view category, int bytes) {
        log->recordRepeatable(category, "app list dropped: " + std::to_string(bytes) + " bytes wait to be sent");
        scheduler->runUntilIdle();
    };
    // Twelve lines whose numbers alone differ: ten are written, two counted.
    for (int bytes = 1; bytes <= 12; ++bytes) repeatable("apps", bytes);
    // Other words, or another category: kinds of their own.
    log->recordRepeatable("apps", "app icons requested=1 dropped: 30 bytes wait to be sent");
    repeatable("clipboard", 40);
    record("session", "channel failed generation=1");  // ordinary lines are never counted
    record("session", "channel failed generation=1");
    scheduler->advance(0.5);
    repeatable("apps", 13);
    scheduler->advance(0.5);  // a second after the first counted line: the count
    scheduler->advance(0.5);
    repeatable("apps", 14);   // too soon for another line of its own: counted
    scheduler->advance(5.5);  // a line's worth gained back: written at once
    repeatable("apps", 15);
    scheduler->advance(0.25);
    repeatable("apps", 16);
    log->drain();
    scheduler->advance(5);

    std::string expected;
    for (int bytes = 1; bytes <= 10; ++bytes) {
        expected += "2026-01-01T00:00:00.000Z [apps] app list dropped: " + std::to_string(bytes) +
                    " bytes wait to be sent\n";
    }
    expected +=
        "2026-01-01T00:00:00.000Z [apps] app icons requested=1 dropped: 30 bytes wait to be sent\n"
        "2026-01-01T00:00:00.000Z [clipboard] app list dropped: 40 bytes wait to be sent\n"
        "2026-01-01T00:00:00.000Z [session] channel failed generation=1\n"
        "2026-01-01T00:00:00.000Z [session] channel failed generation=1\n"
        "2026-01-01T00:00:01.000Z [apps] app list dropped: 13 bytes wait to be sent (3 more like this in the last "
        "second)\n"
        "2026-01-01T00:00:02.500Z [apps] app list dropped: 14 bytes wait to be sent (1 more like this in the last "
        "second)\n"
        "2026-01-01T00:00:07.000Z [apps] app list dropped: 15 bytes wait to be sent\n"
        "2026-01-01T00:00:07.250Z [apps] app list dropped: 16 bytes wait to be sent (1 more like this in the last "
        "second)\n";
    EXPECT_EQ(readFile(logFile()), expected);
}

TEST(HostDiagnosticLogSanitizer, Categories) {
    auto scheduler = VirtualScheduler::create();
    // Without a folder nothing can be written, but the text functions work all the same.
    auto log = HostDiagnosticLog::create(std::nullopt, scheduler->makeQueue("log"), scheduler->clock());
    // Letters of any script, marks, digits, "-" and "_" stay, and each other character becomes one
    // "_". The cut is at 32 scalars, not bytes: 20 accented letters are 40 scalars, so 16 of them
    // remain.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"lifecycle", "lifecycle"},
        {"diagnostic-file_2", "diagnostic-file_2"},
        {"a b/c", "a_b_c"},
        {"a.b", "a_b"},
        {std::string(40, 'k'), std::string(32, 'k')},
        {"会话", "会话"},
        {repeat("会", 40), repeat("会", 32)},
        {"e\u0301t\u00e9", "e\u0301t\u00e9"},  // a combining mark is a mark: kept
        // Every scalar counts as one character, a combining mark too.
        {repeat("e\u0301", 20), repeat("e\u0301", 16)},
        {"", ""},
        {"[x]\n", "_x__"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(log->sanitizeCategory(input), expected) << input;
}

TEST(HostDiagnosticLogSanitizer, Messages) {
    auto scheduler = VirtualScheduler::create();
    auto log = HostDiagnosticLog::create(std::nullopt, scheduler->makeQueue("log"), scheduler->clock());
    // A secret's key must be a whole word followed by ":" or "=", which is why "pinned=3" stays.
    // The key keeps its spelling, the separator becomes "=", and the value ends at a space, "," or
    // ";" unless it is quoted. Each line break becomes a space of its own, so "\r\n" gives two,
    // while other controls become U+FFFD and a tab is kept.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"one\ntwo", "one two"},
        {"one\r\ntwo", "one  two"},
        {"pin=123456", "pin=<redacted>"},
        {"PIN : 123456 then", "PIN=<redacted> then"},
        {"token=abc,def", "token=<redacted>,def"},
        {"room: 'a b c' kept", "room=<redacted> kept"},
        {"authorization=\"x y\" kept", "authorization=<redacted> kept"},
        {"code=42", "code=<redacted>"},
        {"relay rejected verdict=clockSkew code=409", "relay rejected verdict=clockSkew code=<redacted>"},
        {"pairingcode=ABCDE-12345", "pairingcode=<redacted>"},
        {"pairing-code: X", "pairing-code=<redacted>"},
        {"Pairing_Code=X", "Pairing_Code=<redacted>"},
        {"pairing code=X", "pairing code=<redacted>"},
        {"pinned=3 codec=hevc", "pinned=3 codec=hevc"},
        {"pin 1234 without separator", "pin 1234 without separator"},
        {"Authorization: Bearer abc.def-ghi", "Authorization=<redacted>"},
        {"authorization=Basic dXNlcjpwYXNz; next", "authorization=<redacted>; next"},
        {"sent header Bearer abc", "sent header Bearer <redacted>"},
        {"GET https://relay.example/ws?room=r1&token=t ok", "GET https://relay.example/ws?<redacted> ok"},
        {"see http://x.test/path ok", "see http://x.test/path ok"},
        {"HTTPS://A.B/c?d", "HTTPS://A.B/c?<redacted>"},
        // A peer's name can carry controls: none reaches the file.
        {"hello name=\x1b]0;x\x07\x08 \xC2\x85 \xE2\x80\xA8 \xE2\x80\xA9 \xE2\x80\xAE" "end\tok",
         "hello name=\xEF\xBF\xBD]0;x\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD \xEF\xBF\xBD "
         "\xEF\xBF\xBD" "end\tok"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(log->sanitize(input), expected) << input;
    // A second look at the same cases, independent of the expected texts: "abc" stands inside
    // several of the secret values and must not survive in any output.
    for (const auto& [input, expected] : cases) {
        EXPECT_EQ(log->sanitize(input).find("abc"), std::string::npos) << input;
    }
}

TEST(HostDiagnosticLogSanitizer, LengthCapCountsUserPerceivedCharacters) {
    auto scheduler = VirtualScheduler::create();
    auto log = HostDiagnosticLog::create(std::nullopt, scheduler->makeQueue("log"), scheduler->clock());
    // The ellipsis comes on top of the 1500 characters kept, so a shortened message has 1501.
    const std::string ellipsis = "\u2026";
    EXPECT_EQ(log->sanitize(std::string(1500, 'a')), std::string(1500, 'a'));
    EXPECT_EQ(log->sanitize(std::string(1501, 'a')), std::string(1500, 'a') + ellipsis);
    // One user-perceived character made of two scalars, or of a four-byte scalar.
    const std::string accented = "e\u0301";
    EXPECT_EQ(log->sanitize(repeat(accented, 1500)), repeat(accented, 1500));
    EXPECT_EQ(log->sanitize(repeat(accented, 1501)), repeat(accented, 1500) + ellipsis);
    // Two regional indicators form one flag, eight bytes in all. Counting bytes or scalars would
    // cut long before 1500 flags, or split a pair in the middle.
    const std::string flag = "\U0001F1E8\U0001F1F3";
    EXPECT_EQ(log->sanitize(repeat(flag, 1501)), repeat(flag, 1500) + ellipsis);
    EXPECT_EQ(log->sanitize(repeat("中", 1501)), repeat("中", 1500) + ellipsis);
}

TEST(HostDiagnosticLogSanitizer, TimestampsAreUtcWithMilliseconds) {
    using namespace std::chrono;
    // The 123 milliseconds past the full second must show as three digits, and the zero case
    // checks that they are padded.
    EXPECT_EQ(HostDiagnosticLog::timestamp(WallTime(milliseconds(1'767'225'600'123))), "2026-01-01T00:00:00.123Z");
    EXPECT_EQ(HostDiagnosticLog::timestamp(WallTime(milliseconds(0))), "1970-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace tavelo
