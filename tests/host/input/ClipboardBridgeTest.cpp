// The clipboard bridge on the simulated Mac and the virtual clock: copies that
// settle, reads, local pastes and installs, with the real file store in a
// private folder of the test.
#include "host/input/ClipboardBridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/runtime/VirtualScheduler.h"
#include "host/input/ClipboardImage.h"
#include "platform/sim/SimClipboard.h"
#include "platform/sim/SimEventPoster.h"
#include "support/TestEnvironment.h"
#include "support/TestImages.h"

namespace tavelo {
namespace {

using platform::EventType;
using platform::KeyboardEvent;
using platform::PasteboardItem;
namespace fs = std::filesystem;

constexpr uint16_t kC = 0x08, kV = 0x09;

std::vector<uint8_t> bytes(const std::string& text) { return {text.begin(), text.end()}; }
std::string text(const Bytes& data) { return {data.begin(), data.end()}; }
PasteboardItem textItem(const std::string& value) { return {{platform::PasteboardType::string, bytes(value)}}; }

class ClipboardBridgeTest : public ::testing::Test {
protected:
    ClipboardBridgeTest() {
        ::chmod(dir.path().c_str(), 0700);
        files = std::make_shared<ClipboardFileStore>(base, [this] { return "FOLDER-" + std::to_string(++folders); });
        bridge = ClipboardBridge::create(keyboard, pasteboard, files, *scheduler);
    }

    int keyDowns(uint16_t code) const {
        int count = 0;
        for (const auto& event : tap->keyboardEvents()) count += event.type == EventType::keyDown && event.keyCode == code;
        return count;
    }
    // The front application copies its selection `delay` seconds after each Command+C.
    void copiesOnCommandC(double delay, std::string selection) {
        tap->setOnPost([this, delay, selection] {
            const auto events = tap->keyboardEvents();
            if (events.empty() || events.back().keyCode != kC || events.back().type != EventType::keyDown) return;
            scheduler->mainQueue()->asyncAfter(delay, [this, selection] { pasteboard->setByUser({textItem(selection)}); });
        });
    }
    std::optional<Clipboard> read() {
        std::optional<Clipboard> answer;
        bridge->captureCurrentClipboard([&answer](Clipboard c) { answer = std::move(c); });
        scheduler->advance(2);
        return answer;
    }
    std::optional<bool> install(const std::string& mime, Bytes payload) {
        std::optional<bool> result;
        bridge->installClipboardAndPaste(Clipboard{7, mime, std::move(payload)}, [&result](bool ok) { result = ok; });
        scheduler->advance(0.1);
        return result;
    }

