#pragma once

namespace tavelo::platform {

// The system's alert sound.
class Beeper {
public:
    virtual ~Beeper() = default;
    virtual void beep() = 0;
};

}  // namespace tavelo::platform
