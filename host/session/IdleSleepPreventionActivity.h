#pragma once

#include <functional>
#include <optional>
#include <utility>

namespace tavelo {

// Owns at most one platform claim against idle sleep. update() takes the claim
// out while it is enabled and the host runs, and gives it back otherwise; the
// platform is never asked twice for a claim already held. Once invalidated it
// never acquires again. Not locked: its owner calls it on one thread.
template <typename Token>
class IdleSleepPreventionActivity {
public:
    IdleSleepPreventionActivity(std::function<Token()> acquire, std::function<void(Token)> release)
        : acquire_(std::move(acquire)), release_(std::move(release)) {}
    ~IdleSleepPreventionActivity() { releaseIfNeeded(); }
    IdleSleepPreventionActivity(const IdleSleepPreventionActivity&) = delete;
    IdleSleepPreventionActivity& operator=(const IdleSleepPreventionActivity&) = delete;

    bool isActive() const { return token_.has_value(); }
    bool isInvalidated() const { return invalidated_; }

    void update(bool enabled, bool hostRunning, bool activeSession) {
        if (enabled && hostRunning && !activeSession && !invalidated_) {
            if (!token_) token_ = acquire_();
            return;
        }
        releaseIfNeeded();
    }

    void invalidate() {
        invalidated_ = true;
        releaseIfNeeded();
    }

private:
    void releaseIfNeeded() {
        if (!token_) return;
        Token token = std::move(*token_);
        token_.reset();
        release_(std::move(token));
    }

    std::function<Token()> acquire_;
    std::function<void(Token)> release_;
    std::optional<Token> token_;
    bool invalidated_ = false;
};

}  // namespace tavelo
