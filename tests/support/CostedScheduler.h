#pragma once

// The virtual scheduler with a price on work: every item a queue runs keeps
// that queue busy for a stretch of virtual time (its queue's cost per item
// plus what the work charged while it ran), so the next item of the queue
// starts only after it. Work that piles up behind a slow queue therefore
// shows as virtual time, deterministically: a main thread that has a thousand
// items ahead of a request at a millisecond each answers it a second later.
// Queues never run two items at once, and items of different queues overlap
// freely, as on real threads. Nothing reads the real clock.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/runtime/VirtualScheduler.h"

namespace tavelo::test {

class CostedScheduler final : public Scheduler, public std::enable_shared_from_this<CostedScheduler> {
public:
    // The cost, in virtual seconds, of one item of the queue with this label.
    using CostOf = std::function<double(const std::string& label)>;

    // `startWallTime` is what the wall clock reads at uptime 0 (a real relay
    // judges the time in a signed hello against its own clock).
    static std::shared_ptr<CostedScheduler> create(CostOf costOf,
                                                   WallTime startWallTime = VirtualScheduler::defaultStartWallTime()) {
        auto scheduler =
            std::shared_ptr<CostedScheduler>(new CostedScheduler(std::move(costOf), startWallTime));
        scheduler->main_ = std::make_shared<Queue>(scheduler->virtual_->mainQueue(), scheduler,
                                                   scheduler->costOf_("main"));
        return scheduler;
    }

    std::shared_ptr<SerialQueue> makeQueue(std::string label) override {
        const double cost = costOf_(label);
        return std::make_shared<Queue>(virtual_->makeQueue(std::move(label)), weak_from_this(), cost);
    }
    std::shared_ptr<SerialQueue> mainQueue() override { return main_; }
    std::shared_ptr<const Clock> clock() const override { return virtual_->clock(); }

    // Adds to the cost of the item that runs now (a fake that stands for slow
    // work charges what that work would take).
    void charge(double seconds) {
        std::lock_guard guard(lock_);
        charged_ += seconds;
    }
    VirtualScheduler& virtualTime() { return *virtual_; }
    double uptime() const { return virtual_->uptime(); }
    size_t advance(double seconds) { return virtual_->advance(seconds); }
    size_t runUntilIdle() { return virtual_->runUntilIdle(); }

private:
    CostedScheduler(CostOf costOf, WallTime startWallTime)
        : costOf_(std::move(costOf)), virtual_(VirtualScheduler::create(startWallTime)) {}

    double takeCharged() {
        std::lock_guard guard(lock_);
        return std::exchange(charged_, 0.0);
    }

    // Items wait here in order; one runner item at a time sits on the virtual
    // queue, due when the previous item's cost has been paid.
    class Queue final : public SerialQueue, public std::enable_shared_from_this<Queue> {
    public:
        Queue(std::shared_ptr<SerialQueue> inner, std::weak_ptr<CostedScheduler> owner, double cost)
            : inner_(std::move(inner)), owner_(std::move(owner)), cost_(cost) {}

        const std::string& label() const override { return inner_->label(); }
        void async(std::function<void()> work) override { add({std::move(work), nullptr}); }
        std::shared_ptr<WorkItem> asyncAfter(double seconds, std::function<void()> work) override {
            auto item = std::make_shared<WorkItem>();
            std::weak_ptr<Queue> weak = weak_from_this();
            inner_->asyncAfter(seconds, [weak, item, work = std::move(work)]() mutable {
                auto self = weak.lock();
                if (self && !item->isCancelled()) self->add({std::move(work), item});
            });
            return item;
        }
        // As on the virtual scheduler: at once, on the caller's thread, and free.
        void sync(std::function<void()> work) override { inner_->sync(std::move(work)); }
        bool isCurrent() const override { return inner_->isCurrent(); }

    private:
        struct Item {
            std::function<void()> work;
            std::shared_ptr<WorkItem> item;
        };

        void add(Item item) {
            std::lock_guard guard(lock_);
            items_.push_back(std::move(item));
            scheduleLocked();
        }
        void scheduleLocked() {
            if (scheduled_ || items_.empty()) return;
            auto owner = owner_.lock();
            if (!owner) return;
            scheduled_ = true;
            std::weak_ptr<Queue> weak = weak_from_this();
            const double wait = std::max(0.0, busyUntil_ - owner->uptime());
            auto run = [weak] {
                if (auto self = weak.lock()) self->runOne();
            };
            if (wait > 0) {
                inner_->asyncAfter(wait, std::move(run));
            } else {
                inner_->async(std::move(run));
            }
        }
        void runOne() {
            auto owner = owner_.lock();
            Item item;
            {
                std::lock_guard guard(lock_);
                while (!items_.empty() && items_.front().item && items_.front().item->isCancelled()) items_.pop_front();
                if (items_.empty() || !owner) {
                    scheduled_ = false;
                    return;
                }
                item = std::move(items_.front());
                items_.pop_front();
            }
            // Still scheduled while the item runs: what it adds to its own
            // queue waits until its cost has been paid.
            owner->takeCharged();
            item.work();
            const double cost = cost_ + owner->takeCharged();
            std::lock_guard guard(lock_);
            busyUntil_ = owner->uptime() + cost;
            scheduled_ = false;
            scheduleLocked();
        }

        const std::shared_ptr<SerialQueue> inner_;
        const std::weak_ptr<CostedScheduler> owner_;
        const double cost_;
        std::mutex lock_;
        std::deque<Item> items_;
        bool scheduled_ = false;
        double busyUntil_ = 0;
    };

    const CostOf costOf_;
    const std::shared_ptr<VirtualScheduler> virtual_;
    std::shared_ptr<Queue> main_;
    std::mutex lock_;
    double charged_ = 0;
};

}  // namespace tavelo::test
