/*
 * Presents alerts, ends them by button, Return, Escape or close, and checks what each completion
 * is told. The id from present names the alert in later calls, and an alert that ends leaves
 * openAlerts and reports once. A button reports 1000 plus its index; Escape and close report 0.
 */
#include <gtest/gtest.h>

#include "host/shell/HostAlertPresenter.h"

namespace tavelo::host {
namespace {

TEST(HostAlertPresenter, ButtonsReportTheirIndexEscapeAndCloseReportZeroOnce) {
    HostAlertPresenter presenter;
    std::vector<int> responses;
    const AlertModel three{"Q", "", {"A", "B", "C"}};
    for (size_t i = 0; i < 3; ++i) {
        auto id = presenter.present(three, [&](int r) { responses.push_back(r); });
        presenter.choose(id, i);
        presenter.choose(id, i);  // a second press of a finished alert does nothing
    }
    auto esc = presenter.present(three, [&](int r) { responses.push_back(r); });
    EXPECT_TRUE(presenter.escape(esc));
    // Escape has already ended this alert, so closing it must not add another 0.
    presenter.close(esc);
    auto closed = presenter.present(three, [&](int r) { responses.push_back(r); });
    presenter.close(closed);
    auto ret = presenter.present(three, [&](int r) { responses.push_back(r); });
    // Return answers as the first button, hence the final 1000.
    presenter.pressReturn(ret);
    EXPECT_EQ(responses, (std::vector<int>{1000, 1001, 1002, 0, 0, 1000}));
    EXPECT_TRUE(presenter.openAlerts().empty());
}

TEST(HostAlertPresenter, EscapeWithAModifierIsPassedOn) {
    HostAlertPresenter presenter;
    int calls = 0;
    auto id = presenter.present({"Q", "", {"OK"}}, [&](int) { ++calls; });
    // Each of the four modifiers is tried alone; false tells the caller that the key was not used.
    for (auto mods : {AlertKeyModifiers{true, false, false, false}, AlertKeyModifiers{false, true, false, false},
                      AlertKeyModifiers{false, false, true, false}, AlertKeyModifiers{false, false, false, true}}) {
        EXPECT_FALSE(presenter.escape(id, mods));
    }
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(presenter.isOpen(id));
    presenter.choose(id, 5);  // no such button
    EXPECT_TRUE(presenter.isOpen(id));
}

TEST(HostAlertPresenter, AlertsAreIndependentAndACompletionMayPresentTheNext) {
    HostAlertPresenter presenter;
    std::vector<std::string> log;
    // This completion calls present while choose is still running, so the list of open alerts
    // grows in the middle of finishing one.
    auto first = presenter.present({"first", "", {"OK"}}, [&](int r) {
        log.push_back("first " + std::to_string(r));
        presenter.present({"follow-up", "", {"OK"}}, [&](int r2) { log.push_back("follow " + std::to_string(r2)); });
    });
    auto second = presenter.present({"second", "", {"OK", "No"}}, [&](int r) { log.push_back("second " + std::to_string(r)); });
    presenter.choose(first, 0);
    ASSERT_EQ(presenter.openAlerts().size(), 2u);
    EXPECT_EQ(presenter.openAlerts()[0].model.messageText, "second");
    EXPECT_EQ(presenter.openAlerts()[1].model.messageText, "follow-up");
    presenter.choose(second, 1);
    // The follow-up's id was not kept, so it is read from the list, where it moved to the front
    // once the second alert ended.
    presenter.close(presenter.openAlerts()[0].id);
    EXPECT_EQ(log, (std::vector<std::string>{"first 1000", "second 1001", "follow 0"}));
}

TEST(HostAlertPresenter, DimmedButtonsAndAMissingCompletion) {
    HostAlertPresenter presenter;
    std::vector<int> responses;
    // The last member lists the indexes of dimmed buttons, here Install.
    AlertModel model{"Q", "", {"Install", "Cancel"}, {0}};
    auto id = presenter.present(model, [&](int r) { responses.push_back(r); });
    presenter.choose(id, 0);  // dimmed: nothing
    // Return does not skip a dimmed first button to reach Cancel; the alert stays open.
    presenter.pressReturn(id);
    EXPECT_TRUE(presenter.isOpen(id));
    presenter.choose(id, 1);
    // Cancel still reports 1001, since dimmed buttons count in the index.
    EXPECT_EQ(responses, (std::vector<int>{1001}));

    // Given no completion, an alert still closes by a button, Escape or its close button.
    auto button = presenter.present({"A", "", {"OK"}}, nullptr);
    auto escape = presenter.present({"B", "", {"OK"}}, {});
    auto closed = presenter.present({"C", "", {"OK"}}, nullptr);
    presenter.choose(button, 0);
    EXPECT_TRUE(presenter.escape(escape));
    presenter.close(closed);
    EXPECT_TRUE(presenter.openAlerts().empty());
}

}  // namespace
}  // namespace tavelo::host
