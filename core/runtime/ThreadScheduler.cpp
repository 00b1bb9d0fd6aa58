/*
 * Runs serial work queues on one shared pool of threads. Queues are strands over a single
 * io_context, so work in one queue runs one piece at a time while different queues may run in
 * parallel. Creation builds the shared state, then the main queue, then the threads that run the
 * context. Shutdown stops the context and drops what is still queued, after which synchronous
 * calls run on the caller.
 */
#include "core/runtime/ThreadScheduler.h"

#include <time.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <future>

namespace tavelo {

namespace asio = boost::asio;

double SystemClock::uptime() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // 5 s and 250000000 ns give 5.25.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

struct ThreadScheduler::Impl {
    asio::io_context io;
    // Without this guard, run() would return as soon as the context had no work, and the pool
    // threads would end.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> threads;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};

namespace {

// Holds the pool's context alive; pending handlers do not hold the queue, so
// dropping a queue with work still queued leaves no reference cycle.
class StrandQueue : public SerialQueue {
public:
    StrandQueue(std::shared_ptr<ThreadScheduler::Impl> impl, std::string label)
        : impl_(std::move(impl)), strand_(asio::make_strand(impl_->io)), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    void async(std::function<void()> work) override {
        asio::post(strand_, std::move(work));
    }

    std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> work) override {
        auto item = std::make_shared<WorkItem>();
        auto timer = std::make_shared<asio::steady_timer>(strand_);
        // Negative delays and NaN become 0, as std::max returns its first argument when the
        // comparison is false.
        timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, seconds))));
        // The handler owns the timer, because destroying it would cancel the wait. The item has no
        // link to the timer, so cancellation is only checked on expiry.
        timer->async_wait([timer, item, work = std::move(work)](const boost::system::error_code& ec) {
            if (ec || item->isCancelled()) return;
            work();
        });
        return item;
    }

    void sync(std::function<void()> work) override {
        // After shutdown no pool thread runs work any more: the caller runs it.
        if (isCurrent() || impl_->io.stopped()) {
            work();
            return;
        }
        std::promise<void> done;
        auto finished = done.get_future();
        asio::post(strand_, [&] {
            try {
                work();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        // Blocks until the work has run, which lets the handler capture locals by reference, and
        // rethrows its exception here.
        finished.get();
    }

    bool isCurrent() const override { return strand_.running_in_this_thread(); }

private:
    std::shared_ptr<ThreadScheduler::Impl> impl_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::string label_;
};

}  // namespace

std::shared_ptr<ThreadScheduler> ThreadScheduler::create(unsigned threads) {
    // hardware_concurrency() may return 0; the minimum of 2 still applies then, but an explicit 1
    // is kept.
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    std::shared_ptr<ThreadScheduler> scheduler(new ThreadScheduler());
    scheduler->impl_ = std::make_shared<Impl>();
    auto& impl = *scheduler->impl_;
    scheduler->main_ = std::make_shared<StrandQueue>(scheduler->impl_, "main");
    for (unsigned i = 0; i < threads; ++i) impl.threads.emplace_back([&io = impl.io] { io.run(); });
    return scheduler;
}

ThreadScheduler::~ThreadScheduler() { shutdown(); }

void ThreadScheduler::shutdown() {
    if (!impl_) return;
    impl_->guard.reset();
    impl_->io.stop();
    for (auto& t : impl_->threads) {
        // A thread cannot join itself, so a pool thread that gets here is detached; destroying a
        // joinable std::thread would terminate the program.
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    }
    impl_->threads.clear();
}

std::shared_ptr<SerialQueue> ThreadScheduler::makeQueue(std::string label) {
    return std::make_shared<StrandQueue>(impl_, std::move(label));
}

std::shared_ptr<SerialQueue> ThreadScheduler::mainQueue() { return main_; }

std::shared_ptr<const Clock> ThreadScheduler::clock() const { return impl_->clock; }

}  // namespace tavelo
