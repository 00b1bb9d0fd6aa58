/*
 * Checks the feature tour from its content to its saved state. The catalog supplies chapters and
 * lessons in a fixed order and leaves out the displays lesson when there are fewer than two
 * displays. The layout places a lesson's card next to its target inside the safe area. The
 * progress records the current, seen and tried lessons, resolves a current lesson that is no
 * longer available by means of the catalog's order, and goes to JSON and back.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/deck/FeatureTourCatalog.h"
#include "core/deck/FeatureTourLayout.h"
#include "core/deck/FeatureTourProgress.h"

namespace tavelo {
namespace {

// Keeps the order of the lessons, so comparing two results also compares the tour order.
std::vector<std::string> ids(const std::vector<FeatureTourLesson>& lessons) {
    std::vector<std::string> out;
    for (const auto& lesson : lessons) out.push_back(lesson.id);
    return out;
}

TEST(FeatureTourCatalog, ChaptersAndLessonsInTourOrder) {
    const std::vector<FeatureTourChapter> chapters{
        {"basic", "触摸与键盘"}, {"input", "输入与语音"}, {"picture", "画面与应用"},
        {"transfer", "复制与传输"}, {"more", "声音与设置"},
    };
    EXPECT_EQ(FeatureTourCatalog::chapters(), chapters);
    EXPECT_EQ(ids(FeatureTourCatalog::all()),
              (std::vector<std::string>{"touch", "trackpad", "trackpadPractice", "restore", "keyboard", "system", "fn",
                                        "voice", "password", "focus", "dock", "displays", "media", "copy", "paste",
                                        "screenshot", "files", "audio", "settings"}));
}

TEST(FeatureTourCatalog, LessonsAreCompleteAndBelongToKnownChapters) {
    std::set<std::string> chapterIDs;
    for (const auto& chapter : FeatureTourCatalog::chapters()) chapterIDs.insert(chapter.id);
    std::set<std::string> seen;
    for (const auto& lesson : FeatureTourCatalog::all()) {
        // insert() reports false for an ID already in the set, so a duplicate lesson fails here.
        EXPECT_TRUE(seen.insert(lesson.id).second) << lesson.id;
        EXPECT_TRUE(chapterIDs.count(lesson.chapter)) << lesson.id;
        EXPECT_FALSE(lesson.title.empty() || lesson.instruction.empty() || lesson.detail.empty() ||
                     lesson.gesture.empty() || lesson.targets.empty())
            << lesson.id;
    }
}

TEST(FeatureTourCatalog, SampleTextsAreExact) {
    // The indexes below follow the tour order checked above, so adding or moving a lesson shifts
    // them: 3 is restore, 6 is fn, 11 is displays, 16 is files and 18 is settings.
    const auto& all = FeatureTourCatalog::all();
    EXPECT_EQ(all[0], (FeatureTourLesson{"touch", "basic", "先认识画面控制", "点高亮的画面按钮。",
                                         "在这里调整触摸方式、捏合缩放和光标跟随。想精确移动指针，下一项会带你打开触摸板。",
                                         "轻点", {"touch", "more"}}));
    EXPECT_EQ(all[16].instruction, "点更多，再选「发送文件或图片」。");
    EXPECT_EQ(all[16].gesture, "菜单：发送文件或图片");
    EXPECT_EQ(all[6].detail, "Mac 常用 Command，Windows 常用 Ctrl。配合字母键可完成组合快捷键；Fn 可切换 F1–F12 和常用功能。");
    EXPECT_EQ(all[11].targets, (std::vector<std::string>{"displays", "touch"}));
    EXPECT_EQ(all[3].targets, (std::vector<std::string>{"keyboard.restore", "keyboard"}));
    EXPECT_EQ(all[18].title, "以后也能随时找到导览");
}

TEST(FeatureTourCatalog, DisplaysLessonNeedsTwoDisplays) {
    struct Case {
        int displays;
        size_t count;
    };
    // The full tour has 19 lessons. With 0 or 1 display only the displays lesson drops out,
    // leaving 18, and more than two displays add nothing.
    for (const auto& c : {Case{0, 18}, Case{1, 18}, Case{2, 19}, Case{5, 19}}) {
        const auto lessons = FeatureTourCatalog::lessons(c.displays);
        EXPECT_EQ(lessons.size(), c.count) << c.displays;
        const auto list = ids(lessons);
        EXPECT_EQ(std::count(list.begin(), list.end(), "displays"), c.count == 19 ? 1 : 0);
    }
}

TEST(FeatureTourLayout, CardGoesOneGapBelowACentredTarget) {
    const FocusRect safe{0, 0, 1000, 1000};
    const FocusRect target{450, 480, 100, 40};  // centre 500, 500
    const FocusRect card = FeatureTourLayout::cardFrame(safe, target, {300, 200}, 12);
    // The card is centred under the target: x is 500 - 300 / 2 = 350 and y is 480 + 40 + 12 = 532.
    // Above and below both offer 468 points here, and below is taken.
    EXPECT_EQ(card, (FocusRect{350, 532, 300, 200}));
}

TEST(FeatureTourLayout, CardIsPushedInsideTheSafeAreaAtItsEdges) {
    const FocusRect safe{20, 40, 1000, 1000};
    const FocusRect target{20, 100, 40, 40};  // at the left edge
    const FocusRect card = FeatureTourLayout::cardFrame(safe, target, {300, 200}, 10);
    // Centring on x = 40 would start the card at 40 - 150 = -110, so it is moved to the safe
    // area's left edge at 20. The top is 100 + 40 + 10 = 150.
    EXPECT_EQ(card, (FocusRect{20, 150, 300, 200}));
}

TEST(FeatureTourLayout, ALowTargetPutsTheCardAbove) {
    const FocusRect safe{0, 0, 800, 600};
    const FocusRect target{350, 500, 100, 80};
    const FocusRect card = FeatureTourLayout::cardFrame(safe, target, {300, 200}, 10);
    // Below: 10 high; above: 490 high. Above wins; the card ends in its region.
    EXPECT_EQ(card, (FocusRect{250, 290, 300, 200}));
}

TEST(FeatureTourLayout, NoRegionWideEnoughUsesTheSafeArea) {
    const FocusRect safe{0, 0, 400, 300};
    const FocusRect target{-10, -10, 420, 320};  // fills the safe area
    const FocusRect card = FeatureTourLayout::cardFrame(safe, target, {300, 200}, 8);
    // No room is left around the target, so the card is centred in the whole safe area and covers
    // the target: (400 - 300) / 2 = 50 and (300 - 200) / 2 = 50.
    EXPECT_EQ(card, (FocusRect{50, 50, 300, 200}));
}

TEST(FeatureTourLayout, ACardLargerThanItsRegionIsClampedButNeverBelowOne) {
    const FocusRect safe{0, 0, 400, 300};
    EXPECT_EQ(FeatureTourLayout::cardFrame(safe, std::nullopt, {1000, 1000}, 8), (FocusRect{0, 0, 400, 300}));
    // Sizes of 0 and -5 both become 1, and the card is then centred: (400 - 1) / 2 = 199.5 and
    // (300 - 1) / 2 = 149.5.
    EXPECT_EQ(FeatureTourLayout::cardFrame(safe, std::nullopt, {0, -5}, 8), (FocusRect{199.5, 149.5, 1, 1}));
}

TEST(FeatureTourProgress, SelectAttemptFinish) {
    FeatureTourProgress progress;
    progress.select("touch");
    EXPECT_EQ(progress.currentID, "touch");
    progress.recordAttempt("fn");  // not the current lesson: nothing
    // The fields are the current lesson, the seen lessons, the tried lessons and the finished
    // flag. Selecting already marks a lesson as seen; only an attempt marks it as tried.
    EXPECT_EQ(progress, (FeatureTourProgress{"touch", {"touch"}, {}, false}));
    progress.recordAttempt("touch");
    progress.select("fn");
    EXPECT_EQ(progress, (FeatureTourProgress{"fn", {"touch", "fn"}, {"touch"}, false}));
    progress.finish();
    // Finishing clears the current lesson but keeps what was seen and tried. Selecting a lesson
    // afterwards reopens the tour.
    EXPECT_EQ(progress, (FeatureTourProgress{std::nullopt, {"touch", "fn"}, {"touch"}, true}));
    progress.select("voice");
    EXPECT_FALSE(progress.finished);
}

TEST(FeatureTourProgress, ResolvedLesson) {
    const std::vector<std::string> order = ids(FeatureTourCatalog::all());
    const std::vector<std::string> oneDisplay = ids(FeatureTourCatalog::lessons(1));
    struct Case {
        std::optional<std::string> current;
        std::vector<std::string> available;
        std::optional<std::string> expected;
    };
    // An available current lesson is kept. Otherwise the search goes on from its place in the full
    // order, and failing that the first available lesson is used. The order has to be the full
    // catalog: displays is missing from the one-display list, so its place could not be found
    // there.
    const Case cases[] = {
        {"fn", oneDisplay, "fn"},
        {"displays", oneDisplay, "media"},        // removed display: the next available one
        {std::nullopt, oneDisplay, "touch"},
        {"unknown", oneDisplay, "touch"},          // not in the order
        {"settings", {"touch", "fn"}, "touch"},    // nothing after it
        {"fn", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const FeatureTourProgress progress{c.current, {}, {}, false};
        EXPECT_EQ(progress.resolvedID(c.available, order), c.expected) << c.current.value_or("-");
    }
}

TEST(FeatureTourProgress, JSONForm) {
    const FeatureTourProgress running{"fn", {"touch", "fn"}, {"touch"}, false};
    // The text is stable for equal progress: keys and IDs come out sorted, so fn precedes touch
    // although touch was listed first. Without a current lesson the currentID key is left out
    // rather than written as null.
    EXPECT_EQ(running.encodedJSON(), R"({"currentID":"fn","finished":false,"seen":["fn","touch"],"tried":["touch"]})");
    const FeatureTourProgress done{std::nullopt, {"touch"}, {}, true};
    EXPECT_EQ(done.encodedJSON(), R"({"finished":true,"seen":["touch"],"tried":[]})");
    EXPECT_EQ(FeatureTourProgress::decode(running.encodedJSON()), running);
    EXPECT_EQ(FeatureTourProgress::decode(done.encodedJSON()), done);
}

TEST(FeatureTourProgress, ReadsWithoutOrWithNullCurrentLesson) {
    // Repeated IDs collapse on reading, so a, b, a equals a, b.
    EXPECT_EQ(FeatureTourProgress::decode(R"({"seen":["a","b","a"],"tried":[],"finished":false})"),
              (FeatureTourProgress{std::nullopt, {"a", "b"}, {}, false}));
    // A null currentID reads like a missing one, and the unknown key v is ignored.
    EXPECT_EQ(FeatureTourProgress::decode(R"({"currentID":null,"seen":[],"tried":["x"],"finished":true,"v":2})"),
              (FeatureTourProgress{std::nullopt, {}, {"x"}, true}));
}

TEST(FeatureTourProgress, MalformedJSONIsADecodingError) {
    // Unlike currentID, the other three keys are required, and types are not converted: 0 is not
    // accepted for false. The last input lacks its closing brace.
    const char* inputs[] = {
        "",
        "null",
        "[]",
        R"({"seen":[],"tried":[]})",
        R"({"seen":[],"finished":false})",
        R"({"seen":"a","tried":[],"finished":false})",
        R"({"seen":[1],"tried":[],"finished":false})",
        R"({"seen":[],"tried":[],"finished":0})",
        R"({"currentID":7,"seen":[],"tried":[],"finished":false})",
        R"({"seen":[],"tried":[],"finished":false)",
    };
    for (const char* input : inputs) {
        EXPECT_THROW(FeatureTourProgress::decode(input), FeatureTourProgress::DecodingError) << input;
    }
}

}  // namespace
}  // namespace tavelo
