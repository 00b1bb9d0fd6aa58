#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tavelo {

struct ChangeSignalShared {
    std::mutex lock;
    uint64_t nextID = 1;
    std::map<uint64_t, std::shared_ptr<std::function<void()>>> handlers;
};

// A signal without arguments ("something is about to change"). Observers stay
// connected while their subscription lives; emit() calls them in connection
// order on the emitting thread. Connecting or disconnecting from inside a
// handler is allowed and takes effect at the next emit.
class ChangeSignal {
public:
    class Subscription {
    public:
        Subscription() = default;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        Subscription(Subscription&& other) noexcept : owner_(std::move(other.owner_)), id_(other.id_) {}
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                owner_ = std::move(other.owner_);
                id_ = other.id_;
            }
            return *this;
        }
        ~Subscription() { reset(); }
        void reset() {
            if (auto owner = owner_.lock()) {
                std::lock_guard guard(owner->lock);
                owner->handlers.erase(id_);
            }
            owner_.reset();
        }

    private:
        friend class ChangeSignal;
        Subscription(std::weak_ptr<ChangeSignalShared> owner, uint64_t id) : owner_(std::move(owner)), id_(id) {}
        std::weak_ptr<ChangeSignalShared> owner_;
        uint64_t id_ = 0;
    };

    [[nodiscard]] Subscription connect(std::function<void()> handler) {
        std::lock_guard guard(shared_->lock);
        const uint64_t id = shared_->nextID++;
        shared_->handlers.emplace(id, std::make_shared<std::function<void()>>(std::move(handler)));
        return Subscription(shared_, id);
    }

    void emit() const {
        std::map<uint64_t, std::shared_ptr<std::function<void()>>> copy;
        {
            std::lock_guard guard(shared_->lock);
            copy = shared_->handlers;
        }
        for (auto& [id, handler] : copy) (*handler)();
    }

private:
    std::shared_ptr<ChangeSignalShared> shared_ = std::make_shared<ChangeSignalShared>();
};

}  // namespace tavelo
