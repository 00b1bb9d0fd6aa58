#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/PrivilegedScriptRunner.h"

namespace tavelo::platform {

// Administrator scripts on the simulated Mac: nothing is executed. Every source
// is recorded; each run takes the next scripted answer (or the default one),
// which may place or remove a folder as the real script would have.
class SimPrivilegedScriptRunner final : public PrivilegedScriptRunner {
public:
    struct Answer {
        enum class Effect { none, placeFolder, removeFolder };

        PrivilegedScriptOutcome outcome{true, 0, {}, {}};
        Effect effect = Effect::none;
        std::filesystem::path target;    // the folder placed or removed
        std::filesystem::path copyFrom;  // placeFolder: the tree copied to `target`; empty: an empty folder

        static Answer exiting(int status, std::string standardError = {});
        static Answer notStarted(std::string problem);
        // Replaces `target` with a copy of `from` (or an empty folder), then exits 0.
        static Answer placing(std::filesystem::path target, std::filesystem::path from = {});
        static Answer removing(std::filesystem::path target);
        // The same effect with another outcome.
        Answer withOutcome(int status, std::string standardError = {}) const;
    };

    // Answers the next run not yet answered; answers are used in order.
    void script(Answer answer);
    // Used when no scripted answer is left; initially: exit status 0, no effect.
    void setDefaultAnswer(Answer answer);
    std::vector<std::string> sources() const;

    PrivilegedScriptOutcome run(const std::string& appleScriptSource) override;

private:
    mutable std::mutex lock_;
    std::deque<Answer> scripted_;
    Answer fallback_;
    std::vector<std::string> sources_;
};

}  // namespace tavelo::platform
