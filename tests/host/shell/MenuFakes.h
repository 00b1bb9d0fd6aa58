/*
 * Lets a test drive the status menu and read back what it asked for, without real alerts,
 * permission prompts or driver installs. Menu requests are noted in lists in call order, and
 * completions handed over by the calling code are kept until the test runs them. Published state
 * is edited through the session's change, which signals before it stores. The settings wrapper
 * works differently: it forwards to another store and notes only the writes.
 */
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/shell/StatusMenuController.h"
#include "platform/Settings.h"

namespace tavelo::test {

// Alerts as data: each presented alert waits for the test to answer it.
class FakeAlertPresenter final : public host::MenuAlertPresenter {
public:
    struct Shown final : host::ShownMenuAlert {
        host::MenuAlert alert;
        std::function<void(int)> completion;
        std::vector<int> responses;
        int frontRequests = 0;

        bool open() const { return static_cast<bool>(completion); }
        // Answers at most once: the completion is moved out and cleared before it runs, so a
        // callback that closes the same alert finds nothing left to call. For example,
        // finish(1001) followed by close() leaves responses as {1001}. No member is touched after
        // done returns, so the callback may drop the last reference to the alert.
        void finish(int response) {
            if (!completion) return;
            auto done = std::move(completion);
            completion = nullptr;
            responses.push_back(response);
            done(response);
        }
        // Closing an unanswered alert counts as cancelling it, so the waiting completion still
        // runs.
        void close() override { finish(host::cancelResponse); }
        void bringToFront() override { ++frontRequests; }
    };

    std::shared_ptr<host::ShownMenuAlert> present(host::MenuAlert alert, std::function<void(int)> completion) override {
        auto shown = std::make_shared<Shown>();
        shown->alert = std::move(alert);
        shown->completion = std::move(completion);
        // The list shares ownership with the caller, so the test can still read an alert after the
        // caller has let go of it.
        presented.push_back(shown);
        return shown;
    }

    // Needs at least one presented alert, because back() on an empty vector is undefined.
    Shown& last() { return *presented.back(); }
    std::vector<std::shared_ptr<Shown>> presented;
};

class FakeShell final : public host::StatusMenuShell {
public:
    void showWindow() override { calls.push_back("showWindow"); }
    void activate() override { calls.push_back("activate"); }
    void terminate() override { calls.push_back("terminate"); }
    std::vector<std::string> calls;
};

// The microphone's menu state as scripted; install and removal requests keep
// their completions for the test to finish.
class FakeMicrophone final : public MicrophoneService {
public:
    void start() override {}
    void systemWillSleep() override {}
    void connectionActivated(uint64_t) override {}
    void sessionDidBegin(const std::shared_ptr<MessageChannel>&, ClientCapabilities, uint64_t) override {}
    void sessionDidEnd() override {}
    void prepareForTermination() override {}
    bool handles(MessageType) const override { return false; }
    void route(const FrameHeader&, ByteView, uint64_t) override {}
    MicrophoneMenuState menuState() override { return state; }
    void installDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) override {
        calls.push_back("installDriver");
        pending = std::move(completion);
    }
    void uninstallDriver(std::function<void(std::optional<MicDriverInstallerError>)> completion) override {
        calls.push_back("uninstallDriver");
        pending = std::move(completion);
    }

    MicrophoneMenuState state;
    std::vector<std::string> calls;
    // One slot serves both requests, so a second request replaces the first one's completion. It
    // is not cleared after the test calls it.
    std::function<void(std::optional<MicDriverInstallerError>)> pending;
};

class FakeMenuSession final : public host::StatusMenuSession {
public:
    // Hands out a copy, so a snapshot taken earlier keeps its values when state is edited later.
    std::shared_ptr<const HostPublishedState> snapshot() override { return std::make_shared<HostPublishedState>(state); }
    ChangeSignal& willChange() override { return signal; }
    // Only notes the request. The snapshot shows the old mode until the test edits state itself.
    void setSleepPreventionMode(SleepPreventionMode mode) override {
        calls.push_back("setSleepPreventionMode " + std::string(rawValue(mode)));
    }
    void requestAccessibilityPermission() override { calls.push_back("requestAccessibilityPermission"); }
    void requestScreenRecordingPermission() override { calls.push_back("requestScreenRecordingPermission"); }
    MicrophoneService& microphone() override { return mic; }
    void setOpenHostSettingsHandler(std::function<void(std::optional<HostNoticeCode>)> handler) override {
        settingsHandler = std::move(handler);
    }
    // Announces, then stores, as the controller does.
    void change(const std::function<void(HostPublishedState&)>& edit) {
        // A listener that reads snapshot() during the signal still gets the old values, so code
        // that refreshes at once instead of afterwards shows up in a test.
        signal.emit();
        edit(state);
    }

    HostPublishedState state;
    ChangeSignal signal;
    FakeMicrophone mic;
    std::vector<std::string> calls;
    std::function<void(std::optional<HostNoticeCode>)> settingsHandler;
};

// Preferences that note every write ("set key=value", "remove key").
class WriteRecordingSettings final : public platform::Settings {
public:
    // The wrapped store must not be null, since reads and writes alike go straight through to it.
    explicit WriteRecordingSettings(std::shared_ptr<platform::Settings> inner) : inner_(std::move(inner)) {}
    std::optional<std::string> string(std::string_view key) const override { return inner_->string(key); }
    std::optional<bool> boolean(std::string_view key) const override { return inner_->boolean(key); }
    void setString(std::string_view key, std::string value) override {
        // The note is built before the next line moves value away; in the other order it could
        // record an empty text.
        writes.push_back("set " + std::string(key) + "=" + value);
        inner_->setString(key, std::move(value));
    }
    void setBoolean(std::string_view key, bool value) override {
        writes.push_back("set " + std::string(key) + "=" + (value ? "true" : "false"));
        inner_->setBoolean(key, value);
    }
    void remove(std::string_view key) override {
        writes.push_back("remove " + std::string(key));
        inner_->remove(key);
    }
    std::vector<std::string> writes;

private:
    std::shared_ptr<platform::Settings> inner_;
};

}  // namespace tavelo::test
