#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/runtime/Scheduler.h"
#include "host/aidraft/CodexDraftBridge.h"
#include "platform/AppOpener.h"
#include "platform/DiagnosticSink.h"

namespace tavelo::host {

// The Codex desktop app as the bridge's opener: found by its bundle identifier,
// accepted only when it declares the "codex" link scheme and its code identity
// checks out, and asked to open links in the foreground.
class CodexDraftApplication final : public CodexDraftOpening {
public:
    static constexpr std::string_view bundleIdentifier = "com.openai.codex";
    static constexpr std::string_view linkScheme = "codex";

    // `signerTeam`: the team whose signature the app must carry, when known.
    CodexDraftApplication(std::shared_ptr<platform::AppOpener> opener, std::shared_ptr<SerialQueue> mainQueue,
                          std::shared_ptr<platform::DiagnosticSink> log,
                          std::optional<std::string> signerTeam = std::nullopt);

    std::optional<std::filesystem::path> applicationURL() override;
    std::optional<std::string> availabilityError() override;
    void open(const std::string& url, std::function<void(bool)> completion) override;

private:
    std::optional<platform::AppBundle> acceptableApplication();

    std::shared_ptr<platform::AppOpener> opener_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<platform::DiagnosticSink> log_;
    std::optional<std::string> signerTeam_;
};

}  // namespace tavelo::host
