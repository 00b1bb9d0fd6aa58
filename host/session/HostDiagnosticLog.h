#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/runtime/Scheduler.h"
#include "host/session/RepeatedLineCounter.h"
#include "platform/DataFolder.h"
#include "platform/DiagnosticSink.h"

namespace tavelo {

// The host's persistent diagnostic log: "host.log", rotated to "host.log.1",
// in the private "TaveloHost" folder of the user's data folder. Any thread may
// record; sanitising, formatting and every file operation run one record at a
// time on the log's own serial queue, so recording never blocks the caller.
//
// Each line: ISO 8601 UTC time with milliseconds, " [", category, "] ",
// message, "\n". Lines never hold secrets: values after secret-bearing key
// words, credentials after an authorization scheme and URL query strings are
// replaced by "<redacted>". The folder is 0700 and the files 0600 from their
// first byte; each file stays at or below maxBytes.
//
// Lines recorded as repeatable are counted by kind (RepeatedLineCounter): a
// deck that repeats a request thousands of times leaves about one line a
// second for it, and the lines that tell how its session went stay in the file.
class HostDiagnosticLog final : public platform::DiagnosticSink,
                                public std::enable_shared_from_this<HostDiagnosticLog> {
public:
    static constexpr uint64_t maxBytes = 524'288;
    static constexpr size_t maximumCategoryCharacters = 32;
    static constexpr size_t maximumMessageCharacters = 1500;
    static constexpr const char* queueLabel = "tavelo.host.diagnostic-log";
    static constexpr const char* folderName = "TaveloHost";
    static constexpr const char* logFileName = "host.log";
    static constexpr const char* rotatedFileName = "host.log.1";

    using InternalLog = std::function<void(const std::string&)>;

    // Logs into <data folder>/TaveloHost; without a data folder every record is
    // dropped. The log's own write failures go to `internalLog` (standard error
    // when none is given). Touches no file until the first record.
    static std::shared_ptr<HostDiagnosticLog> create(const platform::DataFolder& dataFolder, Scheduler& scheduler,
                                                     InternalLog internalLog = {});
    // The same over an explicit folder and queue.
    static std::shared_ptr<HostDiagnosticLog> create(std::optional<std::filesystem::path> folder,
                                                     std::shared_ptr<SerialQueue> queue,
                                                     std::shared_ptr<const Clock> clock, InternalLog internalLog = {});
    ~HostDiagnosticLog() override;

    // Returns at once; the line is written on the log's queue.
    void record(std::string_view category, std::string_view message) override;
    // The same while lines of its kind come no faster than a session needs
    // them; past that they are counted, and the count is written a second
    // later.
    void recordRepeatable(std::string_view category, std::string_view message) override;

    // Blocks until every record queued before the call has been written, and
    // writes the counts of repeated lines not yet due; the host calls it once
    // on its way out so that the last lines reach the file.
    void drain();

    const std::optional<std::filesystem::path>& logURL() const { return logURL_; }
    const std::optional<std::filesystem::path>& rotatedURL() const { return rotatedURL_; }

    // Letters, marks, digits, "-" and "_" kept, anything else "_"; at most 32 characters.
    std::string sanitizeCategory(std::string_view category) const;
    // Line breaks to blanks, secrets and URL queries redacted, at most 1500
    // user-perceived characters (longer ones end in "…").
    std::string sanitize(std::string_view message) const;
    // "2026-01-01T00:00:00.000Z".
    static std::string timestamp(WallTime time);

    struct Patterns;

private:
    HostDiagnosticLog(std::optional<std::filesystem::path> folder, std::shared_ptr<SerialQueue> queue,
                      std::shared_ptr<const Clock> clock, InternalLog internalLog);
    void write(const std::string& category, const std::string& message);
    void writeRepeatSummary(const std::string& kind);
    void writeOwedRepeatSummaries();
    void rotateIfNeeded(uint64_t nextWriteBytes);
    void append(const std::string& line);

    std::optional<std::filesystem::path> folder_;
    std::optional<std::filesystem::path> logURL_;
    std::optional<std::filesystem::path> rotatedURL_;
    std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<const Clock> clock_;
    InternalLog internalLog_;
    std::unique_ptr<Patterns> patterns_;

    std::mutex repeatsLock_;
    RepeatedLineCounter repeats_;
};

}  // namespace tavelo
