/*
 * Checks how XdgSystemSettings answers requests for a settings pane or a web link, with a
 * simulated process runner in place of real programs. An accepted link reaches the runner only
 * when its queue runs, so the tests script the opener's outcome, call openURL, and drain the
 * virtual scheduler before they look at the outcome. A pane request is answered within the call
 * itself.
 */
#include <gtest/gtest.h>

#include "base/runtime/VirtualScheduler.h"
#include "platform/linux/XdgSystemSettings.h"
#include "platform/sim/SimProcessRunner.h"
#include "support/RecordingDiagnosticSink.h"

namespace tavelo::platform {
namespace {

TEST(XdgSystemSettings, PanesLeaveALineAndWebLinksGoToXdgOpen) {
    auto scheduler = VirtualScheduler::create();
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    auto runner = std::make_shared<SimProcessRunner>();
    runner->script(XdgSystemSettings::opener, ProcessOutcome{ProcessOutcome::Status::exited, 3, "", ""});
    XdgSystemSettings settings(log, runner, scheduler->makeQueue("links"));

    settings.openPane(SystemSettingsPane::screenRecording);
    ASSERT_EQ(log->lines().size(), 1u);
    EXPECT_EQ(log->lines()[0].category, "ui");
    EXPECT_EQ(log->lines()[0].message, "settings pane Screen Recording requested; this system has none");

    // A file path, something that reads as an option, a URL with a space, a script scheme and an
    // empty string are all turned down in the call itself.
    for (const std::string refused : {"file:///etc/passwd", "--help", "https://a b", "javascript:x", ""}) {
        EXPECT_FALSE(settings.openURL(refused)) << refused;
    }
    // True means accepted, not opened: the opener scripted above exits with 3, which shows up only
    // in the log once the queue has run.
    EXPECT_TRUE(settings.openURL("https://tavelo.invalid/feedback"));
    EXPECT_TRUE(runner->requests().empty());  // runs on its own queue
    scheduler->runUntilIdle();
    // Exactly one request after draining also proves that none of the refused strings was queued.
    ASSERT_EQ(runner->requests().size(), 1u);
    EXPECT_EQ(runner->requests()[0].program, "/usr/bin/xdg-open");
    EXPECT_EQ(runner->requests()[0].arguments, (std::vector<std::string>{"https://tavelo.invalid/feedback"}));
    EXPECT_TRUE(log->contains("could not open a link: xdg-open exit 3"));
}

TEST(XdgSystemSettings, EveryRequestThatComesToNothingIsReportedWithItsLogText) {
    auto scheduler = VirtualScheduler::create();
    auto log = std::make_shared<test::RecordingDiagnosticSink>();
    auto runner = std::make_shared<SimProcessRunner>();
    std::vector<std::string> reported;
    // The callback holds `reported` by reference, so the vector is declared before `settings` and
    // outlives it.
    XdgSystemSettings settings(log, runner, scheduler->makeQueue("links"),
                               [&reported](const std::string& problem) { reported.push_back(problem); });
    const struct Case {
        const char* name;
        ProcessOutcome outcome;
        // Empty when the link opens, in which case nothing may be reported.
        std::optional<std::string> problem;
    } cases[] = {
        {"opener missing", ProcessOutcome{ProcessOutcome::Status::unavailable, -1, "", "/usr/bin/xdg-open is missing"},
         "could not open a link: /usr/bin/xdg-open is missing"},
        {"opener fails", ProcessOutcome{ProcessOutcome::Status::exited, 4, "", ""}, "could not open a link: xdg-open exit 4"},
        {"opened", ProcessOutcome{ProcessOutcome::Status::exited, 0, "", ""}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reported.clear();
        runner->script(XdgSystemSettings::opener, c.outcome);
        EXPECT_TRUE(settings.openURL("https://tavelo.invalid/feedback"));
        scheduler->runUntilIdle();
        // Comparing the whole vector also catches a problem reported twice.
        EXPECT_EQ(reported, c.problem ? std::vector<std::string>{*c.problem} : std::vector<std::string>{});
        if (c.problem) {
            // The log is not cleared between cases, so each problem needs its own text, or an
            // earlier case's line would satisfy this check.
            EXPECT_TRUE(log->contains(*c.problem));
        }
    }
    reported.clear();
    settings.openPane(SystemSettingsPane::sharing);
    EXPECT_EQ(reported, std::vector<std::string>{"settings pane Sharing requested; this system has none"});
}

}  // namespace
}  // namespace tavelo::platform
