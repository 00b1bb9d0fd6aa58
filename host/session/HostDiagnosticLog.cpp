/*
 * Turns category and message pairs into cleaned, time-stamped lines and appends them to a log file
 * that is rotated by size. The recording calls run on the caller's thread and hand their work to
 * the serial queue, where write builds the line, prepares the folder, rotates and appends, in that
 * order. A failure that stops a line is thrown and ends in write, which reports it to the internal
 * log. The repeat counter is shared between callers and the queue, so it is touched only under
 * repeatsLock_, which is released before any file work.
 */
#include "host/session/HostDiagnosticLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/brkiter.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "base/files/PrivateFile.h"
#include "base/text/UnicodeText.h"

namespace tavelo {

namespace {

// Thrown by the folder, rotation and append steps and caught in write, so a line that cannot be
// stored is given up there and the failure does not reach the queue.
struct WriteFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The error number is a parameter so that append can report the value it saved before closing the
// file.
std::string errnoText(const std::string& what, const std::filesystem::path& path, int error) {
    return what + " " + path.string() + ": " + std::strerror(error);
}

// lstat measures the entry itself, so a symbolic link gives the size of the link and not of its
// target. Any lstat failure, not just a missing file, gives no size.
std::optional<uint64_t> sizeOf(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

bool entryExists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Offsets of the grapheme-cluster boundaries after the first `limit`
// user-perceived characters; nothing when the text has at most `limit`.
std::optional<int32_t> cutAfterCharacters(const icu::UnicodeString& text, size_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the cut the same whatever language the machine is set to.
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) {
        // Without break data, code points stand in for characters.
        if (static_cast<size_t>(text.countChar32()) <= limit) return std::nullopt;
        return text.moveIndex32(0, static_cast<int32_t>(limit));
    }
    it->setText(text);
    size_t count = 0;
    for (int32_t boundary = it->next(); boundary != icu::BreakIterator::DONE; boundary = it->next()) {
        // Reaching the limit is not enough to cut: one more step shows whether text follows. With
        // a limit of 3, "abc" reaches count 3 and then DONE, so nothing is cut, while "abcd"
        // returns offset 3.
        if (++count == limit) {
            return it->next() == icu::BreakIterator::DONE ? std::nullopt : std::optional<int32_t>(boundary);
        }
    }
    return std::nullopt;
}

std::string toUTF8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// A redaction: a compiled ICU pattern and its replacement template. A pattern
// that does not compile leaves the text unchanged.
struct HostDiagnosticLog::Patterns {
    struct Rule {
        std::unique_ptr<icu::RegexPattern> pattern;
        icu::UnicodeString replacement;
    };
    std::vector<Rule> rules;

    void add(const char* pattern, const char* replacement) {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), 0, parseError, status));
        // A failed rule stays in the list with a null pattern, which apply skips, so the other
        // rules keep working and keep their order.
        if (U_FAILURE(status)) compiled.reset();
        rules.push_back({std::move(compiled), icu::UnicodeString::fromUTF8(replacement)});
    }

    // The rules run in this order, each on the output of the one before. "Authorization: Bearer
    // abc" becomes "Authorization=<redacted>" by the first rule; the second matches that again and
    // writes the same text back.
    Patterns() {
        // Credentials after an authorization scheme ("Authorization: Bearer abc"):
        // the key-word rule below alone would take the scheme as the value and
        // leave the credential.
        add(R"((?i)\b(authorization)\b\s*[=:]\s*(?:bearer|basic|digest|negotiate|ntlm|hoba|mutual|token|aws4-hmac-sha256)\s+[^\s,;]+)",
            "$1=<redacted>");
        // Values after secret-bearing key words.
        add(R"((?i)\b(token|authorization|room|pin|pairing[-_ ]?code|code)\b\s*[=:]\s*(\"[^\"]*\"|'[^']*'|[^\s,;]+))",
            "$1=<redacted>");
        // A bearer credential standing alone.
        add(R"((?i)\b(bearer)\s+[^\s,;]+)", "$1 <redacted>");
        // URL query strings.
        add(R"((?i)(https?://[^\s?]+)\?[^\s]+)", "$1?<redacted>");
    }

    void apply(icu::UnicodeString& text) const {
        for (const auto& rule : rules) {
            if (!rule.pattern) continue;
            UErrorCode status = U_ZERO_ERROR;
            std::unique_ptr<icu::RegexMatcher> matcher(rule.pattern->matcher(text, status));
            if (U_FAILURE(status)) continue;
            icu::UnicodeString replaced = matcher->replaceAll(rule.replacement, status);
            // The text is replaced only when the whole substitution succeeded; after an error the
            // next rule starts from the text as it was.
            if (U_SUCCESS(status)) text = replaced;
        }
    }
};

