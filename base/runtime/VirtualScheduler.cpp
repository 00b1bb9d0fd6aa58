/*
 * Runs queued work on the calling thread against a clock that moves on request. The queues share
 * one map ordered by deadline, then submission number: async() and asyncAfter() insert into it,
 * and runUntilIdle() and advance() drain it through runNextDueBy(), which brings time up to a
 * task's deadline before running it. Drained work and sync() both pass through runInline(), whose
 * stack of running queues answers isCurrent(). One lock guards map, clocks and stack, and is
 * released while work runs.
 */
#include "base/runtime/VirtualScheduler.h"

#include <algorithm>
#include <chrono>

namespace tavelo {

namespace {

class VirtualQueue : public SerialQueue, public std::enable_shared_from_this<VirtualQueue> {
public:
    VirtualQueue(std::weak_ptr<VirtualScheduler> scheduler, std::string label)
        : scheduler_(std::move(scheduler)), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }

    void async(std::function<void()> work) override {
        if (auto s = scheduler_.lock()) s->enqueue(shared_from_this(), 0, std::move(work), nullptr);
    }

    std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> work) override {
        auto item = std::make_shared<WorkItem>();
        if (auto s = scheduler_.lock()) s->enqueue(shared_from_this(), std::max(0.0, seconds), std::move(work), item);
        return item;
    }

    void sync(std::function<void()> work) override {
        if (auto s = scheduler_.lock()) {
            s->runInline(this, work);
        } else {
            work();
        }
    }

    bool isCurrent() const override {
        auto s = scheduler_.lock();
        return s && s->isRunning(this);
    }

private:
    // Weak because the scheduler owns its main queue and each pending entry owns its queue, so a
    // strong pointer back would form a cycle. Once the scheduler is gone, async() drops its work
    // and asyncAfter() returns an item that will not run.
    std::weak_ptr<VirtualScheduler> scheduler_;
    std::string label_;
};

std::chrono::system_clock::duration toDuration(double seconds) {
    return std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(seconds));
}

}  // namespace

WallTime VirtualScheduler::defaultStartWallTime() {
    return WallTime(std::chrono::seconds(1'767'225'600));  // 2026-01-01T00:00:00Z
}

VirtualScheduler::VirtualScheduler(WallTime startWallTime) : wall_(startWallTime), clock_(this) {}

std::shared_ptr<VirtualScheduler> VirtualScheduler::create(WallTime startWallTime) {
    std::shared_ptr<VirtualScheduler> scheduler(new VirtualScheduler(startWallTime));
    scheduler->main_ = std::make_shared<VirtualQueue>(scheduler, "main");
    return scheduler;
}

std::shared_ptr<SerialQueue> VirtualScheduler::makeQueue(std::string label) {
    return std::make_shared<VirtualQueue>(weak_from_this(), std::move(label));
}

std::shared_ptr<SerialQueue> VirtualScheduler::mainQueue() { return main_; }

std::shared_ptr<const Clock> VirtualScheduler::clock() const {
    // Shares the scheduler's lifetime.
    return std::shared_ptr<const Clock>(shared_from_this(), &clock_);
}

void VirtualScheduler::enqueue(const std::shared_ptr<SerialQueue>& queue, double delay, std::function<void()> work,
                               std::shared_ptr<WorkItem> item) {
    std::lock_guard guard(lock_);
    // The sequence number also keeps keys unique: with equal keys, emplace would drop the second
    // task.
    tasks_.emplace(Key{uptime_ + delay, nextSequence_++}, Entry{queue, std::move(work), std::move(item)});
}

bool VirtualScheduler::isRunning(const SerialQueue* queue) const {
    std::lock_guard guard(lock_);
    return std::find(running_.begin(), running_.end(), queue) != running_.end();
}

void VirtualScheduler::runInline(const SerialQueue* queue, const std::function<void()>& work) {
    {
        std::lock_guard guard(lock_);
        running_.push_back(queue);
    }
    // Pops on unwinding too, so throwing work does not leave its queue marked as running. When
    // work on A calls sync() on B, the stack holds A and B, and isCurrent() is true for both until
    // B's work ends.
    struct Pop {
        VirtualScheduler* s;
        ~Pop() {
            std::lock_guard guard(s->lock_);
            s->running_.pop_back();
        }
    } pop{this};
    work();
}

bool VirtualScheduler::runNextDueBy(double limit) {
    Entry entry;
    {
        std::lock_guard guard(lock_);
        while (true) {
            if (tasks_.empty()) return false;
            auto it = tasks_.begin();
            if (it->first.deadline > limit) return false;
            // With uptime 2, limit 3 and a deadline of 2.5, both clocks move by 0.5 before the
            // work runs. A cancelled entry moves them too, then is dropped without being counted.
            if (it->first.deadline > uptime_) {
                const double step = it->first.deadline - uptime_;
                uptime_ = it->first.deadline;
                wall_ += toDuration(step);
            }
            entry = std::move(it->second);
            tasks_.erase(it);
            if (entry.item && entry.item->isCancelled()) continue;
            break;
        }
    }
    runInline(entry.queue.get(), entry.work);
    return true;
}

size_t VirtualScheduler::runUntilIdle() {
    size_t count = 0;
    while (runNextDueBy(uptime())) ++count;
    return count;
}

size_t VirtualScheduler::advance(double seconds) {
    const double target = uptime() + std::max(0.0, seconds);
    // The target stays fixed while work adds tasks: advance(5) from uptime 10 runs a task due at
    // 12, and also the one it schedules 2 seconds later, at 14.
    size_t count = 0;
    while (runNextDueBy(target)) ++count;
    std::lock_guard guard(lock_);
    // False when a task was due exactly at the target, or when work called advance() itself and
    // went past it; uptime must not move back.
    if (target > uptime_) {
        wall_ += toDuration(target - uptime_);
        uptime_ = target;
    }
    return count;
}

void VirtualScheduler::advanceWallClock(double seconds) {
    std::lock_guard guard(lock_);
    wall_ += toDuration(seconds);
}

void VirtualScheduler::setWallClock(WallTime time) {
    std::lock_guard guard(lock_);
    wall_ = time;
}

double VirtualScheduler::uptime() const {
    std::lock_guard guard(lock_);
    return uptime_;
}

WallTime VirtualScheduler::now() const {
    std::lock_guard guard(lock_);
    return wall_;
}

size_t VirtualScheduler::pendingCount() const {
    std::lock_guard guard(lock_);
    // Cancelled entries stay in the map until a run reaches their deadline, so they are filtered
    // out here.
    return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const auto& kv) {
        return !(kv.second.item && kv.second.item->isCancelled());
    }));
}

std::optional<double> VirtualScheduler::nextDeadline() const {
    std::lock_guard guard(lock_);
    for (const auto& [key, entry] : tasks_) {
        if (!(entry.item && entry.item->isCancelled())) return key.deadline;
    }
    return std::nullopt;
}

}  // namespace tavelo
