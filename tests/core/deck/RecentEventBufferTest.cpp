/*
 * Exercises a bounded ring of log lines from its pieces up to concurrent use. The static helpers
 * that format a time and clean a message are called directly, while the ring is read through
 * snapshots after appending. Times are passed in explicitly, so the expected text is the same on
 * each run. A line is a timestamp, one space and the cleaned message, which lets the tests split
 * it again at the first space.
 */
#include "core/deck/RecentEventBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/text/UnicodeText.h"

namespace tavelo {
namespace {

using TimePoint = RecentEventBuffer::TimePoint;

TimePoint atMilliseconds(int64_t ms) { return TimePoint(std::chrono::milliseconds(ms)); }

// 2026-12-13T14:56:07.123Z
const TimePoint sampleTime = atMilliseconds(1797173767123);

// The timestamp itself holds no space, so the first one is the separator and spaces inside the
// message survive. Without a space, npos + 1 wraps to 0 and the whole line comes back.
std::string messageOf(const std::string& line) { return line.substr(line.find(' ') + 1); }

TEST(RecentEventBuffer, TimestampsAreISO8601UTCWithMilliseconds) {
    EXPECT_EQ(RecentEventBuffer::formatTimestamp(sampleTime), "2026-12-13T14:56:07.123Z");
    EXPECT_EQ(RecentEventBuffer::formatTimestamp(atMilliseconds(0)), "1970-01-01T00:00:00.000Z");
    // A leap day in a century year: 2000 is divisible by 400, so February has 29 days.
    EXPECT_EQ(RecentEventBuffer::formatTimestamp(TimePoint(std::chrono::seconds(951782400))),
              "2000-02-29T00:00:00.000Z");
    // Below a millisecond is cut, toward the past also before 1970.
    EXPECT_EQ(RecentEventBuffer::formatTimestamp(sampleTime + std::chrono::microseconds(999)),
              "2026-12-13T14:56:07.123Z");
    // One microsecond before the epoch must round down to -1 ms. Rounding toward zero would give
    // 1970-01-01T00:00:00.000Z instead.
    EXPECT_EQ(RecentEventBuffer::formatTimestamp(TimePoint(std::chrono::microseconds(-1))),
              "1969-12-31T23:59:59.999Z");
}

TEST(RecentEventBuffer, LineIsTimestampSpaceMessage) {
    RecentEventBuffer buffer(4, 100);
    buffer.append("session started", sampleTime);
    EXPECT_EQ(buffer.snapshot(), (std::vector<std::string>{"2026-12-13T14:56:07.123Z session started"}));
}

TEST(RecentEventBuffer, CapacityZeroHoldsOneLineOfUpTo32Characters) {
    RecentEventBuffer buffer(0, 10);
    // Both arguments are raised to a lower bound: the capacity from 0 to 1 and the length from 10
    // to 32.
    EXPECT_EQ(buffer.capacity(), 1);
    EXPECT_EQ(buffer.maximumMessageLength(), 32);
    buffer.append(std::string(40, 'a'), sampleTime);
    buffer.append(std::string(40, 'b'), sampleTime);
    const auto lines = buffer.snapshot();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(messageOf(lines[0]), std::string(32, 'b'));
    EXPECT_EQ(RecentEventBuffer(-5, -5).capacity(), 1);
}

TEST(RecentEventBuffer, RingKeepsTheNewestOldestFirst) {
    RecentEventBuffer buffer(3, 32);
    // Four messages in three places: D pushes out A, and the snapshot must still start at the
    // oldest line, B, wherever the ring stores it.
    for (const char* message : {"A", "B", "C", "D"}) buffer.append(message, sampleTime);
    std::vector<std::string> messages;
    for (const auto& line : buffer.snapshot()) messages.push_back(messageOf(line));
    EXPECT_EQ(messages, (std::vector<std::string>{"B", "C", "D"}));

    // The ring has already wrapped here, so clearing must also leave a state from which the next
    // append gives exactly one line, with nothing of B, C or D.
    buffer.removeAll();
    EXPECT_TRUE(buffer.snapshot().empty());
    buffer.append("E", sampleTime);
    ASSERT_EQ(buffer.snapshot().size(), 1u);
    EXPECT_EQ(messageOf(buffer.snapshot()[0]), "E");
}

TEST(RecentEventBuffer, SnapshotIsACopy) {
    RecentEventBuffer buffer(2, 32);
    buffer.append("A", sampleTime);
    const auto before = buffer.snapshot();
    buffer.append("B", sampleTime);
    buffer.append("C", sampleTime);
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(messageOf(before[0]), "A");
}

TEST(RecentEventBuffer, LineBreaksBecomeSpaces) {
    // Each CR and each LF is replaced on its own, so a CRLF pair yields two spaces. Tabs are left
    // alone.
    const std::pair<std::string, std::string> cases[] = {
        {"first\r\nsecond", "first  second"},
        {"a\nb\rc", "a b c"},
        {"\n\n", "  "},
        {"tab\tstays", "tab\tstays"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(RecentEventBuffer::cleanedMessage(in, 100), out);
}

TEST(RecentEventBuffer, CutsAtTheMaximumWithoutEllipsis) {
    EXPECT_EQ(RecentEventBuffer::cleanedMessage(std::string(50, 'x'), 32), std::string(32, 'x'));
    EXPECT_EQ(RecentEventBuffer::cleanedMessage(std::string(32, 'x'), 32), std::string(32, 'x'));
    EXPECT_EQ(RecentEventBuffer::cleanedMessage("", 32), "");
}

TEST(RecentEventBuffer, ACutNeverSplitsAUserPerceivedCharacter) {
    const std::string a31(31, 'a');
    const std::string thumbsUpMedium = "\U0001F44D\U0001F3FD";                               // two scalars
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";  // seven scalars
    const std::string eAcute = "e\u0301";
    const std::string flag = "\U0001F1E8\U0001F1F3";
    const std::string hangul = "\u1100\u1161\u11A8";  // one syllable from three jamo
    for (const std::string& cluster : {thumbsUpMedium, family, eAcute, flag, hangul, std::string("\r\n")}) {
        const std::string message = a31 + cluster + "zzz";
        // CRLF is one cluster too, but its breaks become two spaces before the cut is measured. At
        // 32 characters there is room for 31 letters and the first of those spaces.
        const std::string expected = cluster == "\r\n" ? a31 + " " : a31 + cluster;
        EXPECT_EQ(RecentEventBuffer::cleanedMessage(message, 32), expected);
        // One fewer: the cluster goes as a whole.
        EXPECT_EQ(RecentEventBuffer::cleanedMessage(message, 31), a31);
    }
    // Chinese: one character each, three bytes each.
    std::string chinese;
    for (int i = 0; i < 40; ++i) chinese += "屏";
    // The limit counts characters and not bytes: the 32 that remain take 96 bytes.
    const std::string cut = RecentEventBuffer::cleanedMessage(chinese, 32);
    EXPECT_EQ(decodeUtf8(cut).size(), 32u);
}

TEST(RecentEventBuffer, IllFormedUTF8IsRepaired) {
    // 0xC3 opens a two-byte sequence that "x" cannot continue, so it alone is replaced and the "x"
    // is kept. 0xFF occurs nowhere in valid UTF-8.
    const std::string message = std::string("ok ") + char(0xC3) + "x" + char(0xFF);
    EXPECT_EQ(RecentEventBuffer::cleanedMessage(message, 100), "ok \uFFFDx\uFFFD");
}

TEST(RecentEventBuffer, ManyThreadsAppendAndReadUnderOneLock) {
    RecentEventBuffer buffer(64, 40);
    constexpr int writers = 4;
    constexpr int perWriter = 2000;
    std::atomic<bool> done{false};
    std::atomic<int> snapshots{0};
    std::thread reader([&] {
        while (!done.load()) {
            const auto lines = buffer.snapshot();
            EXPECT_LE(lines.size(), 64u);
            snapshots.fetch_add(1);
        }
    });
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&buffer, w] {
            for (int i = 0; i < perWriter; ++i) {
                // The final line break turns into the trailing space that the pattern below
                // expects. The longest message has 20 characters, so the limit of 40 never cuts
                // one.
                buffer.append("writer " + std::to_string(w) + " event " + std::to_string(i) + "\n",
                              atMilliseconds(int64_t(i)));
                if (w == 0 && i % 500 == 0) buffer.removeAll();
            }
        });
    }
    // The writers finish before the flag is set, so the reader may take snapshots during all of
    // their work.
    for (auto& thread : threads) thread.join();
    done.store(true);
    reader.join();

    // Writer 0 clears for the last time at event 1500 and then appends 499 more lines itself, so
    // the ring is full again however the threads interleave.
    const auto lines = buffer.snapshot();
    EXPECT_EQ(lines.size(), 64u);
    const std::regex shape(R"(1970-01-01T00:00:0\d\.\d{3}Z writer [0-3] event \d+ )");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    EXPECT_GT(snapshots.load(), 0);
}

}  // namespace
}  // namespace tavelo
