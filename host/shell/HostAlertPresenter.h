#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tavelo::host {

// A question or result for the user: a message, an informative text and the
// buttons in the order they were added. The first button is the default (Return).
struct AlertModel {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
    // Indexes of buttons shown dimmed; pressing one does nothing.
    std::vector<size_t> disabledButtons;
    bool operator==(const AlertModel&) const = default;
};

// Modifier keys held with a key press.
struct AlertKeyModifiers {
    bool shift = false;
    bool control = false;
    bool option = false;
    bool command = false;
    // Caps Lock and the function key never count as held.
    bool any() const { return shift || control || option || command; }
};

// Shows alerts as ordinary windows beside everything else (never modal) and
// reports the pressed button once: 1000 + the button's index, or 0 for
// Escape and for closing the window. Several alerts can be open at once.
// Main thread.
class HostAlertPresenter {
public:
    static constexpr int firstButtonResponse = 1000;
    static constexpr int cancelResponse = 0;

    using AlertID = uint64_t;
    using Completion = std::function<void(int response)>;

    using Modifiers = AlertKeyModifiers;

    struct OpenAlert {
        AlertID id = 0;
        AlertModel model;
    };

    AlertID present(AlertModel alert, Completion completion = [](int) {});

    // A button of alert `id` was pressed; an index beyond the buttons does nothing.
    void choose(AlertID id, size_t buttonIndex);
    // Return presses the first button.
    void pressReturn(AlertID id) { choose(id, 0); }
    // Escape typed in alert `id`'s window: true when it finished the alert; with a
    // modifier held the key is passed on (false).
    bool escape(AlertID id, Modifiers modifiers = {});
    // The window's close button.
    void close(AlertID id);

    // The alerts still open, oldest first.
    std::vector<OpenAlert> openAlerts() const;
    bool isOpen(AlertID id) const { return presentations_.count(id) != 0; }

private:
    struct Presentation {
        AlertModel model;
        Completion completion;
    };
    void finish(AlertID id, int response);

    AlertID nextID_ = 1;
    std::map<AlertID, Presentation> presentations_;
};

}  // namespace tavelo::host