    test::TempDir dir;
    fs::path base = dir.path() / "TaveloClipboard";
    int folders = 0;
    std::shared_ptr<VirtualScheduler> scheduler = VirtualScheduler::create();
    std::shared_ptr<platform::SimEventPoster> tap = std::make_shared<platform::SimEventPoster>();
    std::shared_ptr<platform::SimClipboard> pasteboard = std::make_shared<platform::SimClipboard>();
    std::shared_ptr<KeyboardInjector> keyboard =
        KeyboardInjector::create(tap, scheduler->mainQueue(), scheduler->clock(), {pasteboard, nullptr, nullptr, {}});
    std::shared_ptr<ClipboardFileStore> files;
    std::shared_ptr<ClipboardBridge> bridge;
};

// MARK: - Copy, read, paste

TEST_F(ClipboardBridgeTest, CopyThenReadAnswersTheNewSelectionOnceTheCountHeldTwoChecks) {
    pasteboard->setByUser({textItem("old")});
    copiesOnCommandC(0.12, "new selection");
    bridge->copySelection();
    std::optional<Clipboard> answer;
    bridge->captureCurrentClipboard([&answer](Clipboard c) { answer = std::move(c); });
    scheduler->runUntilIdle();
    EXPECT_EQ(keyDowns(kC), 1);
    // Checks every 0.05 s: the change lands at 0.12, is seen at 0.15 and has
    // stayed for two checks at 0.25.
    scheduler->advance(0.24);
    EXPECT_FALSE(answer);
    scheduler->advance(0.02);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->mime, ClipboardPolicy::textMIME);
    EXPECT_EQ(text(answer->payload), "new selection");
    EXPECT_EQ(answer->transferID, 0u);
}

TEST_F(ClipboardBridgeTest, ACopyOfNothingAnswersTheOldContentAfter750Milliseconds) {
    pasteboard->setByUser({textItem("old")});
    bridge->copySelection();
    std::optional<Clipboard> answer;
    bridge->captureCurrentClipboard([&answer](Clipboard c) { answer = std::move(c); });
    scheduler->advance(0.74);
    EXPECT_FALSE(answer);
    scheduler->advance(0.02);
    ASSERT_TRUE(answer);
    EXPECT_EQ(text(answer->payload), "old");
}

TEST_F(ClipboardBridgeTest, PastesDuringACopyWaitAndThenAllGo) {
    copiesOnCommandC(0.05, "copied");
    bridge->copySelection();
    for (int i = 0; i < 3; ++i) bridge->pasteCurrentClipboard();
    scheduler->advance(0.05);
    EXPECT_EQ(keyDowns(kV), 0) << "nothing before the copy settled";
    scheduler->advance(1.0);
    EXPECT_EQ(keyDowns(kV), 3);
    bridge->pasteCurrentClipboard();
    scheduler->runUntilIdle();
    EXPECT_EQ(keyDowns(kV), 4) << "with no copy settling a paste goes at once";
}

TEST_F(ClipboardBridgeTest, AtMostEightQueuedPastes) {
    bridge->copySelection();
    for (int i = 0; i < 12; ++i) bridge->pasteCurrentClipboard();
    scheduler->advance(2);
    EXPECT_EQ(keyDowns(kV), 8);
}

TEST_F(ClipboardBridgeTest, ASessionEndDuringAReadOrAPasteLeavesBothUnanswered) {
    copiesOnCommandC(0.1, "late");
    bridge->copySelection();
    bool answered = false;
    bridge->captureCurrentClipboard([&answered](Clipboard) { answered = true; });
    bridge->pasteCurrentClipboard();
    scheduler->advance(0.05);
    keyboard->releaseAll();
    scheduler->advance(2);
    EXPECT_FALSE(answered);
    EXPECT_EQ(keyDowns(kV), 0);
    // The next session's read is answered at once: no copy is left settling.
    std::optional<Clipboard> next = read();
    ASSERT_TRUE(next);
    EXPECT_EQ(text(next->payload), "late");
}

TEST_F(ClipboardBridgeTest, ANewerCopyLeavesTheEarlierReadUnanswered) {
    bridge->copySelection();
    int answers = 0;
    bridge->captureCurrentClipboard([&answers](Clipboard) { ++answers; });
    scheduler->advance(0.1);
    bridge->copySelection();
    scheduler->advance(2);
    EXPECT_EQ(answers, 0);
}

// MARK: - Reads in a row

// The simulated pasteboard, counting how often its content is read: each read
// the bridge works on reads it once, before its file goes to the I/O queue.
class CountingPasteboard final : public platform::Clipboard {
public:
    explicit CountingPasteboard(std::shared_ptr<platform::SimClipboard> inner) : inner_(std::move(inner)) {}
    bool replaceWithText(const std::string& text) override { return inner_->replaceWithText(text); }
    int64_t changeCount() override { return inner_->changeCount(); }
    std::vector<PasteboardItem> items() override {
        ++contentReads;
        return inner_->items();
    }
    bool writeItems(const std::vector<PasteboardItem>& items) override { return inner_->writeItems(items); }
    int contentReads = 0;

private:
    std::shared_ptr<platform::SimClipboard> inner_;
};

// A deck that reads the Mac's clipboard over and over while a large file is on
// it: the bridge works on one read at a time and keeps only the newest of the
// others waiting.
struct ClipboardReadFlood : ClipboardBridgeTest {
    ClipboardReadFlood() {
        bridge = ClipboardBridge::create(keyboard, counting, files, *scheduler);
        std::ofstream(file, std::ios::binary) << std::string(1 << 20, 'f');
        pasteboard->setByUser({{{platform::PasteboardType::fileURL, bytes(ClipboardFileStore::fileURL(file))}}});
    }
    // Reads numbered 1 to `count`, asked for at once; the numbers answered land in `answered`.
    void readMany(int count) {
        for (int i = 1; i <= count; ++i) {
            bridge->captureCurrentClipboard([this, i](Clipboard c) {
                EXPECT_EQ(c.mime, ClipboardPolicy::fileMIME);
                answered.push_back(i);
            });
        }
    }
    std::shared_ptr<CountingPasteboard> counting = std::make_shared<CountingPasteboard>(pasteboard);
    fs::path file = dir.path() / "big.bin";
    std::vector<int> answered;
};

TEST_F(ClipboardReadFlood, ANewerReadTakesThePlaceOfTheWaitingOne) {
    readMany(30);
    scheduler->runUntilIdle();
    // The first was under way; of the 29 behind it only the newest waited.
    EXPECT_EQ(answered, (std::vector<int>{1, 30}));
    EXPECT_EQ(counting->contentReads, 2);
    // Once they are done, the next read starts at once.
    readMany(1);
    scheduler->runUntilIdle();
    EXPECT_EQ(answered, (std::vector<int>{1, 30, 1}));
}

// The deck floods reads and leaves; the next deck pastes a picture. Its paste
// waits for one read's work at most, and nothing is answered for the reads.
TEST_F(ClipboardReadFlood, TheNextDecksPastedPictureWaitsForOneReadAtMost) {
    const Bytes picture = test::makePNG(8, 8, test::TestPicture::bands);
    std::optional<int> readsBeforePaste;
    std::optional<bool> pasted;
    readMany(30);
    scheduler->mainQueue()->async([&] {
        keyboard->releaseAll();  // the flooding deck's session ends
        bridge->installClipboardAndPaste(Clipboard{3, std::string(ClipboardPolicy::pngMIME), picture},
                                         [&](bool ok) {
                                             pasted = ok;
                                             readsBeforePaste = counting->contentReads;
                                         });
    });
    scheduler->runUntilIdle();
    ASSERT_EQ(pasted, std::optional<bool>(true));
    // One read's content, and the snapshot the paste itself takes.
    EXPECT_LE(*readsBeforePaste, 2);
    EXPECT_TRUE(answered.empty()) << "a read of an ended session is not answered";
    EXPECT_EQ(keyDowns(kV), 1);
}

// Reads wait while one is under way when the session ends: none of them is
// answered or worked on (nor is the pasteboard read for them), and the next
// session's read is served at once.
TEST_F(ClipboardReadFlood, ASessionsEndDropsItsWaitingReads) {
    readMany(5);
    scheduler->mainQueue()->async([&] { keyboard->releaseAll(); });
    scheduler->runUntilIdle();
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(counting->contentReads, 0) << "the read under way reads the pasteboard on the I/O queue, and not "
                                            "once its session has ended";

    readMany(1);
    scheduler->runUntilIdle();
    EXPECT_EQ(answered, (std::vector<int>{1}));
}

// MARK: - What a read sends

TEST_F(ClipboardBridgeTest, ReadsOfEachKindOfContent) {
    const std::string bigText(ClipboardPolicy::maximumTextBytes + 1, 'x');
    const std::string fittingText(ClipboardPolicy::maximumTextBytes, 'y');
    const fs::path one = dir.path() / "report.pdf", two = dir.path() / "b.txt";
    std::ofstream(one) << "%PDF-1.7 body";
    std::ofstream(two) << "two";
    auto url = [](const fs::path& path) { return bytes(ClipboardFileStore::fileURL(path)); };
    const std::vector<uint8_t> smallPNG = test::makePNG(16, 16, test::TestPicture::bands);
    const struct Case {
        const char* name;
        std::vector<PasteboardItem> items;
        std::string mime;
        std::string payload;  // empty: not compared
    } cases[] = {
        {"two files", {{{platform::PasteboardType::fileURL, url(one)}}, {{platform::PasteboardType::fileURL, url(two)}}},
         std::string(ClipboardPolicy::errorMIME), std::string(ClipboardPolicy::hostLocalFileNotice)},
        {"a folder is no file", {{{platform::PasteboardType::fileURL, url(dir.path())}}},
         std::string(ClipboardPolicy::errorMIME), std::string(ClipboardPolicy::hostLocalFileNotice)},
        {"a promised file", {{{"com.apple.pasteboard.promised-file-url", bytes("x")}}},
         std::string(ClipboardPolicy::errorMIME), std::string(ClipboardPolicy::hostLocalFileNotice)},
        {"one file", {{{platform::PasteboardType::fileURL, url(one)}}}, std::string(ClipboardPolicy::fileMIME),
         text(ClipboardFilePayload("report.pdf", bytes("%PDF-1.7 body")).encoded())},
        {"text over 512 KB", {textItem(bigText)}, std::string(ClipboardPolicy::errorMIME), "文本超过 512 KB，未复制"},
        {"text of 512 KB", {textItem(fittingText)}, std::string(ClipboardPolicy::textMIME), fittingText},
        {"nothing usable", {{{"com.example.private", {1}}}}, std::string(ClipboardPolicy::errorMIME),
         "电脑剪贴板里没有可复制的文本、图片或文件"},
        {"empty pasteboard", {}, std::string(ClipboardPolicy::errorMIME), "电脑剪贴板里没有可复制的文本、图片或文件"},
        {"a PNG before text", {{{platform::PasteboardType::png, smallPNG}, {platform::PasteboardType::string, bytes("t")}}},
         std::string(ClipboardPolicy::pngMIME), text(smallPNG)},
        {"an unreadable TIFF falls through to text",
         {{{platform::PasteboardType::tiff, bytes("not a tiff")}, {platform::PasteboardType::string, bytes("t")}}},
         std::string(ClipboardPolicy::textMIME), "t"},
    };
    for (const auto& c : cases) {
        pasteboard->setByUser(c.items);
        const auto answer = read();
        ASSERT_TRUE(answer) << c.name;
        EXPECT_EQ(answer->mime, c.mime) << c.name;
        if (!c.payload.empty()) {
            EXPECT_EQ(text(answer->payload), c.payload) << c.name;
        }
    }
}

TEST_F(ClipboardBridgeTest, ALargePngAndTiffBecomeAJpegAtTheFirstFactorThatFits) {
    const auto tiff = test::makeTIFF(2200, 1600, test::TestPicture::noise);
    ASSERT_FALSE(tiff.empty());
    const auto image = ClipboardImage::decode(tiff, ClipboardImage::Format::tiff);
    ASSERT_TRUE(image);
    const auto png = image->png();
    ASSERT_TRUE(png);
    ASSERT_GT(png->size(), size_t(ClipboardPolicy::maximumImageBytes)) << "the picture must not fit as PNG";
    std::optional<Bytes> expected;
    for (double factor : ClipboardImage::jpegCompressionFactors) {
        auto jpeg = image->jpeg(factor);
        if (jpeg && jpeg->size() <= size_t(ClipboardPolicy::maximumImageBytes)) {
            expected = std::move(jpeg);
            break;
        }
    }
    ASSERT_TRUE(expected);
    pasteboard->setByUser({{{platform::PasteboardType::png, Bytes(ClipboardPolicy::maximumImageBytes + 1, 0)},
                            {platform::PasteboardType::tiff, tiff}}});
    const auto answer = read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->mime, ClipboardPolicy::jpegMIME);
    EXPECT_LE(answer->payload.size(), size_t(ClipboardPolicy::maximumImageBytes));
    EXPECT_EQ(answer->payload, *expected);
    EXPECT_TRUE(ClipboardImage::decode(answer->payload, ClipboardImage::Format::jpeg));
}

