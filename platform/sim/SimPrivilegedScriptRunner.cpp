/*
 * Stands in for running administrator scripts by handing out prepared answers. Tests build answers
 * with the factory functions and queue them; run() records the source text, takes the front answer
 * or the default, carries out its folder effect on the real file system and returns its outcome.
 * The source text is never interpreted, so the answer alone decides what happens. The lock guards
 * the queue, the default and the recorded sources.
 */
#include "platform/sim/SimPrivilegedScriptRunner.h"

#include <system_error>

namespace tavelo::platform {

namespace fs = std::filesystem;

SimPrivilegedScriptRunner::Answer SimPrivilegedScriptRunner::Answer::exiting(int status, std::string standardError) {
    Answer answer;
    answer.outcome = {true, status, std::move(standardError), {}};
    return answer;
}

SimPrivilegedScriptRunner::Answer SimPrivilegedScriptRunner::Answer::notStarted(std::string problem) {
    Answer answer;
    // With started false, run() returns before any folder effect.
    answer.outcome = {false, -1, {}, std::move(problem)};
    return answer;
}

SimPrivilegedScriptRunner::Answer SimPrivilegedScriptRunner::Answer::placing(fs::path target, fs::path from) {
    Answer answer;
    answer.effect = Effect::placeFolder;
    answer.target = std::move(target);
    answer.copyFrom = std::move(from);
    return answer;
}

SimPrivilegedScriptRunner::Answer SimPrivilegedScriptRunner::Answer::removing(fs::path target) {
    Answer answer;
    answer.effect = Effect::removeFolder;
    answer.target = std::move(target);
    return answer;
}

SimPrivilegedScriptRunner::Answer SimPrivilegedScriptRunner::Answer::withOutcome(int status,
                                                                                 std::string standardError) const {
    // Copying keeps the effect and its paths, so placing(...).withOutcome(1) still places the
    // folder and then reports exit status 1.
    Answer answer = *this;
    answer.outcome = {true, status, std::move(standardError), {}};
    return answer;
}

void SimPrivilegedScriptRunner::script(Answer answer) {
    std::lock_guard guard(lock_);
    scripted_.push_back(std::move(answer));
}

void SimPrivilegedScriptRunner::setDefaultAnswer(Answer answer) {
    std::lock_guard guard(lock_);
    fallback_ = std::move(answer);
}

std::vector<std::string> SimPrivilegedScriptRunner::sources() const {
    std::lock_guard guard(lock_);
    return sources_;
}

PrivilegedScriptOutcome SimPrivilegedScriptRunner::run(const std::string& appleScriptSource) {
    Answer answer;
    {
        std::lock_guard guard(lock_);
        sources_.push_back(appleScriptSource);
        if (scripted_.empty()) {
            // The default is copied, not moved, so it can serve any number of runs.
            answer = fallback_;
        } else {
            answer = std::move(scripted_.front());
            scripted_.pop_front();
        }
    }
    // From here on the lock is released, so slow file work does not block other callers. A
    // non-zero exit status does not stop the effect; only an answer that did not start, or has
    // none, ends here.
    if (!answer.outcome.started || answer.effect == Answer::Effect::none) return answer.outcome;
    // File errors are dropped and the scripted outcome is returned regardless, so a test that
    // depends on the folder has to check the disk.
    std::error_code ignored;
    // Both effects start by clearing the target. For placing, this makes the result a replacement
    // rather than a merge with old contents.
    fs::remove_all(answer.target, ignored);
    if (answer.effect == Answer::Effect::placeFolder) {
        // Neither create_directory nor copy makes missing parent folders, so they are created
        // first.
        fs::create_directories(answer.target.parent_path(), ignored);
        if (answer.copyFrom.empty()) {
            fs::create_directory(answer.target, ignored);
        } else {
            fs::copy(answer.copyFrom, answer.target, fs::copy_options::recursive, ignored);
        }
    }
    return answer.outcome;
}

}  // namespace tavelo::platform
