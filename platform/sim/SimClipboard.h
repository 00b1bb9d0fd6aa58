#pragma once

#include <string>
#include <vector>

#include "platform/Clipboard.h"

namespace tavelo::platform {

// A clipboard in memory that records every text put on it.
class SimClipboard final : public Clipboard {
public:
    bool accepts = true;
    std::vector<std::string> writes;
    bool replaceWithText(const std::string& text) override {
        writes.push_back(text);
        if (accepts) contents = text;
        return accepts;
    }
    std::string contents;
};

}  // namespace tavelo::platform
