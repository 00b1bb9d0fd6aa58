// The duplicate filter of the deck's relative pointer records, on the cases the
// deck's sender produces: repeats, reordering, the window's edge, the wrap of
// the 32-bit counter and a long gap.
#include <gtest/gtest.h>

#include "host/input/PointerSeqDeduper.h"

namespace tavelo {
namespace {

TEST(PointerSeqDeduperTable, RepeatsReorderingWindowEdgeWrapAndGap) {
    const struct Case {
        const char* name;
        std::vector<uint32_t> before;
        uint32_t sequence;
        bool accepted;
    } cases[] = {
        {"10 again", {10}, 10, false},
        {"9 after 10", {10}, 9, true},
        {"9 twice", {10, 9}, 9, false},
        {"10 - 1023 is the oldest in the window", {10}, 10u - 1023u, true},
        {"10 - 1024 is too old", {10}, 10u - 1024u, false},
        {"0 after 0xFFFFFFFF is newer", {0xFFFFFFFFu}, 0, true},
        {"0xFFFFFFFF after 0 is older, unseen", {0xFFFFFFFFu, 0}, 0xFFFFFFFFu, false},
        {"0xFFFFFFFE after the wrap", {0xFFFFFFFFu, 0}, 0xFFFFFFFEu, true},
        {"a jump of 2000", {10}, 2010, true},
        {"the old highest after a jump of 2000", {10, 2010}, 10, false},
        {"inside the window after a jump of 2000", {10, 2010}, 2010u - 1023u, true},
        {"half the number space away", {10}, 10u + 0x80000000u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PointerSeqDeduper deduper;
        for (uint32_t s : c.before) deduper.accept(s);
        EXPECT_EQ(deduper.accept(c.sequence), c.accepted);
    }
}

}  // namespace
}  // namespace tavelo
