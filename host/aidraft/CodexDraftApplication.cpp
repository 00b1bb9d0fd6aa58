/*
 * Finds the desktop app through the platform opener, decides whether it may be used, and passes
 * links to it. The queries and the open request all go through the same acceptance check, which
 * keeps no result, so an app replaced between two calls is judged afresh. The opener's report is
 * carried to the main queue and reduced there to one bool for the caller.
 */
#include "host/aidraft/CodexDraftApplication.h"

#include "host/aidraft/DraftTexts.h"

namespace tavelo::host {

namespace {

// "CFBundleURLTypes" must be a list of dictionaries; an entry counts when its
// "CFBundleURLSchemes" is a list of texts holding the scheme exactly.
bool declaresScheme(const nlohmann::json& info, std::string_view scheme) {
    if (!info.is_object()) return false;
    const auto types = info.find("CFBundleURLTypes");
    if (types == info.end() || !types->is_array()) return false;
    for (const auto& entry : *types) {
        // One entry that is not a dictionary rejects the whole list, even if an earlier entry
        // holds the scheme, which is why this pass finishes before the search starts.
        if (!entry.is_object()) return false;
    }
    for (const auto& entry : *types) {
        const auto schemes = entry.find("CFBundleURLSchemes");
        if (schemes == entry.end() || !schemes->is_array()) continue;
        bool allTexts = true;
        for (const auto& value : *schemes) allTexts = allTexts && value.is_string();
        // A mixed list such as ["codex", 5] is skipped as a whole. This also keeps the get below
        // from throwing on a value that is not text.
        if (!allTexts) continue;
        for (const auto& value : *schemes) {
            if (value.get<std::string>() == scheme) return true;
        }
    }
    return false;
}

}  // namespace

CodexDraftApplication::CodexDraftApplication(std::shared_ptr<platform::AppOpener> opener,
                                             std::shared_ptr<SerialQueue> mainQueue,
                                             std::shared_ptr<platform::DiagnosticSink> log,
                                             std::optional<std::string> signerTeam)
    : opener_(std::move(opener)),
      mainQueue_(std::move(mainQueue)),
      log_(std::move(log)),
      signerTeam_(std::move(signerTeam)) {}

std::optional<platform::AppBundle> CodexDraftApplication::acceptableApplication() {
    const std::string identifier(bundleIdentifier);
    auto bundle = opener_->locateApplication(identifier);
    // The bundle's own identifier must match too; a lookup that yields another one counts as no
    // app.
    if (!bundle || bundle->identifier != identifier) return std::nullopt;
    if (!declaresScheme(bundle->info, linkScheme)) return std::nullopt;
    // A copy of the app that is not what it claims to be never receives a link.
    const auto verdict = opener_->verifyIdentity(*bundle, {identifier, signerTeam_});
    // Only this refusal is logged; a missing app or an undeclared scheme returns nothing silently.
    if (!verdict.accepted) {
        if (log_) log_->record("aidraft", "draft app refused at " + bundle->location.string() + ": " + verdict.problem);
        return std::nullopt;
    }
    return bundle;
}

std::optional<std::filesystem::path> CodexDraftApplication::applicationURL() {
    auto bundle = acceptableApplication();
    if (!bundle) return std::nullopt;
    return bundle->location;
}

// Runs the full check, so an app refused for its identity gives the same message as one that is
// absent.
std::optional<std::string> CodexDraftApplication::availabilityError() {
    if (applicationURL()) return std::nullopt;
    return std::string(draft_text::appMissing);
}

void CodexDraftApplication::open(const std::string& url, std::function<void(bool)> completion) {
    const auto bundle = acceptableApplication();
    // Here the completion runs before open returns, on the caller's thread, with no hop through
    // the queue.
    if (!bundle) {
        completion(false);
        return;
    }
    // The callback holds its own references instead of this object, so a late report can still be
    // delivered after the object is gone.
    auto main = mainQueue_;
    auto log = log_;
    opener_->open(url, *bundle, true,
                  [main, log, completion = std::move(completion)](platform::AppOpenReport report) mutable {
                      main->async([log, report = std::move(report), completion = std::move(completion)] {
                          // No error is not enough: a report without an error and without a
                          // running application gives false and logs "received by no application".
                          const bool opened = !report.error && report.runningApplication &&
                                              *report.runningApplication == bundleIdentifier;
                          if (!opened && log) {
                              log->record("aidraft", "draft link not confirmed: " +
                                                         report.error.value_or(
                                                             "received by " +
                                                             report.runningApplication.value_or("no application")));
                          }
                          completion(opened);
                      });
                  });
}

}  // namespace tavelo::host
