#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/runtime/RepeatingTimer.h"
#include "base/runtime/Scheduler.h"
#include "host/audio/HostAudioDeviceMonitor.h"
#include "host/session/MicrophoneService.h"
#include "host/shell/StatusMenuController.h"
#include "platform/AudioDevices.h"

namespace tavelo {

// What the Sound menu shows: the inputs, the default input and output, the
// microphone's panel state and the texts derived from them. Main thread.
class HostSoundMenuModel {
public:
    static constexpr double refreshInterval = 0.1;

    HostSoundMenuModel(std::shared_ptr<platform::AudioDevices> devices, std::shared_ptr<SerialQueue> mainQueue,
                       std::shared_ptr<const Clock> clock, std::function<MicrophoneService*()> microphone,
                       bool usesChinese);
    ~HostSoundMenuModel();

    // While the menu is open: a device monitor and the 0.1 s state refresh.
    void start();
    void stop();
    void refreshDevices();
    void refreshState();
    void selectInput(const std::string& uid);

    std::vector<platform::AudioDevice> inputs;
    std::string inputUID;
    std::string outputName;
    MicrophonePanelState state;
    std::optional<std::string> restoreInputName;
    std::optional<std::string> fallbackInputName;
    std::optional<std::string> selectionError;
    std::function<void()> onChange;

private:
    std::string nameOf(const std::optional<std::string>& uid) const;

    std::shared_ptr<platform::AudioDevices> devices_;
    std::shared_ptr<SerialQueue> mainQueue_;
    std::shared_ptr<const Clock> clock_;
    std::function<MicrophoneService*()> microphone_;
    bool zh_;
    std::vector<platform::AudioDevice> all_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<HostAudioDeviceMonitor> monitor_;
    std::unique_ptr<RepeatingTimer> timer_;
};

// The status item's Sound submenu: inputs to choose the default input from,
// the output, the deck, the microphone's source, transfer, level and notice,
// then "Manage Audio Devices…" and "System Sound Settings…". Its rows are
// updated in place; the input rows are rebuilt only when the inputs change.
class HostSoundMenu final : public host::SoundMenuSource, public std::enable_shared_from_this<HostSoundMenu> {
public:
    struct Options {
        std::shared_ptr<platform::AudioDevices> devices;
        std::shared_ptr<SerialQueue> mainQueue;
        std::shared_ptr<const Clock> clock;
        std::weak_ptr<host::StatusMenuSession> session;
        bool usesChinese = false;
        std::function<void()> manageDevices;
        std::function<void()> openSystemSettings;
    };
    static std::shared_ptr<HostSoundMenu> create(Options options);

    // The rows as they show now, after re-reading the devices.
    std::shared_ptr<const host::StatusMenu> menu() override;
    // Open, the model follows the devices and refreshes ten times a second.
    void menuWillOpen();
    void menuDidClose();
    // The rows without re-reading anything.
    std::shared_ptr<const host::StatusMenu> shown() const;
    void submenuWillOpen() override { menuWillOpen(); }
    void submenuDidClose() override { menuDidClose(); }
    std::shared_ptr<const host::StatusMenu> shownSubmenu() const override { return shown(); }
    HostSoundMenuModel& model() { return *model_; }
    int rebuilds() const { return rebuilds_; }

    // A title as a row shows it: 65 characters or more are cut to 63 plus "…".
    static std::string fittedTitle(const std::string& text);

private:
    explicit HostSoundMenu(Options options);
    void updateItems();
    void rebuildItems();
    std::string transferTitle() const;
    std::optional<std::string> noticeText() const;
    void setTitle(const std::string& text, host::StatusMenuItem& item);
    std::string pick(const char* zh, const char* en) const { return options_.usesChinese ? zh : en; }

    Options options_;
    std::unique_ptr<HostSoundMenuModel> model_;
    bool isOpen_ = false;
    std::optional<std::vector<platform::AudioDevice>> displayedInputs_;
    host::StatusMenu menu_;
    size_t firstInput_ = 0;
    size_t outputRow_ = 0;
    bool noticeHidden_ = true;
    int rebuilds_ = 0;
};

}  // namespace tavelo