// The read rule skips the PNG only when a sample of its rows says it would be
// well over the limit: the sample must tell the whole encoding's size closely,
// on noisy, flat and small pictures alike.
TEST(ClipboardImageTest, ThePngEstimateFromSampledRowsIsCloseToTheWholeEncoding) {
    const struct Case {
        int width, height;
        test::TestPicture picture;
    } cases[] = {
        {2200, 1600, test::TestPicture::noise},
        {2200, 1600, test::TestPicture::bands},
        {640, 48, test::TestPicture::noise},  // fewer rows than the sample: all of them
        {1000, 700, test::TestPicture::noise},
    };
    for (const auto& c : cases) {
        const auto image = ClipboardImage::decode(test::makeTIFF(c.width, c.height, c.picture), ClipboardImage::Format::tiff);
        ASSERT_TRUE(image) << c.width << "x" << c.height;
        const auto png = image->png();
        const auto estimate = image->estimatedPNGBytes();
        ASSERT_TRUE(png && estimate) << c.width << "x" << c.height;
        const double ratio = static_cast<double>(*estimate) / static_cast<double>(png->size());
        EXPECT_GT(ratio, 0.75) << c.width << "x" << c.height << " estimate " << *estimate << " png " << png->size();
        EXPECT_LT(ratio, 1.25) << c.width << "x" << c.height << " estimate " << *estimate << " png " << png->size();
    }
}

