#pragma once

// The virtual scheduler's queues and clock with a main queue that a thread of
// the test runs by hand: work queued on it (from any thread) waits until the
// test calls runAll().

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/runtime/VirtualScheduler.h"

namespace tavelo::test {

class HandRunMainQueue final : public SerialQueue {
public:
    const std::string& label() const override { return label_; }
    void async(std::function<void()> work) override {
        std::lock_guard guard(lock_);
        work_.push_back(std::move(work));
    }
    std::shared_ptr<WorkItem> asyncAfter(double, std::function<void()>) override {
        return std::make_shared<WorkItem>();  // time limits do not run here
    }
    void sync(std::function<void()> work) override { work(); }
    bool isCurrent() const override { return running_.load(); }
    // Runs what waits, and what that queues, until nothing waits.
    size_t runAll() {
        size_t ran = 0;
        while (true) {
            std::function<void()> work;
            {
                std::lock_guard guard(lock_);
                if (work_.empty()) return ran;
                work = std::move(work_.front());
                work_.pop_front();
            }
            running_ = true;
            work();
            running_ = false;
            ++ran;
        }
    }

private:
    std::string label_ = "main";
    std::mutex lock_;
    std::deque<std::function<void()>> work_;
    std::atomic<bool> running_{false};
};

class HandRunMainScheduler final : public Scheduler {
public:
    std::shared_ptr<SerialQueue> makeQueue(std::string label) override { return virtual_->makeQueue(std::move(label)); }
    std::shared_ptr<SerialQueue> mainQueue() override { return main_; }
    std::shared_ptr<const Clock> clock() const override { return virtual_->clock(); }
    std::shared_ptr<VirtualScheduler> virtual_ = VirtualScheduler::create();
    std::shared_ptr<HandRunMainQueue> main_ = std::make_shared<HandRunMainQueue>();
};

}  // namespace tavelo::test
