/*
 * Feeds key events to KeyboardModifierState and compares the injection events it returns with
 * exact expected lists. A modifier can be held explicitly, by its own key, or implicitly, because
 * a held key was pressed with its bit; the scenarios play these two sources against each other. A
 * modifier that a key brings along goes down before that key and up after it, so order in the
 * lists matters. The later tests cover releaseAll, which must leave an empty state, and shortcut,
 * which must leave the state as it found it.
 */
#include "core/wire/KeyboardModifierState.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tavelo {

// Readable failure output: "mod shiftLeft(102) down {0x0040}" / "key a(1) up {0x0040} repeat".
inline void PrintTo(const KeyboardInjectionEvent& e, std::ostream* os) {
    *os << (e.kind() == KeyboardInjectionEvent::Kind::modifier ? "mod " : "key ") << rawValue(e.keyID())
        << (e.down() ? " down" : " up") << " {0x" << std::hex << e.modifiers().rawValue << std::dec << "}"
        << (e.isRepeat() ? " repeat" : "");
}

namespace {

using Events = KeyboardModifierState::Events;

constexpr KeyModifiers none{};
constexpr KeyModifiers cmdL = KeyModifiers::commandLeft;
constexpr KeyModifiers optL = KeyModifiers::optionLeft;
constexpr KeyModifiers shL = KeyModifiers::shiftLeft;
constexpr KeyModifiers shR = KeyModifiers::shiftRight;
// Caps lock and fn are passive here: their bits ride along on events, but no modifier press is
// expected for them. The four bits above each have a modifier key that gets pressed.
constexpr KeyModifiers caps = KeyModifiers::capsLock;
constexpr KeyModifiers fnBit = KeyModifiers::fn;

// The set is the one in force after the event, so pressing the left shift alone carries shL and
// releasing it carries none.
KeyboardInjectionEvent mod(KeyID key, bool down, KeyModifiers set) {
    return KeyboardInjectionEvent::modifier(key, down, set);
}
// For a key going up, the set still includes its implicit modifiers, since they are released only
// after it. Leaving isRepeat out asserts that the event is not marked as a repeat.
KeyboardInjectionEvent key(KeyID k, bool down, KeyModifiers set, bool isRepeat = false) {
    return KeyboardInjectionEvent::key(k, down, set, isRepeat);
}

// The state is taken by reference, so each step acts on what the earlier steps left behind.
struct Step {
    std::string label;
    std::function<Events(KeyboardModifierState&)> act;
    Events expected;
};

// The closure outlives this call, so it must copy k and m; capturing by reference would leave it
// with dangling parameters.
Step press(KeyID k, KeyModifiers m, Events expected) {
    return {"press " + std::to_string(rawValue(k)),
            [=](KeyboardModifierState& s) { return s.handle(KeyEvent{.keyID = k, .down = true, .modifiers = m}); },
            std::move(expected)};
}
// The modifiers here are those reported with the release. Some scenarios pass none for a key
// pressed with shift and still expect shL on its up event, because the state goes by what it
// recorded at the press.
Step release(KeyID k, KeyModifiers m, Events expected) {
    return {"release " + std::to_string(rawValue(k)),
            [=](KeyboardModifierState& s) { return s.handle(KeyEvent{.keyID = k, .down = false, .modifiers = m}); },
            std::move(expected)};
}
Step releaseAll(Events expected) {
    return {"releaseAll", [](KeyboardModifierState& s) { return s.releaseAll(); }, std::move(expected)};
}

// The steps form one continuous history, so moving or removing one changes what the later ones
// should expect.
struct Scenario {
    std::string name;
    std::vector<Step> steps;
};

// A modifier stays down while either source needs it. Take a pressed with shL: shift goes down,
// then a. Pressing the shift key itself now injects nothing, and neither does letting it go,
// because a still needs it. Only the release of a sends a up and then shift up. In the opposite
// case, where only the shift key was explicit, letting it go lifts shift at once and a comes up
// later without it.
TEST(KeyboardModifierState, Scenarios) {
    // Modifiers are pressed in bit order, from commandLeft (0x01) to shiftRight (0x80), so the
    // running set grows 01, 03, 07 up to FF, and releases walk back the same way. releaseAll first
    // lifts the keys by code, a (1), z (26), escape (85), whatever order they were pressed in. The
    // up event for a carries command and shift although a was pressed with command alone, because
    // z keeps shift down. A key that was not held takes the passive bits of its release event plus
    // the modifiers now down.
    const Scenario scenarios[] = {
        {"implicit shift from the key's own modifiers",
         {press(KeyID::a, shL, {mod(KeyID::shiftLeft, true, shL), key(KeyID::a, true, shL)}),
          release(KeyID::a, shL, {key(KeyID::a, false, shL), mod(KeyID::shiftLeft, false, none)})}},
        {"explicit shift held around the key: one press, one release",
         {press(KeyID::shiftLeft, shL, {mod(KeyID::shiftLeft, true, shL)}),
          press(KeyID::a, shL, {key(KeyID::a, true, shL)}),
          release(KeyID::a, shL, {key(KeyID::a, false, shL)}),
          release(KeyID::shiftLeft, none, {mod(KeyID::shiftLeft, false, none)})}},
        {"explicit shift let go while a key still needs it implicitly",
         {press(KeyID::a, shL, {mod(KeyID::shiftLeft, true, shL), key(KeyID::a, true, shL)}),
          press(KeyID::shiftLeft, shL, {}),
          release(KeyID::shiftLeft, none, {}),
          release(KeyID::a, none, {key(KeyID::a, false, shL), mod(KeyID::shiftLeft, false, none)})}},
        {"explicit shift let go before the key it covered",
         {press(KeyID::shiftRight, shR, {mod(KeyID::shiftRight, true, shR)}),
          press(KeyID::a, shR, {key(KeyID::a, true, shR)}),
          release(KeyID::shiftRight, none, {mod(KeyID::shiftRight, false, none)}),
          release(KeyID::a, none, {key(KeyID::a, false, none)})}},
        {"command pressed before option, released after it",
         {press(KeyID::c, cmdL | optL,
                {mod(KeyID::commandLeft, true, cmdL), mod(KeyID::optionLeft, true, cmdL | optL),
                 key(KeyID::c, true, cmdL | optL)}),
          release(KeyID::c, cmdL | optL,
                  {key(KeyID::c, false, cmdL | optL), mod(KeyID::optionLeft, false, cmdL),
                   mod(KeyID::commandLeft, false, none)})}},
        {"explicit command then option, released in reverse order",
         {press(KeyID::commandLeft, cmdL, {mod(KeyID::commandLeft, true, cmdL)}),
          press(KeyID::optionLeft, cmdL | optL, {mod(KeyID::optionLeft, true, cmdL | optL)}),
          release(KeyID::optionLeft, cmdL, {mod(KeyID::optionLeft, false, cmdL)}),
          release(KeyID::commandLeft, none, {mod(KeyID::commandLeft, false, none)})}},
        {"explicit command then option, let go in the order they were pressed",
         {press(KeyID::commandLeft, cmdL, {mod(KeyID::commandLeft, true, cmdL)}),
          press(KeyID::optionLeft, cmdL | optL, {mod(KeyID::optionLeft, true, cmdL | optL)}),
          release(KeyID::commandLeft, optL, {mod(KeyID::commandLeft, false, optL)}),
          release(KeyID::optionLeft, none, {mod(KeyID::optionLeft, false, none)})}},
        {"autorepeat: a second press of a held key is marked and presses nothing",
         {press(KeyID::a, shL, {mod(KeyID::shiftLeft, true, shL), key(KeyID::a, true, shL)}),
          press(KeyID::a, shL, {key(KeyID::a, true, shL, true)}),
          press(KeyID::a, shL, {key(KeyID::a, true, shL, true)}),
          release(KeyID::a, shL, {key(KeyID::a, false, shL), mod(KeyID::shiftLeft, false, none)}),
          press(KeyID::a, none, {key(KeyID::a, true, none, false)})}},
        {"a repeat with other modifiers replaces the key's needs",
         {press(KeyID::a, shL, {mod(KeyID::shiftLeft, true, shL), key(KeyID::a, true, shL)}),
          press(KeyID::a, none, {mod(KeyID::shiftLeft, false, none), key(KeyID::a, true, none, true)})}},
        {"two keys share an implicit shift",
         {press(KeyID::a, shL, {mod(KeyID::shiftLeft, true, shL), key(KeyID::a, true, shL)}),
          press(KeyID::b, shL, {key(KeyID::b, true, shL)}),
          release(KeyID::a, shL, {key(KeyID::a, false, shL)}),
          release(KeyID::b, shL, {key(KeyID::b, false, shL), mod(KeyID::shiftLeft, false, none)})}},
        {"caps lock travels as a flag and presses nothing",
         {press(KeyID::a, caps, {key(KeyID::a, true, caps)}),
          // The release uses the flags the key was pressed with.
          release(KeyID::a, none, {key(KeyID::a, false, caps)}),
          press(KeyID::b, shL | caps, {mod(KeyID::shiftLeft, true, shL | caps), key(KeyID::b, true, shL | caps)}),
          release(KeyID::b, shL | caps, {key(KeyID::b, false, shL | caps), mod(KeyID::shiftLeft, false, caps)})}},
        {"fn and caps-lock keys are ordinary keys",
         {press(KeyID::fn, fnBit, {key(KeyID::fn, true, fnBit)}),
          release(KeyID::fn, none, {key(KeyID::fn, false, fnBit)}),
          press(KeyID::capsLock, caps, {key(KeyID::capsLock, true, caps)})}},
        {"a modifier key's event carries its passive bits",
         {press(KeyID::shiftLeft, shL | fnBit, {mod(KeyID::shiftLeft, true, shL | fnBit)})}},
        {"a release of a key that is not held is still passed on",
         {press(KeyID::commandLeft, cmdL, {mod(KeyID::commandLeft, true, cmdL)}),
          release(KeyID::x, fnBit, {key(KeyID::x, false, cmdL | fnBit)})}},
        {"releaseAll lets go of keys by code, then modifiers in reverse order",
         {press(KeyID::commandLeft, cmdL, {mod(KeyID::commandLeft, true, cmdL)}),
          press(KeyID::z, cmdL | shL, {mod(KeyID::shiftLeft, true, cmdL | shL), key(KeyID::z, true, cmdL | shL)}),
          press(KeyID::a, cmdL, {key(KeyID::a, true, cmdL | shL)}),
          press(KeyID::escape, cmdL | caps, {key(KeyID::escape, true, cmdL | shL | caps)}),
          releaseAll({key(KeyID::a, false, cmdL | shL), key(KeyID::z, false, cmdL | shL),
                      key(KeyID::escape, false, cmdL | shL | caps), mod(KeyID::shiftLeft, false, cmdL),
                      mod(KeyID::commandLeft, false, none)}),
          releaseAll({})}},
        {"releaseAll releases every side in reverse modifier order",
         {press(KeyID::k, KeyModifiers::sideSpecific,
                {mod(KeyID::commandLeft, true, KeyModifiers(0x01)), mod(KeyID::commandRight, true, KeyModifiers(0x03)),
                 mod(KeyID::optionLeft, true, KeyModifiers(0x07)), mod(KeyID::optionRight, true, KeyModifiers(0x0F)),
                 mod(KeyID::controlLeft, true, KeyModifiers(0x1F)), mod(KeyID::controlRight, true, KeyModifiers(0x3F)),
                 mod(KeyID::shiftLeft, true, KeyModifiers(0x7F)), mod(KeyID::shiftRight, true, KeyModifiers(0xFF)),
                 key(KeyID::k, true, KeyModifiers(0xFF))}),
          releaseAll({key(KeyID::k, false, KeyModifiers(0xFF)),
                      mod(KeyID::shiftRight, false, KeyModifiers(0x7F)), mod(KeyID::shiftLeft, false, KeyModifiers(0x3F)),
                      mod(KeyID::controlRight, false, KeyModifiers(0x1F)),
                      mod(KeyID::controlLeft, false, KeyModifiers(0x0F)),
                      mod(KeyID::optionRight, false, KeyModifiers(0x07)),
                      mod(KeyID::optionLeft, false, KeyModifiers(0x03)),
                      mod(KeyID::commandRight, false, KeyModifiers(0x01)),
                      mod(KeyID::commandLeft, false, none)})}},
    };

    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        // Each scenario gets a new state; some end with keys still held, which would otherwise
        // leak into the next.
        KeyboardModifierState state;
        for (const auto& step : scenario.steps) {
            SCOPED_TRACE(step.label);
            // The call both changes the state and yields the events, so it has to come before the
            // check below.
            EXPECT_EQ(step.act(state), step.expected);
            // This must hold after every step: what has been injected equals what held keys and
            // modifier keys require. A difference would mean a modifier stuck down or one missing.
            EXPECT_EQ(state.injectedModifiers(), state.requiredModifiers());
        }
    }
}

