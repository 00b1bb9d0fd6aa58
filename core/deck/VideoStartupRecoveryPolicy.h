#pragma once

#include <optional>

namespace tavelo {

// How the deck escalates when a stream starts and no picture shows up: a
// key-frame request after 3 s, a pipeline reset after 8 s, a reconnect after
// 18 s; at most two reconnects until the picture has been healthy for 30 s or
// the user picks a stream again. Times are seconds on the deck's clock.
class VideoStartupRecoveryPolicy {
public:
    // In escalation order.
    enum class Phase { waiting, keyframeRequested, pipelineReset, reconnectIssued, gaveUp };
    enum class Action { requestKeyframe, resetPipeline, reconnect, giveUp };

    static constexpr double keyframeAfter = 3;
    static constexpr double resetAfter = 8;
    static constexpr double reconnectAfter = 18;
    static constexpr double healthyAfter = 30;
    static constexpr int reconnectBudget = 2;

    VideoStartupRecoveryPolicy() = default;

    bool isAwaiting() const { return awaitingSince_.has_value(); }
    void beginAwaiting(double now);
    // The escalation step due now; each step is returned once per wait.
    std::optional<Action> nextAction(double now, bool canReconnect);
    void frameReady(double now);
    void noteHealthy(double now);
    // Ends the wait; the reconnect budget stays as it is.
    void cancelAwaiting();
    // Ends the wait and restores the reconnect budget.
    void resetForUserSelection();

    int reconnectsUsed() const { return reconnectsUsed_; }
    Phase phase() const { return phase_; }
    std::optional<double> awaitingSince() const { return awaitingSince_; }
    std::optional<double> stableSince() const { return stableSince_; }
    bool operator==(const VideoStartupRecoveryPolicy&) const = default;

private:
    int reconnectsUsed_ = 0;
    Phase phase_ = Phase::waiting;
    std::optional<double> awaitingSince_;
    std::optional<double> stableSince_;
};

}  // namespace tavelo
