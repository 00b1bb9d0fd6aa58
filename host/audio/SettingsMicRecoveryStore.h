/*
 * Keeps at most one recovery record as JSON text in a settings object shared with whoever created
 * the store. Each call goes straight to those settings, so there is no copy here to go stale.
 */
#pragma once

#include <memory>

#include "host/audio/MicVoiceInputRecovery.h"
#include "platform/Settings.h"

namespace tavelo {

// The voice-input recovery record as JSON text under
// "tavelo.host.microphone.recovery" in the user's preferences.
class SettingsMicRecoveryStore final : public MicRecoveryStore {
public:
    static constexpr const char* key = "tavelo.host.microphone.recovery";

    explicit SettingsMicRecoveryStore(std::shared_ptr<platform::Settings> settings) : settings_(std::move(settings)) {}

    std::optional<MicVoiceInputRecovery> record() const override {
        const auto text = settings_->string(key);
        // Missing text and text that fromJSON refuses both read as no record.
        return text ? MicVoiceInputRecovery::fromJSON(*text) : std::nullopt;
    }
    void setRecord(const std::optional<MicVoiceInputRecovery>& record) override {
        if (record) {
            settings_->setString(key, record->json());
        } else {
            settings_->remove(key);
        }
    }

private:
    std::shared_ptr<platform::Settings> settings_;
};

}  // namespace tavelo