TEST(KeyboardModifierState, ReleaseAllLeavesAnEmptyState) {
    KeyboardModifierState state;
    // This press holds a modifier explicitly and the next adds an implicit one with a passive bit,
    // so releaseAll has both kinds to clear.
    state.handle({.keyID = KeyID::optionRight, .down = true, .modifiers = KeyModifiers::optionRight});
    state.handle({.keyID = KeyID::q, .down = true, .modifiers = KeyModifiers::controlLeft | caps});
    state.releaseAll();
    // Equality with a new state covers whatever the comparison includes; the accessors below then
    // show which part was left over.
    EXPECT_EQ(state, KeyboardModifierState());
    EXPECT_TRUE(state.heldKeys().empty());
    EXPECT_TRUE(state.injectedModifiers().isEmpty());
    EXPECT_TRUE(state.explicitModifiers().isEmpty());
}

// The events in before only prepare the state; what they return is not checked.
struct ShortcutCase {
    std::string name;
    std::vector<KeyEvent> before;
    KeyID key;
    KeyModifiers modifiers;
    Events expected;
};

// A shortcut lifts injected modifiers it does not want, presses those it lacks, types the key,
// then undoes both changes. For paste with shift held: shift up, command down, v down, v up,
// command up, shift down.
TEST(KeyboardModifierState, ShortcutTypesOneKeyAndRestoresTheState) {
    // A wanted modifier that is already down is left alone, so the third case yields just the two
    // key events. In the last case fn appears on the events up to the key's release but not on the
    // restoring ones, and 0x8000 appears nowhere. The held a gets no event; only its shift is
    // lifted and pressed again.
    const ShortcutCase cases[] = {
        {"paste while shift is injected",
         {{.keyID = KeyID::shiftLeft, .down = true, .modifiers = shL}},
         KeyID::v,
         cmdL,
         {mod(KeyID::shiftLeft, false, none), mod(KeyID::commandLeft, true, cmdL), key(KeyID::v, true, cmdL),
          key(KeyID::v, false, cmdL), mod(KeyID::commandLeft, false, none), mod(KeyID::shiftLeft, true, shL)}},
        {"nothing injected",
         {},
         KeyID::c,
         cmdL,
         {mod(KeyID::commandLeft, true, cmdL), key(KeyID::c, true, cmdL), key(KeyID::c, false, cmdL),
          mod(KeyID::commandLeft, false, none)}},
        {"the needed modifier is already down",
         {{.keyID = KeyID::commandLeft, .down = true, .modifiers = cmdL}},
         KeyID::c,
         cmdL,
         {key(KeyID::c, true, cmdL), key(KeyID::c, false, cmdL)}},
        {"passive bits ride on the presses, not on the restore; unassigned bits are dropped",
         {{.keyID = KeyID::a, .down = true, .modifiers = shR}},
         KeyID::space,
         KeyModifiers::controlLeft | fnBit | KeyModifiers(0x8000),
         {mod(KeyID::shiftRight, false, fnBit), mod(KeyID::controlLeft, true, KeyModifiers::controlLeft | fnBit),
          key(KeyID::space, true, KeyModifiers::controlLeft | fnBit),
          key(KeyID::space, false, KeyModifiers::controlLeft | fnBit), mod(KeyID::controlLeft, false, none),
          mod(KeyID::shiftRight, true, shR)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardModifierState state;
        for (const auto& event : c.before) state.handle(event);
        // Copied before the call so that the comparison afterwards can show that shortcut left no
        // trace. If it did, a later release of a held key would lift the wrong modifiers or none.
        const KeyboardModifierState snapshot = state;
        EXPECT_EQ(state.shortcut(c.key, c.modifiers), c.expected);
        EXPECT_EQ(state, snapshot);
    }
}

TEST(KeyboardModifierState, ShortcutRefusesKeysItMustNotType) {
    KeyboardModifierState state;
    // With v held, typing it as a shortcut would send its up event while the key is still down, so
    // v is refused as long as this press lasts.
    state.handle({.keyID = KeyID::v, .down = true, .modifiers = none});
    // Apart from the held v, these are refused for what they are: modifier keys, fn, caps lock,
    // special function keys and the input source toggle.
    const KeyID refused[] = {KeyID::v,          KeyID::commandLeft,    KeyID::shiftRight, KeyID::fn,
                             KeyID::capsLock,   KeyID::brightnessDown, KeyID::volumeUp,   KeyID::voiceInput,
                             KeyID::inputSourceToggle};
    // Refusal is an empty list, so the caller has nothing to inject, not even the command press.
    for (KeyID k : refused) EXPECT_TRUE(state.shortcut(k, cmdL).empty()) << rawValue(k);
    // The counterpart: f12 is accepted with the same state and modifiers, so the refusals above
    // depend on the key alone.
    EXPECT_FALSE(state.shortcut(KeyID::f12, cmdL).empty());
}

}  // namespace
}  // namespace tavelo
