#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/runtime/Scheduler.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

// A diagnostic sink for lines that a peer causes before it has authenticated.
// Anyone who can reach the listener can cause them, as fast as it likes; were
// they all written, a flood would rotate every earlier line out of the log. So
// at most `linesPerWindow` such lines pass in each window of `windowSeconds`;
// the rest are counted by category, and when the window closes one line per
// category says how many were left out.
class RateLimitedLog final : public platform::DiagnosticSink, public std::enable_shared_from_this<RateLimitedLog> {
public:
    static constexpr double defaultWindowSeconds = 60.0;
    static constexpr size_t defaultLinesPerWindow = 100;

    static std::shared_ptr<RateLimitedLog> create(std::shared_ptr<platform::DiagnosticSink> sink,
                                                  std::shared_ptr<SerialQueue> queue,
                                                  std::shared_ptr<const Clock> clock,
                                                  double windowSeconds = defaultWindowSeconds,
                                                  size_t linesPerWindow = defaultLinesPerWindow);
    ~RateLimitedLog() override;

    // Any thread.
    void record(std::string_view category, std::string_view message) override;
    // Within the same limit; what passes stays repeatable for the sink, which
    // may count it.
    void recordRepeatable(std::string_view category, std::string_view message) override;

private:
    RateLimitedLog(std::shared_ptr<platform::DiagnosticSink> sink, std::shared_ptr<SerialQueue> queue,
                   std::shared_ptr<const Clock> clock, double windowSeconds, size_t linesPerWindow);
    // Whether a line of `category` passes now; counts it when it does not.
    bool admit(std::string_view category);
    void closeWindow();

    std::shared_ptr<platform::DiagnosticSink> sink_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<const Clock> clock_;
    const double windowSeconds_;
    const size_t linesPerWindow_;

    std::mutex lock_;
    bool windowOpen_ = false;
    double windowStart_ = 0;
    size_t passed_ = 0;
    std::map<std::string, size_t> leftOut_;
    std::shared_ptr<WorkItem> summary_;
};

}  // namespace tavelo
