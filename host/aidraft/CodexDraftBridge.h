#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/Scheduler.h"
#include "core/wire/AICommandMessages.h"
#include "host/aidraft/CodexDraftConfiguration.h"

namespace tavelo::host {

// Finds and drives the Codex desktop app. All three calls run on the main queue.
class CodexDraftOpening {
public:
    virtual ~CodexDraftOpening() = default;
    // Where the app is, when an acceptable one is installed.
    virtual std::optional<std::filesystem::path> applicationURL() = 0;
    // The user message when no acceptable app is installed.
    virtual std::optional<std::string> availabilityError() = 0;
    // Opens `url` in the app; `completion` runs once on the main queue with true
    // only when the app confirmed it received the link.
    virtual void open(const std::string& url, std::function<void(bool)> completion) = 0;
};

// Opens the configured task of the AI draft bridge in the Codex desktop app
// through its deep link. Nothing in the host creates the bridge; whoever does
// gives it its settings folder, its opener and its queues.
class CodexDraftBridge {
public:
    using Configuration = CodexDraftConfiguration;

    static constexpr size_t maximumDraftBytes = 8192;

    // A request handed to the app, as the deck-facing path records it.
    struct Receipt {
        std::string requestID;
        std::string owner;
        AICommandState state = AICommandState::queued;
        bool operator==(const Receipt&) const = default;
    };

    CodexDraftBridge(std::filesystem::path directory, std::shared_ptr<CodexDraftOpening> opener,
                     std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<SerialQueue> queue);

    // "codex://threads/<uuid>", with "?prompt=<text>" when a text is given; every
    // byte of the text outside A-Z a-z 0-9 - . _ ~ is percent-encoded, so a text
    // can never add query items. Throws DraftError.
    static std::string draftURL(std::string_view reference, const std::optional<std::string>& text = std::nullopt);

    // Loads the settings and opens their task with no text. `completion` runs
    // once: with false on the caller's thread when the settings or the link fail,
    // otherwise on the main queue with the app's answer.
    void openConfiguredTask(std::function<void(bool)> completion);

    const std::filesystem::path& directory() const { return directory_; }

private:
    std::filesystem::path directory_;
    std::shared_ptr<CodexDraftOpening> opener_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<SerialQueue> queue_;
    std::vector<Receipt> receipts_;
    bool receiptLoadFailed_ = false;
    std::optional<std::string> openingRequest_;
};

void to_json(nlohmann::json& json, const CodexDraftBridge::Receipt& receipt);
void from_json(const nlohmann::json& json, CodexDraftBridge::Receipt& receipt);

}  // namespace tavelo::host