TEST_F(ClipboardBridgeTest, ATiffWhosePngFitsIsSentAsThatPng) {
    const auto tiff = test::makeTIFF(2200, 1600, test::TestPicture::bands);
    const auto png = ClipboardImage::decode(tiff, ClipboardImage::Format::tiff)->png();
    ASSERT_TRUE(png);
    ASSERT_LE(png->size(), size_t(ClipboardPolicy::maximumImageBytes));
    pasteboard->setByUser({{{platform::PasteboardType::tiff, tiff}}});
    const auto answer = read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->mime, ClipboardPolicy::pngMIME);
    EXPECT_EQ(answer->payload, *png);
}

TEST(ClipboardImageTest, CompressionFactorsMapToQuantiserScales) {
    EXPECT_EQ(ClipboardImage::jpegQuantiserScale(0.88), 5);
    EXPECT_EQ(ClipboardImage::jpegQuantiserScale(0.72), 10);
    EXPECT_EQ(ClipboardImage::jpegQuantiserScale(0.56), 15);
    EXPECT_EQ(ClipboardImage::jpegQuantiserScale(0.42), 19);
    EXPECT_EQ(ClipboardImage::jpegQuantiserScale(1.0), 2);
    EXPECT_EQ(ClipboardImage::jpegQuantiserScale(0.0), 31);
}

