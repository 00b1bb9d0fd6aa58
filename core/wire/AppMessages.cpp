/*
 * Codes the records about the Mac's apps and windows: the app list, activating an app, window
 * focus mode and window control. The app list has two parts, the entries first and then an
 * optional tail with one hash per entry in the same order. No flag announces the tail; the decoder
 * infers it from the number of bytes left, so nothing else can follow the entries.
 */
#include "core/wire/AppMessages.h"

#include <algorithm>

namespace tavelo {

namespace {

// Smallest entry: pid, two empty strings, the active byte and an empty icon.
constexpr int64_t minimumEntryBytes = 4 + 2 + 2 + 1 + 2;

}  // namespace

void RunningApps::encodePayload(ByteWriter& w) const {
    const size_t count = std::min(apps.size(), maximumCount);
    w.putU16(static_cast<uint16_t>(count));
    bool anyHash = false;
    for (size_t i = 0; i < count; ++i) {
        const RunningAppInfo& app = apps[i];
        w.putU32(app.pid);
        w.putBoundedString16(app.name);
        w.putBoundedString16(app.bundleIdentifier);
        w.putBool(app.active);
        // An icon too large for its length field is sent as no icon, never cut.
        if (app.iconPNG && app.iconPNG->size() <= maximumIconBytes)
            w.putVarData16(*app.iconPNG);
        else
            w.putU16(0);
        // Looks only at entries that are sent, so a hash beyond the count limit does not bring on
        // a tail.
        anyHash = anyHash || app.iconHash != 0;
    }
    if (anyHash) {
        // Once one hash is non-zero all sent entries get one, zeros included, because the decoder
        // matches hashes to apps by position.
        for (size_t i = 0; i < count; ++i) w.putU32(apps[i].iconHash);
    }
}

RunningApps RunningApps::decode(ByteReader& r) {
    RunningApps list;
    const uint16_t count = r.getU16();
    if (count == 0) return list;
    // The count comes from the sender, so the reservation is capped by what the remaining bytes
    // could hold. With a count of 65,535 but 110 bytes left, room for 10 entries is reserved.
    list.apps.reserve(std::min<int64_t>(count, r.remaining() / minimumEntryBytes));
    for (uint16_t i = 0; i < count; ++i) {
        RunningAppInfo app;
        app.pid = r.getU32();
        app.name = r.getString16();
        app.bundleIdentifier = r.getString16();
        app.active = r.getBool();
        Bytes icon = r.getVarData16();
        // Zero length is the wire form of no icon, so iconPNG stays unset.
        if (!icon.empty()) app.iconPNG = std::move(icon);
        list.apps.push_back(std::move(app));
    }
    // Senders without icon hashes write no tail; a partial tail is ignored.
    if (r.remaining() >= 4 * static_cast<int64_t>(count)) {
        for (auto& app : list.apps) app.iconHash = r.getU32();
    }
    return list;
}

void ActivateApp::encodePayload(ByteWriter& w) const {
    w.putU32(pid);
    w.putBoundedString16(bundleIdentifier);
}

ActivateApp ActivateApp::decode(ByteReader& r) {
    ActivateApp a;
    a.pid = r.getU32();
    a.bundleIdentifier = r.getString16();
    return a;
}

void WindowFocusMode::encodePayload(ByteWriter& w) const {
    w.putBool(enabled);
    w.putU16(targetWidth);
    w.putU16(targetHeight);
    w.putU8(static_cast<uint8_t>(clientOrientation));
}

WindowFocusMode WindowFocusMode::decode(ByteReader& r) {
    WindowFocusMode m;
    m.enabled = r.getBool();
    m.targetWidth = r.getU16();
    m.targetHeight = r.getU16();
    // A payload may end after the height; clientOrientation then keeps its default, unspecified.
    if (!r.isAtEnd()) {
        switch (r.getU8()) {
            case 1: m.clientOrientation = WindowFocusClientOrientation::portrait; break;
            case 2: m.clientOrientation = WindowFocusClientOrientation::landscape; break;
            default: m.clientOrientation = WindowFocusClientOrientation::unspecified; break;
        }
    }
    return m;
}

WindowControl WindowControl::decode(ByteReader& r) {
    auto action = windowControlActionFromRaw(r.getU8());
    // An unknown action is refused, whereas an unknown orientation above falls back to
    // unspecified.
    if (!action) throw WireError::invalidValue("WindowControlAction");
    return {*action};
}

}  // namespace tavelo