std::shared_ptr<HostDiagnosticLog> HostDiagnosticLog::create(const platform::DataFolder& dataFolder,
                                                             Scheduler& scheduler, InternalLog internalLog) {
    std::optional<std::filesystem::path> folder;
    // With no data folder the optional stays empty, and that empty value is what later makes write
    // drop its lines.
    if (auto data = dataFolder.userDataFolder()) folder = *data / folderName;
    return create(folder, scheduler.makeQueue(queueLabel), scheduler.clock(), std::move(internalLog));
}

std::shared_ptr<HostDiagnosticLog> HostDiagnosticLog::create(std::optional<std::filesystem::path> folder,
                                                             std::shared_ptr<SerialQueue> queue,
                                                             std::shared_ptr<const Clock> clock,
                                                             InternalLog internalLog) {
    return std::shared_ptr<HostDiagnosticLog>(
        new HostDiagnosticLog(std::move(folder), std::move(queue), std::move(clock), std::move(internalLog)));
}

HostDiagnosticLog::HostDiagnosticLog(std::optional<std::filesystem::path> folder, std::shared_ptr<SerialQueue> queue,
                                     std::shared_ptr<const Clock> clock, InternalLog internalLog)
    : folder_(std::move(folder)),
      queue_(std::move(queue)),
      clock_(std::move(clock)),
      internalLog_(std::move(internalLog)),
      patterns_(std::make_unique<Patterns>()) {
    // Both paths are set together or not at all; write relies on this before it dereferences
    // folder_.
    if (folder_) {
        logURL_ = *folder_ / logFileName;
        rotatedURL_ = *folder_ / rotatedFileName;
    }
    if (!internalLog_) {
        internalLog_ = [](const std::string& line) { std::fprintf(stderr, "tavelo diagnostic-file: %s\n", line.c_str()); };
    }
}

// Defined here because the header only declares Patterns, and the unique_ptr to it needs the
// complete type to delete it.
HostDiagnosticLog::~HostDiagnosticLog() = default;

void HostDiagnosticLog::record(std::string_view category, std::string_view message) {
    // The views may point to memory that is gone when the task runs, so both texts are copied. The
    // shared pointer keeps the log alive until the line has been handled.
    queue_->async([self = shared_from_this(), category = std::string(category), message = std::string(message)] {
        self->write(category, message);
    });
}

void HostDiagnosticLog::recordRepeatable(std::string_view category, std::string_view message) {
    RepeatedLineCounter::Verdict verdict;
    {
        std::lock_guard guard(repeatsLock_);
        // The counter is offered the clock's uptime, not the wall time that timestamp prints. The
        // lock ends with this block, so record is called without it.
        verdict = repeats_.offer(category, message, clock_->uptime());
    }
    if (verdict.writeNow) {
        record(category, message);
        return;
    }
    // A held-back line without a due time schedules nothing here; it has only been offered to the
    // counter.
    if (!verdict.summaryDueIn) return;
    // A weak pointer, unlike the strong one in record, so a summary that is still waiting does not
    // prolong the life of the log. If the log is gone by then, the summary is dropped.
    std::weak_ptr<HostDiagnosticLog> weak = weak_from_this();
    queue_->asyncAfter(*verdict.summaryDueIn, [weak, kind = std::move(verdict.kind)] {
        if (auto self = weak.lock()) self->writeRepeatSummary(kind);
    });
}

void HostDiagnosticLog::drain() {
    // A sync from the queue's own task would wait for itself, so a call made there returns without
    // writing anything.
    if (queue_->isCurrent()) return;
    queue_->sync([this] { writeOwedRepeatSummaries(); });
}

void HostDiagnosticLog::writeRepeatSummary(const std::string& kind) {
    std::optional<RepeatedLineCounter::Line> line;
    {
        std::lock_guard guard(repeatsLock_);
        // May yield nothing, in which case no line is written. The line is taken out under the
        // lock and written after it, so callers of recordRepeatable do not wait for the disk.
        line = repeats_.summarize(kind);
    }
    if (line) write(line->category, line->message);
}

void HostDiagnosticLog::writeOwedRepeatSummaries() {
    std::vector<RepeatedLineCounter::Line> lines;
    {
        std::lock_guard guard(repeatsLock_);
        lines = repeats_.summarizeAll();
    }
    for (const auto& line : lines) write(line.category, line.message);
}

