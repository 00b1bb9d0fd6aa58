#pragma once

#include <string>

namespace tavelo::platform {

// The machine's hardware model identifier, as advertised to decks.
class HardwareModel {
public:
    virtual ~HardwareModel() = default;
    virtual std::string modelIdentifier() const = 0;
};

}  // namespace tavelo::platform
