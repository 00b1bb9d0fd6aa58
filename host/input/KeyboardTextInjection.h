#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/input/HostInputRouter.h"
#include "host/input/KeyboardInjector.h"

namespace tavelo {

// The input router's texts go to the keyboard injector: typed on the router's
// queue or pasted on the main thread, as the injector's route says. A paste
// that cannot be made is handed back to the router to type.
class KeyboardTextInjection final : public HostInputRouter::TextInjection {
public:
    explicit KeyboardTextInjection(std::shared_ptr<KeyboardInjector> keyboard);
    Route textRoute(const std::string& text) override;
    void typeText(const std::string& text) override;
    void pasteText(const std::string& text) override;
    void pasteTextThen(std::string_view text, std::function<void(PasteOutcome)> done) override;
    std::optional<bool> workAfterPasteMayGo() override;

private:
    std::shared_ptr<KeyboardInjector> keyboard_;
};

}  // namespace tavelo
