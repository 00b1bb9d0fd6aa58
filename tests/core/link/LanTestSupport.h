#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "core/runtime/VirtualScheduler.h"

namespace tavelo::test::lan {

// Runs socket I/O and the virtual queues by turns until `done` holds or a
// bounded amount of real time has gone by (the I/O itself needs real time; no
// queue work is ever delayed by it). Returns whether `done` held.
inline bool pumpUntil(boost::asio::io_context& io, VirtualScheduler& scheduler, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        io.restart();
        io.poll();
        scheduler.runUntilIdle();
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        io.restart();
        io.run_one_for(std::chrono::milliseconds(5));
    }
}

// Lets every operation that can complete now complete.
inline void settle(boost::asio::io_context& io, VirtualScheduler& scheduler, int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
        io.restart();
        io.poll();
        scheduler.runUntilIdle();
    }
}

}  // namespace tavelo::test::lan
