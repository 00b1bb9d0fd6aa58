#include "core/wire/VideoMessages.h"

#include <algorithm>

namespace tavelo {

namespace {

void putViewport(ByteWriter& w, const VideoViewport& v) {
    w.putF32(v.x);
    w.putF32(v.y);
    w.putF32(v.width);
    w.putF32(v.height);
}

}  // namespace

void HostDisplayInfo::encode(ByteWriter& w) const {
    w.putU32(displayID);
    w.putBoundedString16(name);
    w.putU16(width);
    w.putU16(height);
    w.putF32(scale);
    w.putBool(isPrimary);
    w.putBool(isActive);
}

HostDisplayInfo HostDisplayInfo::decode(ByteReader& r) {
    HostDisplayInfo info;
    info.displayID = r.getU32();
    info.name = r.getString16();
    info.width = r.getU16();
    info.height = r.getU16();
    info.scale = r.getF32();
    info.isPrimary = r.getBool();
    info.isActive = r.getBool();
    return info;
}

void DisplayGeometry::encodePayload(ByteWriter& w) const {
    w.putU16(width);
    w.putU16(height);
    w.putF32(scale);
    w.putBool(externalConnected);
    putViewport(w, viewport);
    w.putU32(videoEpoch);
    w.putU32(viewportTransitionID);
    w.putU32(minimumFrameID);
    w.putBool(captureSourceIsWindow);
}

DisplayGeometry DisplayGeometry::decode(ByteReader& r) {
    DisplayGeometry g;
    g.width = r.getU16();
    g.height = r.getU16();
    g.scale = r.getF32();
    g.externalConnected = r.getBool();
    // Older senders stop after any of the groups below; each is judged by the
    // bytes left alone.
    if (r.remaining() >= 16) {
        g.viewport.x = r.getF32();
        g.viewport.y = r.getF32();
        g.viewport.width = r.getF32();
        g.viewport.height = r.getF32();
    }
    if (r.remaining() >= 12) {
        g.videoEpoch = r.getU32();
        g.viewportTransitionID = r.getU32();
        g.minimumFrameID = r.getU32();
    }
    if (r.remaining() >= 1) g.captureSourceIsWindow = r.getBool();
    return g;
}

CursorModeMessage CursorModeMessage::decode(ByteReader& r) {
    auto mode = cursorModeFromRaw(r.getU8());
    if (!mode) throw WireError::invalidValue("CursorMode");
    return {*mode};
}

void VideoFormat::encodePayload(ByteWriter& w) const {
    w.putU8(static_cast<uint8_t>(codec));
    w.putU32(generation);
    w.putVarData16(vps);
    w.putVarData16(sps);
    w.putVarData16(pps);
    w.putU32(epoch);
}

VideoFormat VideoFormat::decode(ByteReader& r) {
    VideoFormat f;
    auto codec = videoCodecFromRaw(r.getU8());
    if (!codec) throw WireError::invalidValue("VideoCodec");
    f.codec = *codec;
    f.generation = r.getU32();
    f.vps = r.getVarData16();
    f.sps = r.getVarData16();
    f.pps = r.getVarData16();
    if (r.remaining() >= 4) f.epoch = r.getU32();
    return f;
}

void ShowAirPlayPicker::encodePayload(ByteWriter& w) const {
    w.putU16(targetWidth);
    w.putU16(targetHeight);
}

ShowAirPlayPicker ShowAirPlayPicker::decode(ByteReader& r) {
    ShowAirPlayPicker p;
    if (r.remaining() >= 4) {
        p.targetWidth = r.getU16();
        p.targetHeight = r.getU16();
    }
    return p;
}

void VideoStreamControl::encodePayload(ByteWriter& w) const {
    w.putBool(enabled);
    if (externalDisplay1080p) w.putU8(1);
}

VideoStreamControl VideoStreamControl::decode(ByteReader& r) {
    VideoStreamControl c;
    c.enabled = r.getBool();
    if (!r.isAtEnd()) c.externalDisplay1080p = r.getBool();
    return c;
}

void DisplayList::encodePayload(ByteWriter& w) const {
    const size_t count = std::min(displays.size(), maximumCount);
    w.putU8(static_cast<uint8_t>(count));
    for (size_t i = 0; i < count; ++i) displays[i].encode(w);
}

DisplayList DisplayList::decode(ByteReader& r) {
    DisplayList list;
    const uint8_t count = r.getU8();
    list.displays.reserve(count);
    for (uint8_t i = 0; i < count; ++i) list.displays.push_back(HostDisplayInfo::decode(r));
    return list;
}

void VideoStreamReady::encodePayload(ByteWriter& w) const {
    w.putU32(epoch);
    w.putU32(frameID);
}

VideoStreamReady VideoStreamReady::decode(ByteReader& r) {
    VideoStreamReady ready;
    ready.epoch = r.getU32();
    ready.frameID = r.getU32();
    return ready;
}

}  // namespace tavelo
