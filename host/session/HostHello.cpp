// Hello and the pre-authentication state of the active candidate.
#include <algorithm>
#include <chrono>

#include "core/wire/AppMessages.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/SessionMessages.h"
#include "core/wire/VideoMessages.h"
#include "host/session/HostController.h"

namespace tavelo {

// Serves the active candidate before it authenticates. A Hello is answered, fixes the deck's name
// and capabilities, and either opens pairing or, on a revision mismatch, ends in the connection
// being closed. Heartbeats are acknowledged at once, while stream requests are only stored in
// preAuthStreamState_, which applyPreAuthStreamState later empties into the streaming, focus and
// audio parts. All steps reach the connection through the shared session slots.
void HostController::preAuthMessage(const FrameHeader& header, ByteReader& reader) {
    try {
        switch (header.type) {
            case MessageType::hello:
                handleHello(Hello::decode(reader));
                break;
            case MessageType::heartbeat: {
                const auto beat = Heartbeat::decode(reader);
                if (!slots_->activeChannel()) break;
                const auto now = env_.scheduler->clock()->now().time_since_epoch();
                const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
                // The clock value is raised to at least 0 before the cast, since a negative count
                // would wrap to a huge unsigned timestamp.
                slots_->activeChannel()->send(
                    HeartbeatAck{beat.seq, static_cast<uint64_t>(std::max<int64_t>(nanos, 0))});
                break;
            }
            case MessageType::bitrateHint:
                // The last request of a type wins: hints of 8000 and then 3000 leave 3000.
                // Decoding comes before the assignment, so a malformed message throws and the
                // value kept earlier stays.
                preAuthStreamState_.bitrateHintKbps = BitrateHint::decode(reader).targetKbps;
                break;
            case MessageType::requestKeyframe:
                preAuthStreamState_.keyframeRequested = true;
                break;
            case MessageType::videoStreamControl:
                preAuthStreamState_.videoStreamControl = VideoStreamControl::decode(reader);
                break;
            case MessageType::windowFocusMode:
                preAuthStreamState_.windowFocusMode = WindowFocusMode::decode(reader);
                break;
            case MessageType::selectDisplay:
                preAuthStreamState_.selectedDisplayID = SelectDisplay::decode(reader).displayID;
                break;
            case MessageType::audioStreamControl:
                preAuthStreamState_.audioStreamControl = AudioStreamControl::decode(reader);
                break;
            default:
                break;
        }
    } catch (const WireError&) {
        // A payload that does not decode is dropped without a reply.
    }
}

HelloAck HostController::makeHelloAck(ClientCapabilities capabilities, bool isRelay) const {
    HelloAck ack;
    ack.protocolRevision = protocolRevision;
    // The count travels in one byte: 300 displays are reported as 255, where a bare cast would
    // wrap to 44.
    ack.displayCount = static_cast<uint8_t>(std::clamp(streaming_->activeDisplayCount(), 0, 255));
    ack.supportedCodecs = CodecSet::hevc | CodecSet::h264;
    ack.maxWidth = 8192;
    ack.maxHeight = 8192;
    // 60 needs both a direct connection and the deck's highFrameRate bit; a relay deck with that
    // bit still gets 30.
    ack.maxFPS = (isRelay || !capabilities.contains(ClientCapabilities::highFrameRate)) ? 30 : 60;
    ack.udpPort = lan_->udpPort();
    ack.hostModel = hardwareModel();
    ack.capabilities = advertisedCapabilities.rawValue;
    return ack;
}

std::string HostController::pairingPrompt(const std::string& name, bool isRelay) const {
    const auto state = snapshot();
    if (isRelay) return "Pairing over internet with " + name + " \u2014 enter code " + state->relayCode + " on the iPad";
    return "Pairing with " + name + " \u2014 enter " + state->pin + " on the iPad";
}

// The order matters: the deck is adopted first because the ack is built from its capabilities, and
// the ack goes out before the revision check, so a mismatched deck still learns the host's
// revision. A mismatch returns before any pairing is made.
void HostController::handleHello(const Hello& hello) {
    slots_->cancelActiveTimeout();
    adoptClient(hello);
    // Every Hello is answered, whatever its revision.
    if (slots_->activeChannel())
        slots_->activeChannel()->send(makeHelloAck(clientCapabilities_, slots_->activeIsRelay()));
    if (hello.protocolRevision != protocolRevision) {
        setStatus("Protocol mismatch: " + clientName_ + " uses v" + std::to_string(hello.protocolRevision) +
                  ", this Host expects v" + std::to_string(protocolRevision) + ". Update both apps.");
        closeActiveConnectionForProtocolMismatch();
        return;
    }
    // Pairing starts here: every control frame of this connection now goes to it.
    slots_->beginActivePairing(responder_->makePairing(slots_->activeIsRelay()));
    // Replaces the timeout cancelled on entry, so the deck now has a fresh limit for pairing; it
    // is tied to this generation and channel.
    if (slots_->activeChannel()) slots_->armPairingTimeout(slots_->generation(), slots_->activeChannel());
    setStatus(pairingPrompt(clientName_, slots_->activeIsRelay()));
}

void HostController::adoptClient(const Hello& hello) {
    // An empty name would leave gaps in the status and prompt lines, so the default stands in.
    clientName_ = hello.clientName.empty() ? defaultDeckName : hello.clientName;
    clientModel_ = hello.clientModel.empty() ? defaultDeckName : hello.clientModel;
    clientCapabilities_ = ClientCapabilities(hello.capabilities);
    const auto caps = clientCapabilities_;
    streaming_->setEncoderLTREnabled(caps.contains(ClientCapabilities::videoLTRRecovery));
    streaming_->resetLossRecord();
    const bool detectsGaps = caps.contains(ClientCapabilities::detectsVideoFrameGaps);
    // A deck that cannot detect missing frames cannot know when to ask for a key frame, so it gets
    // one every 2 seconds and a loss heals by itself; the others get 60.
    streaming_->setPeriodicKeyframeInterval(detectsGaps ? 60 : 2);
    auto flag = [&](ClientCapabilities bit) { return caps.contains(bit) ? "true" : "false"; };
    sessionLog().record("video", "client capabilities=" + std::to_string(caps.rawValue) +
                                        " periodicKeyframe=" + (detectsGaps ? "long" : "2s") +
                                        " highFrameRate=" + flag(ClientCapabilities::highFrameRate) +
                                        " windowRegionCapture=" + flag(ClientCapabilities::hostNotices) +
                                        " iconsOnDemand=" + flag(ClientCapabilities::appIconsOnDemand));
}

void HostController::closeActiveConnectionForProtocolMismatch() {
    slots_->cancelActiveTimeout();
    if (slots_->activeChannel()) {
        // The handlers are removed before stop(), so closing the channel cannot call back into
        // this object halfway through the teardown.
        slots_->activeChannel()->setOnState(nullptr);
        slots_->activeChannel()->setOnMessage(nullptr);
        slots_->activeChannel()->stop();
    }
    slots_->dropActiveChannel();
    refreshVideoSubmitSnapshot();
    slots_->dropActiveTransports();
    slots_->dropActivePairingAndCipher();
    // A relay deck turned away here must not leave the host unreachable.
    if (slots_->activeIsRelay() && !relay_->channel())
        relay_->scheduleReRegister(HostRelayRegistration::reRegisterAfterClose);
}

void HostController::applyPreAuthStreamState() {
    // Taking the state out and leaving an empty one means each request is applied once; a second
    // call finds nothing to do.
    const PreAuthStreamState state = std::exchange(preAuthStreamState_, PreAuthStreamState{});
    if (state.bitrateHintKbps) streaming_->setVideoPerformanceTarget(*state.bitrateHintKbps);
    // Presence is tested, not the value, so a display ID of 0 is still applied.
    if (state.selectedDisplayID) streaming_->selectDisplay(*state.selectedDisplayID);
    if (state.windowFocusMode) focus_->setWindowFocusMode(*state.windowFocusMode);
    if (state.videoStreamControl) streaming_->applyVideoStreamControl(*state.videoStreamControl);
    if (state.audioStreamControl) audio_->handleStreamControl(*state.audioStreamControl, slots_->activeChannel());
    // Comes last, so the key frame is requested after the bitrate, display and stream settings
    // above have been handed over.
    if (state.keyframeRequested) streaming_->requestKeyframeIfStreaming();
}

}  // namespace tavelo