// MARK: - Installs

TEST_F(ClipboardBridgeTest, InstalledTextStaysOnThePasteboardAfterItsPaste) {
    EXPECT_EQ(install(std::string(ClipboardPolicy::textMIME), bytes("from the deck")), true);
    EXPECT_EQ(keyDowns(kV), 1);
    scheduler->advance(2);
    ASSERT_EQ(pasteboard->items().size(), 1u);
    EXPECT_EQ(pasteboard->items()[0].at(platform::PasteboardType::string), bytes("from the deck"));
}

// An install's write waits for the copy it keeps to be read on the I/O queue,
// and its paste for the look at which keys paste it: the deck's local paste,
// next install, read and copy asked for meanwhile wait, and each goes in the
// order the deck asked, seeing what the installs before it wrote.
TEST_F(ClipboardBridgeTest, StepsAskedForDuringAnInstallGoAfterItInOrder) {
    pasteboard->setByUser({textItem("user's")});
    std::vector<std::string> keys;  // each Command+C or Command+V, with the text the pasteboard held
    tap->setOnPost([&] {
        const auto events = tap->keyboardEvents();
        if (events.empty() || events.back().type != EventType::keyDown) return;
        const uint16_t code = events.back().keyCode;
        if (code != kC && code != kV) return;
        const auto items = pasteboard->items();
        const std::string held = items.size() == 1 && items[0].contains(platform::PasteboardType::string)
                                     ? text(items[0].at(platform::PasteboardType::string))
                                     : "?";
        keys.push_back(std::string(code == kC ? "C " : "V ") + held);
    });
    std::vector<std::optional<bool>> installed(2);
    std::optional<std::string> answered;
    bridge->installClipboardAndPaste(Clipboard{7, std::string(ClipboardPolicy::textMIME), bytes("first")},
                                     [&](bool ok) { installed[0] = ok; });
    bridge->pasteCurrentClipboard();
    bridge->installClipboardAndPaste(Clipboard{8, std::string(ClipboardPolicy::textMIME), bytes("second")},
                                     [&](bool ok) { installed[1] = ok; });
    bridge->captureCurrentClipboard([&](Clipboard c) { answered = text(c.payload); });
    bridge->copySelection();
    scheduler->advance(2);
    EXPECT_EQ(keys, (std::vector<std::string>{"V first", "V first", "V second", "C second"}));
    EXPECT_EQ(installed, (std::vector<std::optional<bool>>{true, true}));
    EXPECT_EQ(answered, "second");
}

