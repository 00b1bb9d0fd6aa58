#include "core/wire/WireProtocol.h"

namespace tavelo {

namespace {

struct TypeEntry {
    MessageType type;
    std::string_view name;
};

constexpr TypeEntry kTypes[] = {
    {MessageType::hello, "hello"},
    {MessageType::helloAck, "helloAck"},
    {MessageType::pairBegin, "pairBegin"},
    {MessageType::kxEphemeral, "kxEphemeral"},
    {MessageType::kxConfirm, "kxConfirm"},
    {MessageType::pairIdentity, "pairIdentity"},
    {MessageType::pairResult, "pairResult"},
    {MessageType::sessionKeys, "sessionKeys"},
    {MessageType::displayGeometry, "displayGeometry"},
    {MessageType::cursorMode, "cursorMode"},
    {MessageType::videoFormat, "videoFormat"},
    {MessageType::clipboard, "clipboard"},
    {MessageType::heartbeat, "heartbeat"},
    {MessageType::heartbeatAck, "heartbeatAck"},
    {MessageType::bitrateHint, "bitrateHint"},
    {MessageType::requestKeyframe, "requestKeyframe"},
    {MessageType::openInputStream, "openInputStream"},
    {MessageType::openVideoDatagram, "openVideoDatagram"},
    {MessageType::showAirPlayPicker, "showAirPlayPicker"},
    {MessageType::videoStreamControl, "videoStreamControl"},
    {MessageType::textInput, "textInput"},
    {MessageType::requestRunningApps, "requestRunningApps"},
    {MessageType::runningApps, "runningApps"},
    {MessageType::activateApp, "activateApp"},
    {MessageType::windowFocusMode, "windowFocusMode"},
    {MessageType::windowControl, "windowControl"},
    {MessageType::sessionBusy, "sessionBusy"},
    {MessageType::takeoverSession, "takeoverSession"},
    {MessageType::displayList, "displayList"},
    {MessageType::selectDisplay, "selectDisplay"},
    {MessageType::videoStreamBegin, "videoStreamBegin"},
    {MessageType::videoStreamReady, "videoStreamReady"},
    {MessageType::clipboardCommand, "clipboardCommand"},
    {MessageType::clipboardResult, "clipboardResult"},
    {MessageType::clipboardChunk, "clipboardChunk"},
    {MessageType::videoFrameAck, "videoFrameAck"},
    {MessageType::requestVideoRecovery, "requestVideoRecovery"},
    {MessageType::cursorShape, "cursorShape"},
    {MessageType::hostNotice, "hostNotice"},
    {MessageType::deckAction, "deckAction"},
    {MessageType::requestAppIcons, "requestAppIcons"},
    {MessageType::appIcons, "appIcons"},
    {MessageType::audioFormat, "audioFormat"},
    {MessageType::audioStreamControl, "audioStreamControl"},
    {MessageType::micFormat, "micFormat"},
    {MessageType::micControl, "micControl"},
    {MessageType::micStatus, "micStatus"},
    {MessageType::aiCommandRequest, "aiCommandRequest"},
    {MessageType::aiCommandResult, "aiCommandResult"},
    {MessageType::aiCommandQuery, "aiCommandQuery"},
    {MessageType::key, "key"},
    {MessageType::mouseButton, "mouseButton"},
    {MessageType::scrollPhase, "scrollPhase"},
    {MessageType::scrollFling, "scrollFling"},
    {MessageType::gesturePhase, "gesturePhase"},
    {MessageType::gestureSwipe, "gestureSwipe"},
    {MessageType::moveDelta, "moveDelta"},
    {MessageType::scrollDelta, "scrollDelta"},
    {MessageType::magnifyDelta, "magnifyDelta"},
    {MessageType::rotateDelta, "rotateDelta"},
    {MessageType::pointerPosition, "pointerPosition"},
    {MessageType::pointerMotion, "pointerMotion"},
    {MessageType::cursorPosition, "cursorPosition"},
    {MessageType::audioFrame, "audioFrame"},
    {MessageType::micFrame, "micFrame"},
    {MessageType::videoSlice, "videoSlice"},
};
static_assert(std::size(kTypes) == 66);

// Index by raw code: 0 = unassigned, else entry index + 1.
constexpr std::array<uint8_t, 256> makeIndex() {
    std::array<uint8_t, 256> index{};
    for (size_t i = 0; i < std::size(kTypes); ++i) index[static_cast<uint8_t>(kTypes[i].type)] = static_cast<uint8_t>(i + 1);
    return index;
}
constexpr auto kIndex = makeIndex();

constexpr std::array<MessageType, 66> makeAll() {
    std::array<MessageType, 66> all{};
    for (size_t i = 0; i < all.size(); ++i) all[i] = kTypes[i].type;
    return all;
}

}  // namespace

const std::array<MessageType, 66> allMessageTypes = makeAll();

std::optional<MessageType> messageTypeFromRaw(uint8_t raw) {
    uint8_t slot = kIndex[raw];
    if (slot == 0) return std::nullopt;
    return kTypes[slot - 1].type;
}

std::string_view messageTypeName(MessageType type) {
    uint8_t slot = kIndex[static_cast<uint8_t>(type)];
    return slot == 0 ? std::string_view("unknown") : kTypes[slot - 1].name;
}

std::string_view channelName(ChannelID channel) {
    switch (channel) {
        case ChannelID::control: return "control";
        case ChannelID::input: return "input";
        case ChannelID::pointer: return "pointer";
        case ChannelID::video: return "video";
    }
    return "unknown";
}

}  // namespace tavelo
