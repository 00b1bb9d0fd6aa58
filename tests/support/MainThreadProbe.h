#pragma once

// How long the main thread of a host on a costed clock takes to answer.

#include <algorithm>
#include <optional>

#include "support/CostedScheduler.h"

namespace tavelo::test {

// A probe is put on the main queue, the next once the last came back; the
// longest wait counts, also one still waiting.
struct MainThreadProbe {
    std::optional<double> postedAt;
    double worst = 0;
    void step(CostedScheduler& scheduler) {
        const double now = scheduler.uptime();
        if (postedAt) {
            worst = std::max(worst, now - *postedAt);
            return;
        }
        postedAt = now;
        scheduler.mainQueue()->async([this, &scheduler] {
            worst = std::max(worst, scheduler.uptime() - *postedAt);
            postedAt.reset();
        });
    }
};

}  // namespace tavelo::test
