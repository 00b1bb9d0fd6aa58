/*
 * Hands the router's text calls to the shared injector, which holds the paste state, and
 * translates only the route.
 */
#include "host/input/KeyboardTextInjection.h"

namespace tavelo {

KeyboardTextInjection::KeyboardTextInjection(std::shared_ptr<KeyboardInjector> keyboard)
    : keyboard_(std::move(keyboard)) {}

HostInputRouter::TextInjection::Route KeyboardTextInjection::textRoute(const std::string& text) {
    return keyboard_->textRoute(text) == TextInjectionRoute::paste ? Route::paste : Route::type;
}

void KeyboardTextInjection::typeText(const std::string& text) { keyboard_->typeText(text); }

void KeyboardTextInjection::pasteText(const std::string& text) { keyboard_->pasteText(text); }

// The injector copies the bytes before returning, so the view need only last for this call; done
// can run before it returns, as for empty text.
void KeyboardTextInjection::pasteTextThen(std::string_view text, std::function<void(PasteOutcome)> done) {
    keyboard_->tryPasteText(text, std::move(done));
}

std::optional<bool> KeyboardTextInjection::workAfterPasteMayGo() { return keyboard_->workAfterPasteMayGo(); }

}  // namespace tavelo
