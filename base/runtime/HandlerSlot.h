#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace tavelo {

// One handler that its owner may set, replace or clear on any thread while
// another thread calls it. A call runs on a reference to the handler taken
// under the slot's lock, and the lock is let go before the call: clearing or
// replacing the handler never frees one that is running (that call finishes
// with the handler it began with), and a handler may clear or replace its own
// slot. What a handler set once leaves running is its owner's to cancel (a
// generation, a weak reference), not the slot's.
template <class Signature>
class HandlerSlot;

template <class R, class... Args>
class HandlerSlot<R(Args...)> {
public:
    using Function = std::function<R(Args...)>;

    HandlerSlot() = default;
    HandlerSlot(const HandlerSlot&) = delete;
    HandlerSlot& operator=(const HandlerSlot&) = delete;

    void set(Function handler) {
        auto next = handler ? std::make_shared<const Function>(std::move(handler)) : nullptr;
        std::shared_ptr<const Function> previous;
        {
            std::lock_guard guard(lock_);
            previous = std::exchange(handler_, std::move(next));
        }
        // The replaced handler goes here, outside the lock, unless a call still runs it.
    }
    HandlerSlot& operator=(Function handler) {
        set(std::move(handler));
        return *this;
    }
    HandlerSlot& operator=(std::nullptr_t) {
        set(nullptr);
        return *this;
    }

    // The handler as it is now; it stays alive while the caller holds it.
    std::shared_ptr<const Function> get() const {
        std::lock_guard guard(lock_);
        return handler_;
    }
    explicit operator bool() const { return static_cast<bool>(get()); }

    // Calls the handler if one is set; does nothing otherwise.
    template <class... CallArgs>
    void operator()(CallArgs&&... args) const {
        if (auto handler = get()) (*handler)(std::forward<CallArgs>(args)...);
    }

private:
    mutable std::mutex lock_;  // guards handler_ only; nothing is called while it is held
    std::shared_ptr<const Function> handler_;
};

}  // namespace tavelo