std::string HostDiagnosticLog::sanitizeCategory(std::string_view category) const {
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(icu::StringPiece(category.data(), int32_t(category.size())));
    icu::UnicodeString mapped;
    for (int32_t i = 0; i < input.length();) {
        const UChar32 c = input.char32At(i);
        const auto mask = U_GET_GC_MASK(c);
        // Blanks and brackets are not in the kept classes, so a category cannot close its own
        // bracket: "a] b" becomes "a__b".
        const bool allowed = (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0 || c == '-' || c == '_';
        mapped.append(allowed ? c : UChar32('_'));
        // Scalars outside the basic plane take two UTF-16 units, so the index moves by 1 or 2; a
        // fixed step of 1 would visit their second half as a character of its own.
        i += U16_LENGTH(c);
    }
    // The first 32 of these characters: one per scalar, a combining mark too.
    if (static_cast<size_t>(mapped.countChar32()) > maximumCategoryCharacters) {
        mapped.truncate(mapped.moveIndex32(0, static_cast<int32_t>(maximumCategoryCharacters)));
    }
    return toUTF8(mapped);
}

std::string HostDiagnosticLog::sanitize(std::string_view message) const {
    // Line breaks become blanks; any other scalar that could forge or reorder a
    // line (controls, separators, bidirectional overrides) becomes U+FFFD.
    std::string flat(message);
    std::replace(flat.begin(), flat.end(), '\r', ' ');
    std::replace(flat.begin(), flat.end(), '\n', ' ');
    const std::string safe = displaySafe(flat);
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(safe.data(), int32_t(safe.size())));
    // Redaction runs before the cut so that the patterns see whole values, and the limit then
    // applies to the redacted text. The ellipsis is added after the 1500 kept characters.
    patterns_->apply(text);
    if (auto cut = cutAfterCharacters(text, maximumMessageCharacters)) {
        text.truncate(*cut);
        text.append(UChar32(0x2026));
    }
    return toUTF8(text);
}

std::string HostDiagnosticLog::timestamp(WallTime time) {
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(time.time_since_epoch()).count();
    auto seconds = static_cast<time_t>(sinceEpoch / 1000);
    auto millis = static_cast<int>(sinceEpoch % 1000);
    // Division truncates toward zero, so times before 1970 leave a negative rest. For -1 ms,
    // seconds 0 and millis -1 become -1 and 999, which prints 1969-12-31T23:59:59.999Z.
    if (millis < 0) {
        millis += 1000;
        --seconds;
    }
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return text;
}

void HostDiagnosticLog::write(const std::string& category, const std::string& message) {
    // Without a folder the record ends here, before any cleaning or formatting is done.
    if (!logURL_ || !rotatedURL_) return;
    const std::string line =
        timestamp(clock_->now()) + " [" + sanitizeCategory(category) + "] " + sanitize(message) + "\n";
    try {
        // The folder is private to the user; a removed folder is made again.
        auto prepared = preparePrivateFolder(*folder_);
        if (!prepared.ok()) throw WriteFailure(prepared.problem);
        // Rotation needs the size of the finished line, newline included, and must come before
        // append, which does not check the size itself.
        rotateIfNeeded(line.size());
        append(line);
    } catch (const std::exception& error) {
        internalLog_(std::string("Persistent diagnostic write failed: ") + error.what());
    }
}

void HostDiagnosticLog::rotateIfNeeded(uint64_t nextWriteBytes) {
    // An old rotated file above the limit is removed even when the current log still has room.
    if (auto rotatedSize = sizeOf(*rotatedURL_); rotatedSize && *rotatedSize > maxBytes) {
        ::unlink(rotatedURL_->c_str());
    }
    const auto size = sizeOf(*logURL_);
    if (!size) return;
    // A log that would land exactly on the limit is kept. At 524,200 bytes a line of 88 still fits
    // (524,288), while one of 89 starts the rotation.
    if (*size + nextWriteBytes <= maxBytes) return;
    if (entryExists(*rotatedURL_) && ::unlink(rotatedURL_->c_str()) != 0) {
        throw WriteFailure(errnoText("cannot remove", *rotatedURL_, errno));
    }
    // A log already above the limit is deleted and not moved, since the rotated file has to keep
    // to the same limit.
    if (*size > maxBytes) {
        ::unlink(logURL_->c_str());
        return;
    }
    // If the move fails the log is deleted instead, so the size limit is put before keeping the
    // older lines.
    if (::rename(logURL_->c_str(), rotatedURL_->c_str()) == 0) {
        ::chmod(rotatedURL_->c_str(), 0600);
    } else {
        ::unlink(logURL_->c_str());
    }
}

void HostDiagnosticLog::append(const std::string& line) {
    // lstat also finds a dangling link, so a link at this path takes the existing branch, where
    // O_NOFOLLOW makes the open fail. O_EXCL makes the creation fail if an entry appears between
    // this check and the open.
    const bool existing = entryExists(*logURL_);
    // A new file is private from its first byte; an existing one is appended to
    // and never followed through a symbolic link.
    const int flags = existing ? (O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC)
                               : (O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    const int fd = ::open(logURL_->c_str(), flags, 0600);
    if (fd < 0) throw WriteFailure(errnoText(existing ? "cannot open" : "cannot create", *logURL_, errno));
    size_t written = 0;
    int error = 0;
    // A write may store only part of the line, so the loop goes on from the first unwritten byte;
    // an interrupted call is simply repeated.
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved at once because close may change errno; throwing waits until the descriptor
            // has been closed.
            error = errno;
            break;
        }
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    if (error != 0) throw WriteFailure(errnoText("cannot write", *logURL_, error));
}

}  // namespace tavelo
