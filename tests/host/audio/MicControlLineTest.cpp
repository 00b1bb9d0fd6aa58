/*
 * Plays short scripts of microphone starts, stops, cancels and deck-active changes into a
 * MicControlLine and compares what take() hands over with a table. One helper turns a script step
 * into a call on the line and another turns a waiting item back into the same notation, so scripts
 * and expectations read alike. A second test checks what the add calls return, the frames-flowing
 * mark and the state after reset().
 */
#include "host/audio/MicControlLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo::test {
namespace {

// One step of a script: "S7" a start of session 7 (dictation), "E7" its stop,
// "C7" its cancel, "M7" a meeting start, "A1"/"A0" the deck active or not,
// "|" the main thread takes the line.
void add(MicControlLine& line, const std::string& step) {
    if (step[0] == 'A') {
        line.addDeckActive(step[1] == '1', 1);
        return;
    }
    // Any letter other than E and C becomes a start, so M differs from S only in its purpose.
    MicControl c;
    c.sessionID = static_cast<uint32_t>(std::stoul(step.substr(1)));
    c.action = step[0] == 'E' ? MicControlAction::stop
               : step[0] == 'C' ? MicControlAction::cancel
                                : MicControlAction::start;
    c.purpose = step[0] == 'M' ? MicPurpose::meeting : MicPurpose::dictation;
    line.addControl(c, 1, 1);
}

std::string describe(const MicControlLine::Item& item) {
    // The first test asks whether the item is a deck change at all and the dereference which one;
    // an item without it must hold a control.
    if (item.deckActive) return *item.deckActive ? "A1" : "A0";
    const auto& c = *item.control;
    const char* kind = c.action == MicControlAction::stop     ? "E"
                       : c.action == MicControlAction::cancel ? "C"
                       : c.purpose == MicPurpose::meeting     ? "M"
                                                              : "S";
    return kind + std::to_string(c.sessionID);
}

TEST(MicControlLine, MergesWhatRepeatsOrUndoesItselfAndKeepsEveryStopOfWhatWasHandedOn) {
    struct Case {
        const char* name;
        std::vector<std::string> script;
        std::vector<std::string> waiting;  // what the main thread takes last
        std::vector<uint32_t> answered;    // sessions merged away, told they are over
    };
    // Toggles shrink but keep their end state: S7 E7 S7 E7 S7 E7 S7 becomes S7 E7 S7. Once S7 was
    // handed on, the rest shrinks to E7 S7 E7, so the start already taken still gets its stop.
    const Case cases[] = {
        {"a start and its stop, nothing else waiting", {"S7", "E7"}, {"S7", "E7"}, {}},
        {"repeated starts and stops", {"S7", "S7", "E7", "E7"}, {"S7", "E7"}, {}},
        {"a cancel takes the place of a waiting stop", {"S7", "E7", "C7"}, {"S7", "C7"}, {}},
        {"a stop of what never started", {"E7"}, {}, {}},
        {"a stop of what was handed on", {"S7", "|", "E7"}, {"E7"}, {}},
        {"toggles of one session end started", {"S7", "E7", "S7", "E7", "S7", "E7", "S7"}, {"S7", "E7", "S7"}, {}},
        {"toggles of one session handed on end stopped",
         {"S7", "|", "E7", "S7", "E7", "S7", "E7", "S7", "E7"},
         {"E7", "S7", "E7"},
         {}},
        {"sessions in turn", {"S1", "E1", "S2", "E2", "S3", "E3", "S4", "E4"}, {"S1", "E1", "S2", "E2"}, {3, 4}},
        {"a newer start supersedes a waiting one",
         {"S1", "E1", "S2", "E2", "S3", "S4"},
         {"S1", "E1", "S2", "E2", "S4"},
         {3}},
        {"a meeting start does not supersede a dictation", {"S1", "E1", "S2", "E2", "S3", "M4"},
         {"S1", "E1", "S2", "E2", "S3", "M4"}, {}},
        {"deck-active changes keep an inactive one in between", {"A0", "A1", "A0", "A1"}, {"A0", "A1"}, {}},
        {"deck-active changes ending inactive", {"A1", "A0", "A1", "A0"}, {"A0"}, {}},
        {"the order of controls and deck-active changes stays", {"A0", "S7", "A1"}, {"A0", "S7", "A1"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicControlLine line;
        MicControlLine::Batch batch;
        for (const auto& step : c.script) {
            if (step == "|") {
                // This batch is overwritten by the last take(), so a bar only affects what the
                // line remembers as handed on.
                batch = line.take();
            } else {
                add(line, step);
            }
        }
        batch = line.take();
        std::vector<std::string> waiting;
        for (const auto& item : batch.items) waiting.push_back(describe(item));
        EXPECT_EQ(waiting, c.waiting);
        EXPECT_EQ(batch.idleAnswers, c.answered);
    }
}

TEST(MicControlLine, OneHopAtATimeAndNothingLeftAfterAReset) {
    MicControlLine line;
    MicControl start;
    start.sessionID = 1;
    // True comes back only when no hop is pending: the next two adds get false, and after take()
    // an add gets true again.
    EXPECT_TRUE(line.addControl(start, std::nullopt, 1));
    EXPECT_FALSE(line.addDeckActive(false, 1));
    EXPECT_FALSE(line.addFramesFlowing(1));
    auto batch = line.take();
    EXPECT_EQ(batch.items.size(), 2U);
    EXPECT_EQ(batch.framesFlowing, 1U);
    EXPECT_TRUE(line.addFramesFlowing(1));
    line.reset();
    batch = line.take();
    EXPECT_TRUE(batch.items.empty());
    EXPECT_FALSE(batch.framesFlowing);
    // The start handed on before the reset opens nothing afterwards.
    MicControl stop = start;
    stop.action = MicControlAction::stop;
    // The line forgot session 1 at the reset, so this stop is dropped like one of a session that
    // never started.
    line.addControl(stop, std::nullopt, 2);
    EXPECT_TRUE(line.take().items.empty());
}

}  // namespace
}  // namespace tavelo::test
