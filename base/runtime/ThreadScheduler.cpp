#include "base/runtime/ThreadScheduler.h"

#include <time.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace tavelo {

namespace asio = boost::asio;

double SystemClock::uptime() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t SystemClock::uptimeNanos() const {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

WallTime SystemClock::now() const { return std::chrono::system_clock::now(); }

struct ThreadScheduler::Impl {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    // A pool thread blocked in sync() runs nothing else meanwhile. So that
    // queues never starve for a thread while others wait on them, the pool
    // keeps at least `width` threads free to run work and grows when blocked
    // threads leave fewer (up to `maximumThreads`).
    std::mutex threadsLock;
    std::vector<std::thread> threads;  // guarded by threadsLock
    unsigned width = 0;
    unsigned blockedInSync = 0;  // guarded by threadsLock
    bool threadsClosed = false;  // guarded by threadsLock: shutdown has taken the threads
    static constexpr unsigned maximumThreads = 64;

    void addThread() {  // with threadsLock held
        threads.emplace_back([this] {
            currentPool = this;
            io.run();
        });
    }
    // Marks a pool thread about to block in sync(); returns whether it is one.
    bool willBlock() {
        if (currentPool != this) return false;
        std::lock_guard guard(threadsLock);
        ++blockedInSync;
        if (!threadsClosed && threads.size() - blockedInSync < width && threads.size() < maximumThreads) addThread();
        return true;
    }
    void didUnblock() {
        std::lock_guard guard(threadsLock);
        --blockedInSync;
    }
    static thread_local const Impl* currentPool;
    std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();

    // Callers waiting in sync() wake on this when their work is done or when the
    // pool shuts down before it ran.
    std::mutex syncLock;
    std::condition_variable syncWake;
    bool stopping = false;  // guarded by syncLock
};

thread_local const ThreadScheduler::Impl* ThreadScheduler::Impl::currentPool = nullptr;

namespace {

// One sync() call; `state` is guarded by the pool's syncLock.
struct SyncCall {
    enum class State { pending, running, done } state = State::pending;
    std::exception_ptr error;
};

}  // namespace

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
        timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::max(0.0, seconds))));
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
        auto call = std::make_shared<SyncCall>();
        // A plain pointer: the handler lives in the pool's own context, and a
        // shared one would keep the pool alive through a handler that never ran.
        ThreadScheduler::Impl* impl = impl_.get();
        // The handler touches `work` only while the call is pending, that is while
        // this caller still waits for it.
        asio::post(strand_, [impl, call, &work] {
            {
                std::lock_guard guard(impl->syncLock);
                if (call->state != SyncCall::State::pending) return;  // the caller took it
                call->state = SyncCall::State::running;
            }
            std::exception_ptr error;
            try {
                work();
            } catch (...) {
                error = std::current_exception();
            }
            {
                std::lock_guard guard(impl->syncLock);
                call->error = error;
                call->state = SyncCall::State::done;
            }
            impl->syncWake.notify_all();
        });
        const bool poolThread = impl->willBlock();
        std::unique_lock lock(impl->syncLock);
        impl->syncWake.wait(lock, [&] {
            return call->state == SyncCall::State::done ||
                   (impl->stopping && call->state == SyncCall::State::pending);
        });
        if (poolThread) impl->didUnblock();
        if (call->state == SyncCall::State::pending) {
            // The pool shut down before the work ran: it never will, so run it here.
            call->state = SyncCall::State::running;
            lock.unlock();
            work();
            return;
        }
        lock.unlock();
        if (call->error) std::rethrow_exception(call->error);
    }

    bool isCurrent() const override { return strand_.running_in_this_thread(); }

private:
    std::shared_ptr<ThreadScheduler::Impl> impl_;
    asio::strand<asio::io_context::executor_type> strand_;
    std::string label_;
};

}  // namespace

std::shared_ptr<ThreadScheduler> ThreadScheduler::create(unsigned threads) {
    if (threads == 0) threads = std::max(2u, std::thread::hardware_concurrency());
    std::shared_ptr<ThreadScheduler> scheduler(new ThreadScheduler());
    scheduler->impl_ = std::make_shared<Impl>();
    auto& impl = *scheduler->impl_;
    scheduler->main_ = std::make_shared<StrandQueue>(scheduler->impl_, "main");
    std::lock_guard guard(impl.threadsLock);
    impl.width = threads;
    for (unsigned i = 0; i < threads; ++i) impl.addThread();
    return scheduler;
}

ThreadScheduler::~ThreadScheduler() { shutdown(); }

void ThreadScheduler::shutdown() {
    if (!impl_) return;
    {
        std::lock_guard guard(impl_->syncLock);
        impl_->stopping = true;
    }
    impl_->syncWake.notify_all();  // callers of sync() whose work has not started take it back
    impl_->guard.reset();
    impl_->io.stop();
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(impl_->threadsLock);
        impl_->threadsClosed = true;
        threads.swap(impl_->threads);
    }
    for (auto& t : threads) {
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
        else if (t.joinable()) t.detach();
    }
}

std::shared_ptr<SerialQueue> ThreadScheduler::makeQueue(std::string label) {
    return std::make_shared<StrandQueue>(impl_, std::move(label));
}

std::shared_ptr<SerialQueue> ThreadScheduler::mainQueue() { return main_; }

std::shared_ptr<const Clock> ThreadScheduler::clock() const { return impl_->clock; }

}  // namespace tavelo
