#pragma once

#include <cstdint>
#include <optional>

#include "core/wire/KeyID.h"

namespace tavelo {

// Turns the usage codes of a hardware keyboard attached to the deck (USB HID
// keyboard/keypad page) into the system's keys, so that a physical keyboard
// drives the computer like the on-screen one.
namespace HIDKeyboardMapper {

// The key of a usage code; keypad digits, Enter and the decimal point give the
// main keyboard's keys. Nothing for every usage without a key here (among them the
// keypad operators and the non-US hash key 0x32).
std::optional<KeyID> keyID(int64_t usage);

// The modifier bit of one of the eight side-specific modifier keys; nothing for
// every other key, fn and caps lock included.
std::optional<KeyModifiers> modifier(KeyID key);

}  // namespace HIDKeyboardMapper

}  // namespace tavelo
