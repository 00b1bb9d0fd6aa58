#pragma once

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/coding/ByteCoding.h"

namespace tavelo::host {

// A failure the AI draft bridge reports on its own account; what() is the
// user-facing text. File-system failures (std::system_error) and JSON decoding
// failures (nlohmann::json::exception) pass up unchanged.
class DraftError : public std::runtime_error {
public:
    explicit DraftError(std::string_view message) : std::runtime_error(std::string(message)) {}
    std::string message() const { return what(); }
};

// The AI draft bridge's one target: an existing task of the Codex desktop app, the
// name the user knows it by, and an on/off flag. Kept in "ai-draft-assistant.json"
// in the bridge's private settings folder.
struct CodexDraftConfiguration {
    static constexpr std::string_view fileName = "ai-draft-assistant.json";
    static constexpr size_t maximumFileBytes = 8192;
    static constexpr size_t maximumTaskNameBytes = 256;

    bool enabled = false;
    std::string threadID;  // canonical lowercase UUID
    std::string taskName;  // trimmed, 1 to 256 bytes, no control or format character

    CodexDraftConfiguration() = default;
    // A validated record from what the user typed: `reference` is a task UUID or a
    // "codex://threads/<UUID>" link. Throws DraftError.
    CodexDraftConfiguration(std::string_view reference, std::string_view taskName, bool enabled);

    bool operator==(const CodexDraftConfiguration&) const = default;

    // The reference rule alone: the canonical UUID. Throws DraftError.
    static std::string threadIDFrom(std::string_view reference);

    // Reads and checks the settings file in `folder`.
    static CodexDraftConfiguration load(const std::filesystem::path& folder);
    // Validates again and replaces the settings file in `folder`.
    void save(const std::filesystem::path& folder) const;
};

// The settings file's private storage: only a regular file of this user that no
// one else may read or write, in a folder of this user that no one else may write.
namespace DraftPrivateStore {
// Reads `file` through one descriptor: the folder and the file are each opened
// without following a final link and checked on that descriptor. Throws
// DraftError, or std::system_error when the file is missing or unreadable.
Bytes read(const std::filesystem::path& file, size_t maximumBytes);
// Writes `bytes` through an exclusively created temporary file in the folder,
// synced, renamed over `file` and followed by a sync of the folder. Throws
// DraftError or std::system_error; the old file stays whole on any failure.
void write(ByteView bytes, const std::filesystem::path& file);
}  // namespace DraftPrivateStore

}  // namespace tavelo::host
