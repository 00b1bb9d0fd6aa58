/*
 * Translates key and modifier values into the key codes and event flag bits that macOS uses. Keys
 * are split over two tables, one for ordinary key codes and one for system-defined keys such as
 * volume and media; each lookup returns an empty optional for a key its table lacks. Modifier
 * flags are computed separately from the set of held modifiers, and extraFlags supplies the bits
 * that belong to a key itself. Nothing here changes after the tables are built.
 */
#include "host/input/KeyMap.h"

namespace tavelo {

// The codes are macOS virtual key codes, which name positions on the keyboard and not characters,
// so what a key types depends on the active layout. They follow no numeric order: 5 is 0x17 but 6
// is 0x16, so a code cannot be computed from its neighbour. The table is built on the first call,
// which the language makes thread-safe, and lives until the program ends, so the returned
// reference stays valid.
const std::map<KeyID, uint16_t>& KeyMap::ordinary() {
    static const std::map<KeyID, uint16_t> table{
        {KeyID::a, 0x00},           {KeyID::b, 0x0B},
        {KeyID::c, 0x08},           {KeyID::d, 0x02},
        {KeyID::e, 0x0E},           {KeyID::f, 0x03},
        {KeyID::g, 0x05},           {KeyID::h, 0x04},
        {KeyID::i, 0x22},           {KeyID::j, 0x26},
        {KeyID::k, 0x28},           {KeyID::l, 0x25},
        {KeyID::m, 0x2E},           {KeyID::n, 0x2D},
        {KeyID::o, 0x1F},           {KeyID::p, 0x23},
        {KeyID::q, 0x0C},           {KeyID::r, 0x0F},
        {KeyID::s, 0x01},           {KeyID::t, 0x11},
        {KeyID::u, 0x20},           {KeyID::v, 0x09},
        {KeyID::w, 0x0D},           {KeyID::x, 0x07},
        {KeyID::y, 0x10},           {KeyID::z, 0x06},
        {KeyID::d0, 0x1D},          {KeyID::d1, 0x12},
        {KeyID::d2, 0x13},          {KeyID::d3, 0x14},
        {KeyID::d4, 0x15},          {KeyID::d5, 0x17},
        {KeyID::d6, 0x16},          {KeyID::d7, 0x1A},
        {KeyID::d8, 0x1C},          {KeyID::d9, 0x19},
        {KeyID::minus, 0x1B},       {KeyID::equal, 0x18},
        {KeyID::leftBracket, 0x21}, {KeyID::rightBracket, 0x1E},
        {KeyID::backslash, 0x2A},   {KeyID::semicolon, 0x29},
        {KeyID::quote, 0x27},       {KeyID::grave, 0x32},
        {KeyID::comma, 0x2B},       {KeyID::period, 0x2F},
        {KeyID::slash, 0x2C},       {KeyID::space, 0x31},
        {KeyID::return_, 0x24},     {KeyID::tab, 0x30},
        {KeyID::delete_, 0x33},     {KeyID::forwardDelete, 0x75},
        {KeyID::escape, 0x35},      {KeyID::commandLeft, 0x37},
        {KeyID::commandRight, 0x36}, {KeyID::optionLeft, 0x3A},
        {KeyID::optionRight, 0x3D}, {KeyID::controlLeft, 0x3B},
        {KeyID::controlRight, 0x3E}, {KeyID::shiftLeft, 0x38},
        {KeyID::shiftRight, 0x3C},  {KeyID::fn, 0x3F},
        {KeyID::capsLock, 0x39},    {KeyID::arrowLeft, 0x7B},
        {KeyID::arrowRight, 0x7C},  {KeyID::arrowUp, 0x7E},
        {KeyID::arrowDown, 0x7D},   {KeyID::home, 0x73},
        {KeyID::end, 0x77},         {KeyID::pageUp, 0x74},
        {KeyID::pageDown, 0x79},    {KeyID::f1, 0x7A},
        {KeyID::f2, 0x78},          {KeyID::f3, 0x63},
        {KeyID::f4, 0x76},          {KeyID::f5, 0x60},
        {KeyID::f6, 0x61},          {KeyID::f7, 0x62},
        {KeyID::f8, 0x64},          {KeyID::f9, 0x65},
        {KeyID::f10, 0x6D},         {KeyID::f11, 0x67},
        {KeyID::f12, 0x6F},
    };
    return table;
}

// These numbers are a separate space from the key codes above: 0 is volumeUp here and the letter a
// there, so a value must stay with the kind of event it was looked up for. No key is in both
// tables, so at most one of the two lookups succeeds.
const std::map<KeyID, int32_t>& KeyMap::systemDefined() {
    static const std::map<KeyID, int32_t> table{
        {KeyID::volumeUp, 0},     {KeyID::volumeDown, 1},      {KeyID::brightnessUp, 2},
        {KeyID::brightnessDown, 3}, {KeyID::mute, 7},          {KeyID::mediaPlayPause, 16},
        {KeyID::mediaNext, 17},   {KeyID::mediaPrevious, 18},
    };
    return table;
}

std::optional<uint16_t> KeyMap::ordinaryCode(KeyID key) {
    const auto& table = ordinary();
    const auto it = table.find(key);
    // Absence needs an optional because 0 is a real code, that of the letter a. Callers must test
    // whether there is a value, not whether it is nonzero.
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// The same care applies here: volumeUp yields 0, which is a valid result and not a missing one.
std::optional<int32_t> KeyMap::systemKeyType(KeyID key) {
    const auto& table = systemDefined();
    const auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

// Builds the mask in two layers: a general bit when either side of a modifier is held, then a
// device bit for each side. Left Shift alone gives flagShift and deviceLeftShift; adding right
// Shift adds only deviceRightShift, as the general bit is already set. An empty set gives 0.
uint64_t KeyMap::flags(KeyModifiers modifiers) {
    auto any = [&](KeyModifiers bits) { return !(modifiers & bits).isEmpty(); };
    auto has = [&](KeyModifiers bit) { return modifiers.contains(bit); };
    uint64_t out = 0;
    if (any(KeyModifiers::anyCommand)) out |= flagCommand;
    if (any(KeyModifiers::anyOption)) out |= flagOption;
    if (any(KeyModifiers::anyControl)) out |= flagControl;
    if (any(KeyModifiers::anyShift)) out |= flagShift;
    // Fn and Caps Lock are not split into sides, so each adds a single bit and has no device bit
    // below.
    if (has(KeyModifiers::fn)) out |= flagSecondaryFn;
    if (has(KeyModifiers::capsLock)) out |= flagAlphaShift;
    if (has(KeyModifiers::controlLeft)) out |= deviceLeftControl;
    if (has(KeyModifiers::shiftLeft)) out |= deviceLeftShift;
    if (has(KeyModifiers::shiftRight)) out |= deviceRightShift;
    if (has(KeyModifiers::commandLeft)) out |= deviceLeftCommand;
    if (has(KeyModifiers::commandRight)) out |= deviceRightCommand;
    if (has(KeyModifiers::optionLeft)) out |= deviceLeftOption;
    if (has(KeyModifiers::optionRight)) out |= deviceRightOption;
    if (has(KeyModifiers::controlRight)) out |= deviceRightControl;
    return out;
}

// Gives the bits that go with the key whatever modifiers are held. Other keys yield 0, so the
// result can be combined with flags() by a bitwise or without a special case.
uint64_t KeyMap::extraFlags(KeyID key) {
    switch (key) {
        case KeyID::capsLock:
            return flagAlphaShift;
        case KeyID::arrowLeft:
        case KeyID::arrowRight:
        case KeyID::arrowUp:
        case KeyID::arrowDown:
            // Mac keyboards report arrow keys with both of these bits set, even when Fn is not
            // held, so the pair does not mean that the user pressed Fn.
            return flagNumericPad | flagSecondaryFn;
        default:
            return 0;
    }
}

}  // namespace tavelo
