/*
 * Turns the difference between two published host states into text lines for printing.
 * hostStateLines compares the states field by field and adds lines in a fixed order, whatever
 * order the changes happened in. The status text first passes through withoutSecrets, while a new
 * PIN or connection code is only announced. As the last step each line goes through displaySafe.
 * Apart from two compiled patterns nothing is kept between calls, so the caller has to supply the
 * earlier state.
 */
#include "host/session/HostStateLines.h"

#include "base/text/UnicodeText.h"

#include <regex>

namespace tavelo {

namespace {

std::string granted(bool value) { return value ? "granted" : "missing"; }

std::string virtualDisplayText(const VirtualDisplayState& state) {
    switch (state.kind) {
        case VirtualDisplayState::Kind::active:
            return "active " + std::to_string(state.pointWidth) + "x" + std::to_string(state.pointHeight) + " " +
                   state.name;
        case VirtualDisplayState::Kind::idle: return "idle";
        case VirtualDisplayState::Kind::unsupported: return "unsupported";
        case VirtualDisplayState::Kind::failed: return "failed";
    }
    // Reached only if kind holds none of the listed values.
    return "idle";
}

// The status line names the PIN or the connection code while a deck pairs;
// neither ever reaches the printed lines.
std::string withoutSecrets(std::string text, const HostPublishedState& state) {
    auto mask = [&text](const std::string& secret, const std::string& stand) {
        // An empty secret would match at every position, and as each insertion lengthens the text,
        // the loop would never end.
        if (secret.empty()) return;
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + stand.size())) {
            text.replace(at, secret.size(), stand);
        }
    };
    // The placeholder is no secret, so it is left readable. The known values are masked first,
    // whatever their shape; the patterns below then catch what is left.
    if (state.pin != HostPublishedState::pinPlaceholder) mask(state.pin, "[PIN]");
    mask(state.relayCode, "[code]");
    // A status queued before the secrets were replaced can still name the old
    // ones: anything shaped like a PIN (six digits) or a code (five and five
    // letters or digits around a dash) is masked too.
    static const std::regex pinShape("(^|[^0-9])[0-9]{6}(?![0-9])");
    static const std::regex codeShape("(^|[^0-9A-Za-z])[0-9A-Z]{5}-[0-9A-Z]{5}(?![0-9A-Za-z])");
    text = std::regex_replace(text, pinShape, "$1[PIN]");
    text = std::regex_replace(text, codeShape, "$1[code]");
    return text;
}

}  // namespace

std::vector<std::string> hostStateLines(const HostPublishedState* before, const HostPublishedState& after) {
    std::vector<std::string> lines;
    // Takes a pointer to a member, so one lambda compares fields of different types. Without an
    // earlier state it returns true before dereferencing the null pointer.
    auto changed = [&](auto member) { return before == nullptr || before->*member != after.*member; };
    if (changed(&HostPublishedState::statusText)) lines.push_back("status: " + withoutSecrets(after.statusText, after));
    if (changed(&HostPublishedState::pin)) {
        lines.push_back(after.pin == HostPublishedState::pinPlaceholder ? "pairing PIN: not yet made"
                                                                         : "pairing PIN: new PIN in the main window");
    }
    if (changed(&HostPublishedState::relayCode)) {
        lines.push_back(after.relayCode.empty() ? "connection code: not yet made"
                                                : "connection code: new code in the main window");
    }
    if (changed(&HostPublishedState::connectedDevice)) {
        lines.push_back("deck: " + (after.connectedDevice ? "connected " + *after.connectedDevice : "none"));
    }
    if (changed(&HostPublishedState::relayOnline)) {
        lines.push_back(std::string("relay: ") + (after.relayOnline ? "deck in the room" : "waiting"));
    }
    if (changed(&HostPublishedState::accessibilityGranted)) {
        lines.push_back("accessibility: " + granted(after.accessibilityGranted));
    }
    if (changed(&HostPublishedState::screenRecordingGranted)) {
        lines.push_back("screen recording: " + granted(after.screenRecordingGranted));
    }
    if (changed(&HostPublishedState::sleepPreventionMode)) {
        lines.push_back("sleep prevention: " + std::string(rawValue(after.sleepPreventionMode)));
    }
    // Two fields share this line, so a change of both still gives one line. Wanted and active at
    // 1024 by 768 reads "virtual display: wanted, active 1024x768" and then the name.
    if (changed(&HostPublishedState::virtualDisplayEnabled) || changed(&HostPublishedState::virtualDisplayState)) {
        lines.push_back(std::string("virtual display: ") + (after.virtualDisplayEnabled ? "wanted, " : "") +
                        virtualDisplayText(after.virtualDisplayState));
    }
    if (changed(&HostPublishedState::pairedDevices)) {
        std::string line = "paired decks: " + std::to_string(after.pairedDevices.size());
        for (size_t i = 0; i < after.pairedDevices.size(); ++i) {
            // The first name opens the bracket and the later ones add a comma: two decks give
            // "paired decks: 2 (A, B)", none gives "paired decks: 0" without brackets.
            line += (i == 0 ? " (" : ", ") + after.pairedDevices[i].displayName();
        }
        if (!after.pairedDevices.empty()) line += ")";
        lines.push_back(line);
    }
    // Names and statuses can carry a peer's text: no line may break or steer the terminal.
    for (auto& line : lines) line = displaySafe(line);
    return lines;
}

}  // namespace tavelo
