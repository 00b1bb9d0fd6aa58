/*
 * Builds deep links from a task reference and an optional text, and opens the link of the task
 * saved in the settings folder. Settings are read and the link is built on the calling thread;
 * only then does work move to the main queue, where the opener is asked whether the app is
 * available before it gets the link.
 */
#include "host/aidraft/CodexDraftBridge.h"

#include <nlohmann/json.hpp>

#include "base/text/UnicodeText.h"
#include "host/aidraft/DraftTexts.h"

namespace tavelo::host {

namespace {

// Also true for empty text, so an empty draft is refused while an absent one gives a plain link.
bool isBlank(std::string_view text) {
    for (char32_t scalar : decodeUtf8(text)) {
        if (!isWhitespaceOrNewline(scalar)) return false;
    }
    return true;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percentEncoded(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    // Bytes are taken as unsigned, since a negative char would index outside the digits. A
    // two-byte character C3 A9 becomes "%C3%A9", and a space "%20".
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace

CodexDraftBridge::CodexDraftBridge(std::filesystem::path directory, std::shared_ptr<CodexDraftOpening> opener,
                                   std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<SerialQueue> queue)
    : directory_(std::move(directory)),
      opener_(std::move(opener)),
      mainQueue_(std::move(mainQueue)),
      queue_(std::move(queue)) {}

std::string CodexDraftBridge::draftURL(std::string_view reference, const std::optional<std::string>& text) {
    // Accepts a bare UUID or a task link and returns the UUID in lower case; anything else throws.
    const std::string uuid = Configuration::threadIDFrom(reference);
    std::string url = "codex://threads/" + uuid;
    if (text) {
        const bool wellFormed = encodeUtf8(decodeUtf8(*text)) == *text;
        // The limit counts bytes before encoding, so 8192 bytes can grow to 24576 in the link.
        if (isBlank(*text) || text->size() > maximumDraftBytes || !wellFormed) throw DraftError(draft_text::badDraft);
        // "+" is outside the unreserved set too, so it never reaches the app as a space.
        url += "?prompt=" + percentEncoded(*text);
    }
    return url;
}

void CodexDraftBridge::openConfiguredTask(std::function<void(bool)> completion) {
    std::string url;
    try {
        // The flag is not consulted: opening the configured task works either way.
        const Configuration configuration = Configuration::load(directory_);
        url = draftURL(configuration.threadID);
    } catch (const std::exception&) {
        completion(false);
        return;
    }
    // Captures the opener rather than the bridge, so the bridge may be destroyed before this runs.
    mainQueue_->async([opener = opener_, url = std::move(url), completion = std::move(completion)]() mutable {
        if (opener->availabilityError()) {
            completion(false);
            return;
        }
        opener->open(url, std::move(completion));
    });
}

void to_json(nlohmann::json& json, const CodexDraftBridge::Receipt& receipt) {
    json = nlohmann::json{{"requestID", receipt.requestID}, {"owner", receipt.owner}, {"state", receipt.state}};
}

// A missing key throws instead of leaving a default, but fields read before it have already been
// overwritten. Unknown keys are ignored.
void from_json(const nlohmann::json& json, CodexDraftBridge::Receipt& receipt) {
    receipt.requestID = json.at("requestID").get<std::string>();
    receipt.owner = json.at("owner").get<std::string>();
    receipt.state = json.at("state").get<AICommandState>();
}

}  // namespace tavelo::host
