/*
 * Builds the sound menu as plain data and keeps it current. The model reads the audio devices and
 * the microphone's panel state, works out which names to show and then calls onChange; the menu
 * turns those values into rows and hands out copies of them. While the menu is open, a device
 * monitor and a repeating timer drive the refreshes, and closing it drops both. Choosing an input
 * goes through the model to the microphone service, after which the devices are read again. Rows
 * keep fixed offsets from outputRow_, so a rebuild is needed just when the input list changes.
 */
#include "host/audio/HostSoundMenu.h"

#include <algorithm>
#include <cmath>

#include <unicode/coll.h>
#include <unicode/unistr.h>

#include "base/text/UnicodeText.h"
#include "host/audio/HostAudioDevices.h"

namespace tavelo {

namespace {

// Characters are grapheme clusters: an accent stays with its letter, a flag or
// a family emoji counts as one.
std::string cut(const std::string& text, size_t limit) {
    // Decoding and encoding again yields valid UTF-8 for the length functions to measure. Text
    // that fits is returned as it came; longer text keeps limit - 1 characters plus the ellipsis,
    // so with a limit of 64 a 65-character name becomes 63 characters and "…". The limit must be
    // at least 1, as the subtraction is unsigned.
    const std::string valid = encodeUtf8(decodeUtf8(text));
    if (graphemePrefixLength(valid, limit) == valid.size()) return text;
    return valid.substr(0, graphemePrefixLength(valid, limit - 1)) + "\u2026";
}

// Names in the order a file browser lists them: case aside, digits by value.
void sortByName(std::vector<platform::AudioDevice>& devices) {
    UErrorCode status = U_ZERO_ERROR;
    // The user's language and region; a POSIX variant would order by code point.
    const icu::Locale& user = icu::Locale::getDefault();
    std::unique_ptr<icu::Collator> collator(
        icu::Collator::createInstance(icu::Locale(user.getLanguage(), user.getCountry()), status));
    if (U_FAILURE(status) || !collator) {
        // Without a collator the names are compared byte by byte, so the list still has a fixed
        // order.
        std::stable_sort(devices.begin(), devices.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        return;
    }
    // Secondary strength ignores case but still tells accents apart. Numeric collation puts "Mic
    // 2" before "Mic 10", and the stable sort leaves names that compare equal in the order the
    // system gave.
    collator->setStrength(icu::Collator::SECONDARY);
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    std::stable_sort(devices.begin(), devices.end(), [&](const auto& a, const auto& b) {
        UErrorCode compared = U_ZERO_ERROR;
        return collator->compareUTF8(a.name, b.name, compared) == UCOL_LESS;
    });
}

// The result points into the given vector, so it must not be kept once that vector is refilled.
// Null means no device has this UID.
const platform::AudioDevice* findUID(const std::vector<platform::AudioDevice>& devices, const std::string& uid) {
    for (const auto& device : devices)
        if (device.uid == uid) return &device;
    return nullptr;
}

}  // namespace

// MARK: model

HostSoundMenuModel::HostSoundMenuModel(std::shared_ptr<platform::AudioDevices> devices,
                                       std::shared_ptr<SerialQueue> mainQueue, std::shared_ptr<const Clock> clock,
                                       std::function<MicrophoneService*()> microphone, bool usesChinese)
    : devices_(std::move(devices)),
      mainQueue_(std::move(mainQueue)),
      clock_(std::move(clock)),
      microphone_(std::move(microphone)),
      zh_(usesChinese) {}

HostSoundMenuModel::~HostSoundMenuModel() { stop(); }

// The timer doubles as the running flag, so a second call does nothing until stop() clears it.
// Availability is refreshed first because refreshDevices() ends by reading the panel state, which
// should already reflect it.
void HostSoundMenuModel::start() {
    if (timer_) return;
    if (auto* microphone = microphone_()) microphone->refreshAvailability();
    refreshDevices();
    // The callbacks hold a bare this, so they first check this weak token and do nothing once it
    // has expired.
    std::weak_ptr<bool> alive = alive_;
    monitor_ = std::make_unique<HostAudioDeviceMonitor>(
        *devices_, mainQueue_, HostAudioDeviceMonitor::Watch{.defaultOutput = true, .defaultInput = true},
        [this, alive] {
            if (alive.lock()) refreshDevices();
        });
    // The tick rereads just the microphone's state; the device list is left to the monitor, which
    // spares a full enumeration each time.
    timer_ = std::make_unique<RepeatingTimer>(mainQueue_, clock_, [this, alive] {
        if (alive.lock()) refreshState();
    });
    timer_->start(refreshInterval, refreshInterval);
}

void HostSoundMenuModel::stop() {
    timer_.reset();
    monitor_.reset();
}

// Keeps the full device list in all_ and a filtered, sorted one in inputs. The full list is needed
// because names are also looked up for outputs and hidden devices, which the menu doesn't offer as
// inputs.
void HostSoundMenuModel::refreshDevices() {
    all_ = devices_->allDevices();
    inputs.clear();
    for (const auto& device : all_)
        if (device.inputChannels > 0 && !device.isHidden) inputs.push_back(device);
    sortByName(inputs);
    // An empty string stands for no default input.
    inputUID = devices_->defaultInputUID().value_or("");
    const auto output = devices_->defaultOutputUID();
    const auto* device = output ? findUID(all_, *output) : nullptr;
    outputName = device ? device->name : (zh_ ? "无可用输出设备" : "No output device");
    // Must come last: it compares against inputUID and resolves names through all_, both set
    // above.
    refreshState();
}

// Falls back to a general phrase when there is no UID or its device is gone, so a notice can
// always be worded.
std::string HostSoundMenuModel::nameOf(const std::optional<std::string>& uid) const {
    const auto* device = uid ? findUID(all_, *uid) : nullptr;
    return device ? device->name : (zh_ ? "可用麦克风" : "an available microphone");
}

// Derives the two names that the notices use from the panel state and the current input. A missing
// microphone service gives a default state. onChange is called on each pass, even when nothing
// differs.
void HostSoundMenuModel::refreshState() {
    auto* microphone = microphone_();
    auto now = microphone ? microphone->panelState(clock_->uptime()) : MicrophonePanelState{};
    if (now != state) state = std::move(now);
    std::optional<std::string> restore;
    // A restore is announced just while the temporary input is still the system's input; if
    // another one has been chosen since, the name is cleared.
    if (state.temporaryInputUID && *state.temporaryInputUID == inputUID) restore = nameOf(state.restoreInputUID);
    if (restore != restoreInputName) restoreInputName = restore;
    std::optional<std::string> fallback;
    // The fallback matters just while our own device is the system input, since that is the one
    // that stops being fed when the deck goes away.
    if (host_audio::isOwnDevice(inputUID)) fallback = nameOf(state.fallbackInputUID);
    if (fallback != fallbackInputName) fallbackInputName = fallback;
    if (onChange) onChange();
}

// A UID that is no longer listed is ignored and leaves any earlier message in place. Our own
// device is refused while the deck is unavailable, so the system input stays as it was. A
// successful switch clears the message.
void HostSoundMenuModel::selectInput(const std::string& uid) {
    if (!findUID(inputs, uid)) return;
    if (host_audio::isOwnDevice(uid) && !state.deckAvailable) {
        selectionError = zh_ ? "Deck 未连接或已暂停，已保留当前麦克风。"
                             : "Deck is disconnected or inactive. The current microphone was kept.";
    } else {
        auto* microphone = microphone_();
        if (microphone && microphone->selectSystemInput(uid)) {
            selectionError.reset();
        } else {
            selectionError = zh_ ? "未能切换系统麦克风，设备可能已断开。"
                                 : "Could not switch the system microphone. The device may have disconnected.";
        }
    }
    // Reads the default input back on success and failure alike, so the check mark follows the
    // system and not the request.
    refreshDevices();
}

// MARK: menu

std::shared_ptr<HostSoundMenu> HostSoundMenu::create(Options options) {
    auto menu = std::shared_ptr<HostSoundMenu>(new HostSoundMenu(std::move(options)));
    std::weak_ptr<HostSoundMenu> weak = menu;
    // Connected here and not in the constructor because a weak pointer to the menu needs its
    // shared owner to exist; rebuildItems() relies on the same. The capture is weak since the menu
    // owns the model, and a strong one would keep both alive forever.
    menu->model_->onChange = [weak] {
        auto self = weak.lock();
        if (self && self->isOpen_) self->updateItems();
    };
    menu->updateItems();
    return menu;
}

HostSoundMenu::HostSoundMenu(Options options) : options_(std::move(options)) {
    menu_.title = pick("声音", "Sound");
    menu_.autoenablesItems = false;
    std::weak_ptr<host::StatusMenuSession> session = options_.session;
    // The session is looked up at each call, so the model gets null once it has gone and then
    // shows the default state.
    model_ = std::make_unique<HostSoundMenuModel>(
        options_.devices, options_.mainQueue, options_.clock,
        [session]() -> MicrophoneService* {
            auto owner = session.lock();
            return owner ? &owner->microphone() : nullptr;
        },
        options_.usesChinese);
}

std::string HostSoundMenu::fittedTitle(const std::string& text) { return cut(text, 64); }

// Works for a closed menu too: onChange is ignored then, so the rows are updated explicitly.
std::shared_ptr<const host::StatusMenu> HostSoundMenu::menu() {
    model_->refreshDevices();
    updateItems();
    return shown();
}

std::shared_ptr<const host::StatusMenu> HostSoundMenu::shown() const {
    auto out = std::make_shared<host::StatusMenu>(menu_);
    // The notice row is removed from the copy alone. menu_ keeps it, so the offsets from
    // outputRow_ hold whether or not a notice is shown.
    if (noticeHidden_) out->items.erase(out->items.begin() + static_cast<std::ptrdiff_t>(outputRow_ + 5));
    return out;
}

void HostSoundMenu::menuWillOpen() {
    // Set before start(), whose first refresh calls onChange, which is dropped while this is
    // false.
    isOpen_ = true;
    model_->start();
    updateItems();
}

void HostSoundMenu::menuDidClose() {
    isOpen_ = false;
    model_->stop();
}

void HostSoundMenu::setTitle(const std::string& text, host::StatusMenuItem& item) {
    const std::string title = fittedTitle(text);
    if (item.title != title) item.title = title;
    // The tooltip carries the full text, since the title may have been shortened.
    item.toolTip = text;
}

// Lays the rows out afresh and records where the inputs and the status rows begin. With three
// inputs firstInput_ is 1, the separator is row 4, outputRow_ is 5 and the notice is row 10. Check
// marks, enabled states and status titles are left for updateItems() to fill in.
void HostSoundMenu::rebuildItems() {
    ++rebuilds_;
    std::weak_ptr<HostSoundMenu> weak = weak_from_this();
    auto& items = menu_.items;
    items.clear();
    items.push_back(host::StatusMenuItem::disabledItem(pick("系统麦克风", "System microphone")));
    firstInput_ = items.size();
    if (model_->inputs.empty()) {
        items.push_back(host::StatusMenuItem::disabledItem(pick("无可用输入设备", "No available input")));
    }
    for (const auto& input : model_->inputs) {
        host::StatusMenuItem item;
        item.title = cut(input.name, 64);
        item.toolTip = input.name;
        item.representedObject = input.uid;
        // The UID is captured by value, so the handler doesn't depend on the model's list, which
        // selectInput() refills. It calls updateItems() itself because onChange has no effect once
        // the menu is closed.
        item.handler = [weak, uid = input.uid] {
            if (auto self = weak.lock()) {
                self->model_->selectInput(uid);
                self->updateItems();
            }
        };
        items.push_back(std::move(item));
    }
    items.push_back(host::StatusMenuItem::makeSeparator());
    outputRow_ = items.size();
    // Reserves the rows for speakers, connection, source, transmission, level and notice, in that
    // order; updateItems() addresses them as outputRow_ + 0 to + 5.
    for (int i = 0; i < 6; ++i) items.push_back(host::StatusMenuItem::disabledItem(""));
    items.push_back(host::StatusMenuItem::makeSeparator());
    host::StatusMenuItem manage;
    manage.title = pick("管理虚拟音频设备…", "Manage Audio Devices\u2026");
    manage.handler = [weak] {
        if (auto self = weak.lock(); self && self->options_.manageDevices) self->options_.manageDevices();
    };
    items.push_back(std::move(manage));
    host::StatusMenuItem settings;
    settings.title = pick("系统声音设置…", "System Sound Settings\u2026");
    settings.handler = [weak, main = options_.mainQueue] {
        // The opener runs as a later task on the main queue and not inside the handler, so the
        // menu's existence is checked again there.
        main->async([weak] {
            if (auto self = weak.lock(); self && self->options_.openSystemSettings) self->options_.openSystemSettings();
        });
    };
    items.push_back(std::move(settings));
}

void HostSoundMenu::updateItems() {
    const auto& model = *model_;
    // The first call always rebuilds, even for an empty list, because the row indices used below
    // are set there. Later calls with the same inputs change the existing rows in place.
    if (!displayedInputs_ || *displayedInputs_ != model.inputs) {
        rebuildItems();
        displayedInputs_ = model.inputs;
    }
    auto& items = menu_.items;
    for (size_t i = firstInput_; i < outputRow_; ++i) {
        auto& item = items[i];
        // The range also covers the separator and the "no input" placeholder, which carry no UID.
        if (!item.representedObject) continue;
        const std::string& uid = *item.representedObject;
        item.checked = uid == model.inputUID;
        // Our own device can be picked just while the deck is available, the same condition
        // selectInput() checks.
        item.enabled = !host_audio::isOwnDevice(uid) || model.state.deckAvailable;
    }
    setTitle(pick("系统扬声器：", "System speakers: ") + model.outputName, items[outputRow_]);

    std::string connection;
    auto session = options_.session.lock();
    const auto device = session ? session->snapshot()->connectedDevice : std::nullopt;
    if (device) {
        connection = pick("连接设备：", "Connected device: ") + *device;
        if (!model.state.deckAvailable) connection += pick(" · 已暂停", " · inactive");
    } else {
        connection = pick("连接设备：", "Connected device: ") + pick("未连接", "Not connected");
    }
    setTitle(connection, items[outputRow_ + 1]);
    setTitle(pick("麦克风来源：", "Microphone source: ") +
                 (model.state.sourceName ? *model.state.sourceName : pick("尚未报告来源", "Not reported")),
             items[outputRow_ + 2]);
    auto& transfer = items[outputRow_ + 3];
    setTitle(pick("传输状态：", "Transmission: ") + transferTitle(), transfer);
    // Must follow setTitle(), which has just set the tooltip to the title; the level row below
    // replaces its tooltip for the same reason.
    transfer.toolTip = model.state.detail.value_or("");

    const double level = std::clamp(model.state.level, 0.0, 1.0);
    // Rounds to the nearest of 20 blocks: a level of 0.33 gives 6.6, so 7 are filled and 13 empty,
    // while 0.02 gives 0.4 and fills none. The clamp keeps the count between 0 and 20.
    const int filled = static_cast<int>(std::lround(level * 20));
    std::string bar;
    for (int i = 0; i < 20; ++i) bar += i < filled ? "\u2588" : "\u2591";
    setTitle(pick("设备传入电平", "Incoming audio level") + " " + bar, items[outputRow_ + 4]);
    items[outputRow_ + 4].toolTip = pick("设备传入电平", "Incoming audio level");

    const auto notice = noticeText();
    setTitle(notice.value_or(""), items[outputRow_ + 5]);
    // Read by shown() to decide whether the row appears; without a notice it remains here with an
    // empty title.
    noticeHidden_ = !notice.has_value();
}

std::string HostSoundMenu::transferTitle() const {
    switch (model_->state.transfer) {
        case MicrophoneTransferState::disconnected: return pick("未连接", "Not connected");
        case MicrophoneTransferState::idle: return pick("待机", "Standby");
        case MicrophoneTransferState::waiting: return pick("等待音频", "Waiting for audio");
        case MicrophoneTransferState::receiving: return pick("正在传声", "Receiving audio");
        case MicrophoneTransferState::dictation: return pick("听写传声中", "Streaming for dictation");
        case MicrophoneTransferState::unavailable: return pick("不可用", "Unavailable");
        case MicrophoneTransferState::failed: return pick("音频异常", "Audio error");
    }
    // Reached just for a value outside the enumerators. Leaving out a default case lets the
    // compiler warn when a new state has no title.
    return {};
}

// Picks one notice by priority: a failed selection, a restore waiting for a device, the input to
// return to after dictation, the fallback for our own device, then the service's detail. When our
// own device is also the temporary input, both names are set and the dictation notice wins.
std::optional<std::string> HostSoundMenu::noticeText() const {
    const auto& model = *model_;
    if (model.selectionError) return model.selectionError;
    if (model.state.restorePending) {
        return pick("暂无可回退的麦克风，接入后自动恢复", "No fallback microphone; restores when a device connects");
    }
    if (model.restoreInputName) return pick("听写结束后恢复：", "After dictation: restore ") + *model.restoreInputName;
    if (model.fallbackInputName) {
        return pick("Deck 锁屏或断开后恢复：", "When Deck locks or disconnects: restore ") + *model.fallbackInputName;
    }
    return model.state.detail;
}

}  // namespace tavelo
