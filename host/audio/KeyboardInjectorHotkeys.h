#pragma once

#include <functional>
#include <memory>

#include "core/wire/InputMessages.h"
#include "host/audio/MicVoiceInputPorts.h"
#include "platform/EventPoster.h"

namespace tavelo {

// Dictation hotkeys through the host's one keyboard injector, which serialises
// every key the host posts; the key-up of a key an earlier run left down is
// posted directly as a flags-changed event, since the injector never saw its press.
class KeyboardInjectorHotkeys final : public MicHotkeyKeyboard {
public:
    using KeyHandler = std::function<void(const KeyEvent&)>;

    KeyboardInjectorHotkeys(KeyHandler injector, std::shared_ptr<platform::EventPoster> poster)
        : injector_(std::move(injector)), poster_(std::move(poster)) {}

    void press(KeyID key) override;
    void release(KeyID key) override;
    bool releaseStuck(KeyID key) override;

private:
    KeyHandler injector_;
    std::shared_ptr<platform::EventPoster> poster_;
};

}  // namespace tavelo
