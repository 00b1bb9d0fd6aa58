/*
 * Stores diagnostics in arrival order behind one mutex, so code under test may record from several
 * threads while the test reads. Both record calls append to the same list, and the readers take
 * the same lock.
 */
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DiagnosticSink.h"

namespace tavelo::test {

// Keeps every diagnostic line for the test to inspect.
class RecordingDiagnosticSink final : public platform::DiagnosticSink {
public:
    struct Line {
        std::string category;
        std::string message;
        bool repeatable = false;  // recorded through recordRepeatable
    };

    void record(std::string_view category, std::string_view message) override {
        std::lock_guard lock(mutex_);
        // Leaves repeatable at its default of false; the views are copied into strings because
        // they may not outlive the call.
        lines_.push_back({std::string(category), std::string(message)});
    }
    void recordRepeatable(std::string_view category, std::string_view message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({std::string(category), std::string(message), true});
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the test can walk it while recording goes on.
        return lines_;
    }

    bool contains(std::string_view fragment) const {
        std::lock_guard lock(mutex_);
        for (const auto& line : lines_) {
            // Searches the message text only; a category name does not match.
            if (line.message.find(fragment) != std::string::npos) return true;
        }
        return false;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace tavelo::test