// The simulated pasteboard, with a step of the test run in the middle of the
// read made on the I/O queue of which keys paste what it holds.
class InterruptedPasteboard final : public platform::Clipboard {
public:
    explicit InterruptedPasteboard(std::shared_ptr<platform::SimClipboard> inner) : inner_(std::move(inner)) {}
    bool replaceWithText(const std::string& text) override { return inner_->replaceWithText(text); }
    int64_t changeCount() override { return inner_->changeCount(); }
    std::vector<PasteboardItem> items() override { return inner_->items(); }
    bool writeItems(const std::vector<PasteboardItem>& items) override { return inner_->writeItems(items); }
    platform::PasteKeys prepareForPaste() override {
        if (auto hook = std::exchange(duringKeysRead, nullptr)) hook();
        return inner_->prepareForPaste();
    }
    std::function<void()> duringKeysRead;

private:
    std::shared_ptr<platform::SimClipboard> inner_;
};

// A session that ends while an install or a local paste reads on the I/O
// queue posts no key for it (the install is answered as not installed), and
// the next session's install and paste go at once after.
TEST_F(ClipboardBridgeTest, ASessionEndDuringAReadOnTheQueueStopsTheInstallOrPasteAndFreesTheLine) {
    const struct Case {
        const char* name;
        bool install;
        std::string left;  // on the pasteboard after the ended session's work
    } cases[] = {
        {"an install's paste keys, after its write", true, "ended"},
        {"a local paste's keys", false, "user's"},
    };
    for (const auto& c : cases) {
        auto interrupted = std::make_shared<InterruptedPasteboard>(pasteboard);
        auto session = ClipboardBridge::create(keyboard, interrupted, files, *scheduler);
        pasteboard->setByUser({textItem("user's")});
        const int before = keyDowns(kV);
        interrupted->duringKeysRead = [this] { keyboard->releaseAll(); };
        std::optional<bool> ended;
        if (c.install) {
            session->installClipboardAndPaste(Clipboard{7, std::string(ClipboardPolicy::textMIME), bytes("ended")},
                                              [&ended](bool ok) { ended = ok; });
        } else {
            session->pasteCurrentClipboard();
        }
        scheduler->advance(1);
        EXPECT_EQ(keyDowns(kV), before) << c.name;
        if (c.install) {
            EXPECT_EQ(ended, false) << c.name;
        }
        EXPECT_EQ(text(pasteboard->items()[0].at(platform::PasteboardType::string)), c.left) << c.name;

        std::optional<bool> next;
        session->installClipboardAndPaste(Clipboard{8, std::string(ClipboardPolicy::textMIME), bytes("next")},
                                          [&next](bool ok) { next = ok; });
        session->pasteCurrentClipboard();
        scheduler->advance(1);
        EXPECT_EQ(next, true) << c.name;
        EXPECT_EQ(keyDowns(kV), before + 2) << c.name;
    }
}

