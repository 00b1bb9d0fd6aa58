/*
 * Converts between wall time and seconds since the reference date, and creates the scheduler's
 * main run loop on demand.
 */
#include "base/runtime/Scheduler.h"

#include <cmath>

#include "base/runtime/MainRunLoop.h"

namespace tavelo {

namespace {
// 2001-01-01T00:00:00Z as seconds since the Unix epoch.
constexpr int64_t kReferenceDateUnixSeconds = 978'307'200;
}  // namespace

double secondsSinceReferenceDate(WallTime time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<duration<double>>(time.time_since_epoch()).count();
    return sinceEpoch - static_cast<double>(kReferenceDateUnixSeconds);
}

// 0 gives Unix time 978307200, and negative values give earlier dates. Fractions finer than the
// system clock's tick are cut off.
WallTime wallTimeFromReferenceDate(double seconds) {
    using namespace std::chrono;
    const double unixSeconds = seconds + static_cast<double>(kReferenceDateUnixSeconds);
    return WallTime(duration_cast<system_clock::duration>(duration<double>(unixSeconds)));
}

std::shared_ptr<MainRunLoop> Scheduler::mainRunLoop() {
    std::lock_guard guard(runLoopLock_);
    // The lock makes concurrent first callers share one loop, and with it one mode and one list of
    // held fires.
    if (!runLoop_) runLoop_ = std::make_shared<MainRunLoop>(mainQueue());
    return runLoop_;
}

}  // namespace tavelo
