#pragma once

#include <string>

namespace tavelo::platform {

// The system clipboard, as far as putting one plain text on it goes.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's contents with `text`; false when refused or unavailable.
    virtual bool replaceWithText(const std::string& text) = 0;
};

}  // namespace tavelo::platform
