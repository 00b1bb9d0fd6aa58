/*
 * Checks the text lines that hostStateLines makes from an optional earlier state and a current
 * one. With a null earlier state the full list is expected, otherwise just the lines whose value
 * differs. The states are filled in by hand, without a controller, and whole lines are compared,
 * so wording and order are both pinned. Other cases pin what must be kept out of the output: the
 * PIN, the relay code and raw control characters from a peer's name.
 */
#include "host/session/HostStateLines.h"

#include <gtest/gtest.h>

namespace tavelo {
namespace {

TEST(HostStateLines, EverythingFirstThenOnlyChanges) {
    HostPublishedState initial;
    EXPECT_EQ(hostStateLines(nullptr, initial), (std::vector<std::string>{
                                                    "status: Starting\u2026",
                                                    "pairing PIN: not yet made",
                                                    "connection code: not yet made",
                                                    "deck: none",
                                                    "relay: waiting",
                                                    "accessibility: missing",
                                                    "screen recording: missing",
                                                    "sleep prevention: systemDefault",
                                                    "virtual display: idle",
                                                    "paired decks: 0",
                                                }));
    HostPublishedState next = initial;
    next.connectedDevice = "Ada's iPad";
    next.accessibilityGranted = true;
    EXPECT_EQ(hostStateLines(&initial, next),
              (std::vector<std::string>{"deck: connected Ada's iPad", "accessibility: granted"}));
    // A state compared with itself gives an empty list, not a repeat of the full one.
    EXPECT_TRUE(hostStateLines(&next, next).empty());
}

TEST(HostStateLines, NeverShowThePinOrTheCode) {
    HostPublishedState before;
    HostPublishedState after;
    after.pin = "428913";
    after.relayCode = "7KQ2M-XW9RT";
    after.statusText = "Advertising";
    // The null origin takes the path that prints the full list and &before the path that prints
    // changes; the secrets must stay out of both.
    for (const HostPublishedState* origin : std::vector<const HostPublishedState*>{nullptr, &before}) {
        for (const auto& line : hostStateLines(origin, after)) {
            EXPECT_EQ(line.find("428913"), std::string::npos) << line;
            // The two halves of the code are searched for separately, so a line that shows just
            // one of them fails too.
            EXPECT_EQ(line.find("7KQ2M"), std::string::npos) << line;
            EXPECT_EQ(line.find("XW9RT"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(hostStateLines(&before, after),
              (std::vector<std::string>{"status: Advertising", "pairing PIN: new PIN in the main window",
                                        "connection code: new code in the main window"}));
}

TEST(HostStateLines, PairingPromptsShowThePlaceOfTheSecretOnly) {
    HostPublishedState before;
    HostPublishedState after = before;
    after.pin = "428913";
    after.relayCode = "7KQ2M-XW9RT";
    // With the same PIN and code on both sides, statusText is the one difference, so each case
    // must give exactly one line.
    before.pin = after.pin;
    before.relayCode = after.relayCode;
    // Neither 105377 nor ABCDE-0F1G2 is the current secret, so masking cannot rest on comparing
    // with pin and relayCode alone. A PIN written twice without a gap gives two marks, while the
    // five-digit 52525 and the seven-digit 1234567 stay.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Pairing with Desk \u2014 enter 428913 on the iPad", "status: Pairing with Desk \u2014 enter [PIN] on the iPad"},
        {"Pairing over internet with Desk \u2014 enter code 7KQ2M-XW9RT on the iPad",
         "status: Pairing over internet with Desk \u2014 enter code [code] on the iPad"},
        {"Connected to 428913428913", "status: Connected to [PIN][PIN]"},
        // Secrets already replaced by a lockout or a revocation while the prompt was queued.
        {"Pairing with Desk \u2014 enter 105377 on the iPad", "status: Pairing with Desk \u2014 enter [PIN] on the iPad"},
        {"Pairing over internet with Desk \u2014 enter code ABCDE-0F1G2 on the iPad",
         "status: Pairing over internet with Desk \u2014 enter code [code] on the iPad"},
        // Numbers that are not secrets stay.
        {"Connected to Desk \u00B7 stream 1920\u00D71080 port 52525 id 1234567",
         "status: Connected to Desk \u00B7 stream 1920\u00D71080 port 52525 id 1234567"},
    };
    for (const auto& [status, line] : cases) {
        after.statusText = status;
        EXPECT_EQ(hostStateLines(&before, after), std::vector<std::string>{line});
    }
}

TEST(HostStateLines, APeersNameNeitherBreaksTheLineNorSteersTheTerminal) {
    HostPublishedState before;
    HostPublishedState after;
    // The name holds a newline, an escape character and the three UTF-8 bytes of one direction
    // override. Each of the three characters becomes a single U+FFFD, and the harmless "[2J" stays
    // as text.
    after.connectedDevice = "iPad\npairing PIN: 111111\x1b[2J\xE2\x80\xAE";
    const auto lines = hostStateLines(&before, after);
    // This has to stop the test on failure, because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "deck: connected iPad\xEF\xBF\xBDpairing PIN: 111111\xEF\xBF\xBD[2J\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tavelo
