#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/runtime/VirtualScheduler.h"
#include "support/TestEnvironment.h"

namespace tavelo::test::lan {

// Runs socket I/O and the virtual queues by turns until `done` holds or a
// bounded amount of real time has gone by (the I/O itself needs real time; no
// queue work is ever delayed by it; a busy machine may take long, so the default
// bound is the tests' patience). Returns whether `done` held.
inline bool pumpUntil(boost::asio::io_context& io, VirtualScheduler& scheduler, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = patienceDuration) {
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

// Listens on `port` (IPv6 and IPv4) with `holder`. Another test may hold the
// port for a moment: waits (at most the tests' patience) until it is ours, so
// that it cannot come free halfway through. `holder` is left open only when it holds
// the port.
inline void holdPort(boost::asio::ip::tcp::acceptor& holder, uint16_t port) {
    const auto giveUp = std::chrono::steady_clock::now() + patienceDuration;
    for (;;) {
        boost::system::error_code ec;
        holder.open(boost::asio::ip::tcp::v6(), ec);
        if (!ec) holder.set_option(boost::asio::ip::v6_only(false), ec);
        // Connections of earlier tests may still linger on the port (TIME_WAIT);
        // they must not keep the holder out, as they do not keep the host out.
        if (!ec) holder.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (!ec) holder.bind({boost::asio::ip::tcp::v6(), port}, ec);
        if (!ec) holder.listen(1, ec);
        if (!ec) return;
        boost::system::error_code ignored;
        holder.close(ignored);
        if (ec != boost::asio::error::address_in_use || std::chrono::steady_clock::now() > giveUp) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace tavelo::test::lan
