/*
 * Stands in for what the shell drives and keeps a record for the test to compare. The window
 * system and its windows append to one shared log, so a test can check order across them, such as
 * a policy change before a window comes to the front. The controller keeps a log of its own and
 * publishes edits by signalling first and then swapping in a new state. The pasteboard keeps the
 * texts it was offered.
 */
#pragma once

// Recording stand-ins for the controller, the windows and the pasteboard the shell talks to.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "host/recovery/RestartRecoveryServices.h"
#include "host/shell/HostShellState.h"
#include "host/shell/ShellWindows.h"

namespace tavelo::host::test {

// current.published must be set before change or revokePairedDevice is used, because the edit
// starts from a copy of it.
class FakeShellController final : public HostShellController {
public:
    HostShellState current;
    std::vector<std::string> calls;

    HostShellState state() override { return current; }
    ChangeSignal& willChange() override { return signal_; }
    void start() override { calls.push_back("start"); }
    void requestScreenRecordingPermission() override { calls.push_back("requestScreenRecording"); }
    void requestAccessibilityPermission() override { calls.push_back("requestAccessibility"); }
    // Removes whatever records carry the fingerprint. An unknown one is still logged and
    // announced, and an equal copy of the state is published.
    void revokePairedDevice(const std::string& fingerprint) override {
        calls.push_back("revoke " + fingerprint);
        change([&](HostPublishedState& s) {
            std::erase_if(s.pairedDevices, [&](const auto& r) { return r.fingerprint == fingerprint; });
        });
    }
    // Announces, then stores, like the controller.
    template <class F>
    void change(F&& f) {
        // Listeners run before the new state is in place, so one that calls state() here still
        // reads the old one and has to read again later.
        signal_.emit();
        // Edits a copy and then swaps the pointer, so a state handed out earlier does not change
        // under its holder.
        auto next = std::make_shared<HostPublishedState>(*current.published);
        f(*next);
        current.published = next;
    }

private:
    ChangeSignal signal_;
};

// Hiding and closing are kept apart: orderOut leaves the window open and only invisible, while
// close also takes it off the system's window list. Log entries carry the short name, not the
// title, as in "w0.front".
class FakeWindow final : public ShellWindow {
public:
    FakeWindow(std::string title, std::shared_ptr<std::vector<std::string>> log, std::string name)
        : title_(std::move(title)), log_(std::move(log)), name_(std::move(name)) {}
    std::string identifier() const override { return identifier_; }
    void setIdentifier(std::string identifier) override { identifier_ = std::move(identifier); }
    std::string title() const override { return title_; }
    bool canBecomeKey() const override { return true; }
    // Accepts any action, and an empty one brings back plain closing on a click.
    bool setCloseButtonAction(std::function<void()> action) override {
        closeAction_ = std::move(action);
        return true;
    }
    void orderOut() override {
        visible = false;
        log_->push_back(name_ + ".orderOut");
    }
    void makeKeyAndOrderFront() override {
        visible = true;
        log_->push_back(name_ + ".front");
    }
    // Leaves no log entry, so tests read the flag instead.
    void deminiaturize() override { miniaturized = false; }
    void close() override {
        closed = true;
        visible = false;
        log_->push_back(name_ + ".close");
    }
    // A click on the title bar's close button.
    void clickClose() {
        // An installed action replaces closing altogether. The window stays open unless the action
        // closes it.
        if (closeAction_) closeAction_();
        else close();
    }

    bool visible = true;
    bool miniaturized = false;
    bool closed = false;
    const std::string& name() const { return name_; }

private:
    std::string title_;
    std::string identifier_;
    std::shared_ptr<std::vector<std::string>> log_;
    std::string name_;
    std::function<void()> closeAction_;
};

class FakeWindowSystem final : public ShellWindowSystem {
public:
    // Shared with the windows, so one that outlives the system can still write to it.
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    std::vector<std::shared_ptr<FakeWindow>> all;
    ActivationPolicy policy = ActivationPolicy::regular;
    int built = 0;

    std::shared_ptr<FakeWindow> add(std::string title) {
        // The number is taken before the window is added, so the first is w0 and the second w1.
        // Closed windows stay in the list, which keeps the names unique.
        auto w = std::make_shared<FakeWindow>(std::move(title), log, "w" + std::to_string(all.size()));
        all.push_back(w);
        return w;
    }
    // Lists windows that are not closed in the order they were added, hidden ones included.
    std::vector<std::shared_ptr<ShellWindow>> windows() override {
        std::vector<std::shared_ptr<ShellWindow>> open;
        for (auto& w : all)
            if (!w->closed) open.push_back(w);
        return open;
    }
    void setActivationPolicy(ActivationPolicy p) override {
        policy = p;
        log->push_back(p == ActivationPolicy::regular ? "policy.regular" : "policy.accessory");
    }
    void unhideApplication() override { log->push_back("unhide"); }
    void activateApplication() override { log->push_back("activate"); }
    std::shared_ptr<ShellWindow> makeHostWindow() override {
        // Counts only windows the shell asked for, not those a test puts in with add. Building two
        // host windows where one should be reused shows up as 2.
        ++built;
        auto w = add("Tavelo Host");
        // Starts hidden, unlike a window from add, so the shell has to bring it to the front
        // itself.
        w->visible = false;
        return w;
    }
    void openPrivacyPane(PrivacyPane pane) override {
        log->push_back(pane == PrivacyPane::screenRecording ? "pane.screenRecording" : "pane.accessibility");
    }
};

// Notes the text even when accepts is false, so a test of a refused copy can still see what was
// offered.
class FakePasteboard final : public TextPasteboard {
public:
    bool accepts = true;
    std::vector<std::string> writes;
    bool replaceWithText(const std::string& text) override {
        writes.push_back(text);
        return accepts;
    }
};

}  // namespace tavelo::host::test
