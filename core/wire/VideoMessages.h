#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/coding/ByteCoding.h"
#include "core/wire/WireProtocol.h"

namespace tavelo {

// The rectangle of the stream frame that shows the content, in units of the
// frame (0 to 1, origin top left).
struct VideoViewport {
    static const VideoViewport fullscreen;

    float x = 0;
    float y = 0;
    float width = 1;
    float height = 1;

    bool isUsable() const { return width > epsilon && height > epsilon; }
    bool isFullscreen() const { return x <= epsilon && y <= epsilon && width >= 0.999f && height >= 0.999f; }
    bool isCropped() const { return isUsable() && !isFullscreen(); }
    bool operator==(const VideoViewport&) const = default;

private:
    static constexpr float epsilon = 0.001f;
};

inline constexpr VideoViewport VideoViewport::fullscreen{0, 0, 1, 1};

enum class CursorMode : uint8_t { absolute = 0, relative = 1 };
enum class VideoCodec : uint8_t { hevc = 0, h264 = 1 };

constexpr std::optional<CursorMode> cursorModeFromRaw(uint8_t raw) {
    if (raw > 1) return std::nullopt;
    return static_cast<CursorMode>(raw);
}

constexpr std::optional<VideoCodec> videoCodecFromRaw(uint8_t raw) {
    if (raw > 1) return std::nullopt;
    return static_cast<VideoCodec>(raw);
}

// One entry of DisplayList.
struct HostDisplayInfo {
    uint32_t displayID = 0;
    std::string name;
    uint16_t width = 0;
    uint16_t height = 0;
    float scale = 1;
    bool isPrimary = false;
    // The display that is being streamed.
    bool isActive = false;

    void encode(ByteWriter& w) const;
    static HostDisplayInfo decode(ByteReader& r);
    bool operator==(const HostDisplayInfo&) const = default;
};

// The stream's geometry. Only width, height, scale and externalConnected are
// required; each later group is read only when all of it is present.
struct DisplayGeometry {
    TAVELO_WIRE_RECORD(displayGeometry);
    static constexpr size_t encodedBytes = 38;

    uint16_t width = 0;
    uint16_t height = 0;
    float scale = 1;
    bool externalConnected = false;
    VideoViewport viewport = VideoViewport::fullscreen;
    // These three are non-zero only during a focus-layout video transition.
    uint32_t videoEpoch = 0;
    uint32_t viewportTransitionID = 0;
    uint32_t minimumFrameID = 0;
    bool captureSourceIsWindow = false;

    void encodePayload(ByteWriter& w) const;
    static DisplayGeometry decode(ByteReader& r);
    bool operator==(const DisplayGeometry&) const = default;
};

struct CursorModeMessage {
    TAVELO_WIRE_RECORD(cursorMode);
    CursorMode mode = CursorMode::absolute;

    void encodePayload(ByteWriter& w) const { w.putU8(static_cast<uint8_t>(mode)); }
    static CursorModeMessage decode(ByteReader& r);
    bool operator==(const CursorModeMessage&) const = default;
};

// The parameter sets of the current encoder session.
struct VideoFormat {
    TAVELO_WIRE_RECORD(videoFormat);
    VideoCodec codec = VideoCodec::hevc;
    // Grows by one whenever the parameter sets differ from the last ones sent.
    uint32_t generation = 0;
    Bytes vps;
    Bytes sps;
    Bytes pps;
    uint32_t epoch = 0;

    void encodePayload(ByteWriter& w) const;
    static VideoFormat decode(ByteReader& r);
    bool operator==(const VideoFormat&) const = default;
};

struct ShowAirPlayPicker {
    TAVELO_WIRE_RECORD(showAirPlayPicker);
    // The size assumed when a sender leaves it out.
    static constexpr uint16_t defaultWidth = 640;
    static constexpr uint16_t defaultHeight = 320;

    uint16_t targetWidth = defaultWidth;
    uint16_t targetHeight = defaultHeight;

    void encodePayload(ByteWriter& w) const;
    static ShowAirPlayPicker decode(ByteReader& r);
    bool operator==(const ShowAirPlayPicker&) const = default;
};

struct VideoStreamControl {
    TAVELO_WIRE_RECORD(videoStreamControl);
    bool enabled = false;
    // Asks for the 16:9 external desktop; written only when true.
    bool externalDisplay1080p = false;

    void encodePayload(ByteWriter& w) const;
    static VideoStreamControl decode(ByteReader& r);
    bool operator==(const VideoStreamControl&) const = default;
};

struct DisplayList {
    TAVELO_WIRE_RECORD(displayList);
    // The count is one byte: displays after the 255th are not sent.
    static constexpr size_t maximumCount = 255;

    std::vector<HostDisplayInfo> displays;

    void encodePayload(ByteWriter& w) const;
    static DisplayList decode(ByteReader& r);
    bool operator==(const DisplayList&) const = default;
};

struct SelectDisplay {
    TAVELO_WIRE_RECORD(selectDisplay);
    uint32_t displayID = 0;

    void encodePayload(ByteWriter& w) const { w.putU32(displayID); }
    static SelectDisplay decode(ByteReader& r) { return {r.getU32()}; }
    bool operator==(const SelectDisplay&) const = default;
};

// Opens a video epoch.
struct VideoStreamBegin {
    TAVELO_WIRE_RECORD(videoStreamBegin);
    uint32_t epoch = 0;

    void encodePayload(ByteWriter& w) const { w.putU32(epoch); }
    static VideoStreamBegin decode(ByteReader& r) { return {r.getU32()}; }
    bool operator==(const VideoStreamBegin&) const = default;
};

// The deck's answer to VideoStreamBegin: the epoch and the first frame of it
// that the deck has queued for display.
struct VideoStreamReady {
    TAVELO_WIRE_RECORD(videoStreamReady);
    uint32_t epoch = 0;
    uint32_t frameID = 0;

    void encodePayload(ByteWriter& w) const;
    static VideoStreamReady decode(ByteReader& r);
    bool operator==(const VideoStreamReady&) const = default;
};

struct VideoFrameAck {
    TAVELO_WIRE_RECORD(videoFrameAck);
    uint32_t frameId = 0;

    void encodePayload(ByteWriter& w) const { w.putU32(frameId); }
    static VideoFrameAck decode(ByteReader& r) { return {r.getU32()}; }
    bool operator==(const VideoFrameAck&) const = default;
};

}  // namespace tavelo