TEST_F(ClipboardBridgeTest, UndecodableInstallsFailAndLeaveThePasteboard) {
    const auto png = test::makePNG(8, 8, test::TestPicture::bands);
    pasteboard->setByUser({textItem("user's")});
    const struct Case {
        const char* name;
        std::string mime;
        Bytes payload;
        bool expected;
    } cases[] = {
        {"text that is not UTF-8", std::string(ClipboardPolicy::textMIME), {0xC3, 0x28}, false},
        {"a PNG that is no picture", std::string(ClipboardPolicy::pngMIME), bytes("garbage"), false},
        {"a JPEG that is no picture", std::string(ClipboardPolicy::jpegMIME), bytes("garbage"), false},
        {"another type", "text/html", bytes("<b>x</b>"), false},
        {"a file payload that does not parse", std::string(ClipboardPolicy::fileMIME), bytes("xx"), false},
        {"a real PNG", std::string(ClipboardPolicy::pngMIME), png, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(install(c.mime, c.payload), c.expected) << c.name;
        if (!c.expected) {
            EXPECT_EQ(pasteboard->items(), std::vector<PasteboardItem>{textItem("user's")}) << c.name;
        }
    }
    EXPECT_EQ(keyDowns(kV), 1);
    EXPECT_EQ(pasteboard->items()[0].at(platform::PasteboardType::png), png);
}

// A refused write wrote nothing: nothing is put back (no write after it), and
// what is there stays.
TEST_F(ClipboardBridgeTest, ARefusedWritePutsNothingBackAndFails) {
    pasteboard->setByUser({textItem("user's")});
    pasteboard->refuseNext = 1;
    EXPECT_EQ(install(std::string(ClipboardPolicy::textMIME), bytes("x")), false);
    EXPECT_EQ(pasteboard->itemWrites(), 1);
    EXPECT_EQ(pasteboard->items(), std::vector<PasteboardItem>{textItem("user's")});
    EXPECT_EQ(keyDowns(kV), 0);
}

TEST_F(ClipboardBridgeTest, AFileGoesIntoAPrivateFolderAndTheOldFolderGoes) {
    const auto first = install(std::string(ClipboardPolicy::fileMIME),
                               ClipboardFilePayload("report.pdf", bytes("%PDF first")).encoded());
    EXPECT_EQ(first, true);
    const fs::path file = base / "FOLDER-1" / "report.pdf";
    EXPECT_EQ(test::readFile(file), "%PDF first");
    EXPECT_EQ(test::modeOf(base), 0700u);
    EXPECT_EQ(test::modeOf(base / "FOLDER-1"), 0700u);
    EXPECT_EQ(test::modeOf(file), 0600u);
    ASSERT_EQ(pasteboard->items().size(), 1u);
    EXPECT_EQ(text(pasteboard->items()[0].at(platform::PasteboardType::fileURL)), "file://" + file.string());
    EXPECT_EQ(keyDowns(kV), 1);

    EXPECT_EQ(install(std::string(ClipboardPolicy::fileMIME),
                      ClipboardFilePayload("second name.txt", bytes("2")).encoded()),
              true);
    scheduler->runUntilIdle();
    EXPECT_FALSE(fs::exists(base / "FOLDER-1"));
    EXPECT_EQ(test::readFile(base / "FOLDER-2" / "second name.txt"), "2");
    EXPECT_EQ(text(pasteboard->items()[0].at(platform::PasteboardType::fileURL)),
              "file://" + (base / "FOLDER-2").string() + "/second%20name.txt");
}

TEST_F(ClipboardBridgeTest, BadFileNamesAreRefusedAndNothingIsKept) {
    // Encoded by hand: the payload's own constructor refuses these names.
    auto encoded = [](const std::string& name) {
        ByteWriter w;
        w.putString16(name);
        w.putVarData32(bytes("data"));
        return std::move(w).data();
    };
    const std::string names[] = {".", "..", "a/b", "a\\b", std::string("a\0b", 3), std::string(1025, 'n'), ""};
    for (const auto& name : names) {
        EXPECT_EQ(install(std::string(ClipboardPolicy::fileMIME), encoded(name)), false) << name.size();
    }
    EXPECT_TRUE(!fs::exists(base) || fs::is_empty(base));
    EXPECT_EQ(keyDowns(kV), 0);
    // The longest name this file system stores (the wire allows up to 1,024 bytes).
    EXPECT_EQ(install(std::string(ClipboardPolicy::fileMIME), encoded(std::string(255, 'n'))), true);
}

}  // namespace
}  // namespace tavelo
