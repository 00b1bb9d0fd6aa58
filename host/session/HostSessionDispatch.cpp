// The messages of a live (encrypted) session: what the channel's delivery
// thread serves at once (heartbeats, input, microphone, video feedback, decoded
// here and handed to streaming), what
// the main thread routes to the component that handles it, and the clipboard
// commands with their two completions.
#include <algorithm>
#include <chrono>
#include <optional>

#include "core/wire/AppIconMessages.h"
#include "core/wire/AppMessages.h"
#include "core/wire/AudioMessages.h"
#include "core/wire/ClipboardMessages.h"
#include "core/wire/HostNoticeMessages.h"
#include "core/wire/SessionMessages.h"
#include "core/wire/VideoMessages.h"
#include "core/wire/WireProtocol.h"
#include "host/session/HostController.h"
#include "host/session/HostRequestBudget.h"

namespace tavelo {

namespace {

constexpr const char* clipboardNotReceivedMessage = "目标电脑未收到完整剪贴板内容";
constexpr const char* clipboardNotInstalledMessage = "目标电脑无法安装该剪贴板内容";

// The controller holds the session cipher and the current channel has it installed.
bool sessionChannelEncrypted(const HostSessionSlots& slots) {
    const auto& channel = slots.activeChannel();
    return slots.cipher() != nullptr && channel && channel->cipher();
}

// On the channel's delivery thread: VideoFrameAck, RequestKeyframe (reason
// loss when it does not decode) and RequestVideoRecovery; false until the
// channel is encrypted and for any other type.
bool videoFrameOffMain(StreamingServices& streaming, const FrameHeader& header, ByteView payload,
                       const std::shared_ptr<MessageChannel>& channel) {
    if (!channel || !channel->cipher()) return false;
    ByteReader reader(payload);
    switch (header.type) {
        case MessageType::requestVideoRecovery:
            streaming.handleVideoRecoveryRequestOffMain(true, KeyframeRequestReason::loss, channel);
            return true;
        case MessageType::videoFrameAck:
            try {
                streaming.acknowledgeVideoFrameOffMain(VideoFrameAck::decode(reader).frameId, channel);
            } catch (const WireError&) {
                // A short acknowledgement is dropped.
            }
            return true;
        case MessageType::requestKeyframe: {
            KeyframeRequestReason reason = KeyframeRequestReason::loss;
            try {
                reason = RequestKeyframe::decode(reader).reason;
            } catch (const WireError&) {
                reason = KeyframeRequestReason::loss;
            }
            streaming.handleVideoRecoveryRequestOffMain(false, reason, channel);
            return true;
        }
        default:
            return false;
    }
}

// On the main thread: VideoStreamControl (it replaces the kept request) and
// VideoStreamReady; false for any other type; one that does not decode is dropped.
bool videoControlMessage(StreamingServices& streaming, HostHandshake& handshake, const FrameHeader& header,
                         ByteView payload) {
    ByteReader reader(payload);
    try {
        switch (header.type) {
            case MessageType::videoStreamControl:
                handshake.supersedeKeptRequest(MessageType::videoStreamControl);
                streaming.applyVideoStreamControl(VideoStreamControl::decode(reader));
                return true;
            case MessageType::videoStreamReady:
                streaming.acknowledgeVideoStreamReady(VideoStreamReady::decode(reader));
                return true;
            default:
                return false;
        }
    } catch (const WireError&) {
        return true;  // undecodable: dropped without reply
    }
}

// What the deck asked the Mac to do: a clipboard to paste, a clipboard
// command, the activation of an app, a window action, a deck action. These
// still take effect when the connection ends while they wait; the other
// requests only build answers for the deck or shape a stream to it.
bool actsOnTheMac(MessageType type) {
    switch (type) {
        case MessageType::clipboard:
        case MessageType::clipboardCommand:
        case MessageType::activateApp:
        case MessageType::windowControl:
        case MessageType::deckAction:
            return true;
        default:
            return false;
    }
}

// Actions whose cost a flood would pile up on the main thread, by kind: each
// kind has its own budget per session, so copies and pastes do not use up each
// other's. A clipboard read is not counted: only one waits for the clipboard
// I/O queue (a newer one replaces it) and the send backlog bounds its answer.
// A command that does not decode is dropped by the main thread at no cost.
std::optional<HostRequestBudget::Kind> costlyKind(const FrameHeader& header, ByteView payload) {
    switch (header.type) {
        case MessageType::activateApp:
        case MessageType::windowControl:
        case MessageType::deckAction:
            return HostRequestBudget::Kind{header.type, 0};
        case MessageType::clipboardCommand: {
            ByteReader reader(payload);
            try {
                const auto action = ClipboardCommand::decode(reader).action;
                if (action == ClipboardCommandAction::read) return std::nullopt;
                return HostRequestBudget::Kind{header.type, static_cast<uint8_t>(action)};
            } catch (const WireError&) {
                return std::nullopt;
            }
        }
        default:
            return std::nullopt;
    }
}

// Channel thread: a paste of the deck's clipboard is answered as not
// installed (the deck may paste it again; the clipboard stays stored); copies,
// local pastes and the other actions have no answer. The answer takes its
// place in the send backlog, whose reserve bounds what a flood can queue.
void refuseOverBudget(HostDiagnosticLog& log, const FrameHeader& header, ByteView payload,
                      const std::shared_ptr<MessageChannel>& channel) {
    log.recordRepeatable("session", "deck request dropped type=" + std::to_string(static_cast<int>(header.type)) +
                                        ": too many a second");
    if (header.type != MessageType::clipboardCommand) return;
    ByteReader reader(payload);
    const auto command = ClipboardCommand::decode(reader);
    if (command.action == ClipboardCommandAction::paste && command.transferID != 0) {
        channel->send(ClipboardResult{command.transferID, false, clipboardNotInstalledMessage});
    }
}

}  // namespace

// Channel thread, inside the channel's delivery lock; the channel holds a
// cipher. Reads only the channel, the immutable generation and components that
// were made on the main thread before any sealed frame could arrive (the
// request budget among them).
bool HostController::handleLiveFrameOffMain(const FrameHeader& header, ByteReader& reader, uint64_t generation,
                                            const std::shared_ptr<MessageChannel>& channel) {
    const MessageType type = header.type;
    if (type == MessageType::heartbeat) {
        try {
            const auto beat = Heartbeat::decode(reader);
            const auto now = env_.scheduler->clock()->now().time_since_epoch();
            const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
            // Behind a full backlog an answer would reach the deck only after
            // all of it, and every answer queued there would stay in memory:
            // heartbeats go unanswered until the backlog is below the limit.
            if (!channel->sendBacklogFull())
                channel->send(HeartbeatAck{beat.seq, static_cast<uint64_t>(std::max<int64_t>(nanos, 0))});
        } catch (const WireError&) {
            // Dropped without a reply.
        }
        return true;
    }
    if (isHostInputType(type)) {
        input_->holdReadingWhileInputWaits(channel);
        input_->routeInputFrom(header, reader, generation);
        return true;
    }
    if (microphone_ && microphone_->handles(type)) {
        microphone_->route(header, reader.unread(), generation);
        return true;
    }
    // Frame acknowledgements, key-frame and recovery requests.
    if (videoFrameOffMain(*streaming_, header, reader.unread(), channel)) return true;
    // Costly actions are counted as they are read, before they wait for the
    // main thread; one over its budget is dropped here, with the answer the
    // deck waits for when there is one.
    if (const auto kind = costlyKind(header, reader.unread()); kind && !requestBudget_->take(generation, *kind)) {
        refuseOverBudget(*diagnosticLog_, header, reader.unread(), channel);
        return true;
    }
    return false;
}

// Main thread: a live session's frame that the channel thread declined.
void HostController::liveSessionMessage(const FrameHeader& header, ByteReader& reader) {
    // The connection ended, or the deck closed it, while this waited: the
    // deck's actions are still carried out, in order; nothing is built for it.
    if (const auto& channel = slots_->activeChannel();
        channel && (channel->hasEnded() || channel->peerHasClosed()) && !actsOnTheMac(header.type))
        return;
    // A live request replaces the one kept from before authentication.
    handshake_->supersedeKeptRequest(header.type);
    try {
        switch (header.type) {
            case MessageType::clipboard:
                try {
                    pendingClipboard_ = Clipboard::decode(reader);
                } catch (const WireError&) {
                    pendingClipboard_.reset();
                }
                break;
            case MessageType::bitrateHint:
                streaming_->setVideoPerformanceTarget(BitrateHint::decode(reader).targetKbps);
                break;
            case MessageType::requestKeyframe:
                // Live requests are served on the channel's thread.
                break;
            case MessageType::openVideoDatagram:
                if (const auto& active = slots_->activeConnection(); active.isRelay) {
                    if (active.relayTransport) active.relayTransport->detachDatagramLane();
                } else {
                    if (active.transport) active.transport->detachDatagramLane();
                    lan_->dropDatagramSink();
                }
                diagnosticLog_->recordRepeatable("udp", "deck requested reliable video fallback");
                break;
            case MessageType::showAirPlayPicker: {
                ShowAirPlayPicker picker;
                try {
                    picker = ShowAirPlayPicker::decode(reader);
                } catch (const WireError&) {
                    picker = ShowAirPlayPicker{};
                }
                noteRemoteInput(true);
                streaming_->openAirPlayPicker(picker.targetWidth, picker.targetHeight);
                break;
            }
            case MessageType::videoStreamControl:
            case MessageType::videoStreamReady:
                videoControlMessage(*streaming_, *handshake_, header, reader.unread());
                break;
            case MessageType::requestRunningApps: {
                focus_->sendRunningApps();
                // The displays belong to the same answer: at the backlog limit
                // the app list is dropped, and the deck asks again for all of it.
                const auto channel = slots_->activeChannel();
                if (channel && channel->sendBacklogFull()) break;
                streaming_->sendDisplayList();
                streaming_->sendDisplayGeometry();
                break;
            }
            case MessageType::activateApp: {
                // Opens applications: only for the authenticated current channel, never held.
                const auto app = ActivateApp::decode(reader);
                if (sessionChannelEncrypted(*slots_)) focus_->activateDockApp(app.pid, app.bundleIdentifier);
                break;
            }
            case MessageType::windowFocusMode:
                focus_->setWindowFocusMode(WindowFocusMode::decode(reader));
                break;
            case MessageType::windowControl: {
                // Closes windows: only for the authenticated current channel, never held.
                const auto action = WindowControl::decode(reader).action;
                if (sessionChannelEncrypted(*slots_)) focus_->performWindowControl(action);
                break;
            }
            case MessageType::selectDisplay:
                streaming_->selectDisplay(SelectDisplay::decode(reader).displayID);
                break;
            case MessageType::clipboardCommand:
                handleClipboardCommand(ClipboardCommand::decode(reader));
                break;
            case MessageType::deckAction:
                notices_->handleDeckAction(DeckAction::decode(reader));
                break;
            case MessageType::requestAppIcons:
                focus_->sendAppIcons(RequestAppIcons::decode(reader).appIDs);
                break;
            case MessageType::audioStreamControl:
                audio_->handleStreamControl(AudioStreamControl::decode(reader), slots_->activeChannel());
                break;
            default:
                // Hello, pairing, heartbeats (served off the main thread),
                // host-to-deck types and the records the host does not use.
                break;
        }
    } catch (const WireError&) {
        // A payload that does not decode drops the frame without a reply.
    }
}

void HostController::handleClipboardCommand(const ClipboardCommand& command) {
    std::weak_ptr<HostController> weak = weak_from_this();
    std::weak_ptr<MessageChannel> weakChannel = slots_->activeChannel();
    const uint64_t generation = slots_->generation();
    const uint32_t transferID = command.transferID;
    // The completions come back on the main thread, perhaps after the session changed.
    auto current = [weak, weakChannel, generation]() -> std::pair<std::shared_ptr<HostController>,
                                                                  std::shared_ptr<MessageChannel>> {
        auto self = weak.lock();
        auto channel = weakChannel.lock();
        if (!self || !channel || generation != self->slots_->generation() || channel != self->slots_->activeChannel())
            return {};
        return {self, channel};
    };
    switch (command.action) {
        case ClipboardCommandAction::copy:
            pendingClipboard_.reset();
            input_->copySelection();
            break;
        case ClipboardCommandAction::paste:
            if (transferID == 0) {
                pendingClipboard_.reset();
                input_->pasteCurrentClipboard();
                break;
            }
            if (!pendingClipboard_ || pendingClipboard_->transferID != transferID) {
                // The stored clipboard stays for a later command.
                if (slots_->activeChannel())
                    slots_->activeChannel()->send(ClipboardResult{transferID, false, clipboardNotReceivedMessage});
                break;
            }
            input_->installClipboardAndPaste(*std::exchange(pendingClipboard_, std::nullopt),
                                             [current, transferID](bool success) {
                                                 auto [self, channel] = current();
                                                 if (!self) return;
                                                 channel->send(ClipboardResult{
                                                     transferID, success, success ? "" : clipboardNotInstalledMessage});
                                             });
            break;
        case ClipboardCommandAction::read:
            pendingClipboard_.reset();
            // Only an answer: nothing to read for a deck that has gone.
            if (!slots_->activeChannel() || slots_->activeChannel()->hasEnded()) break;
            input_->captureCurrentClipboard([current, transferID](Clipboard captured) {
                auto [self, channel] = current();
                if (!self) return;
                if (channel->sendBacklogFull()) {
                    // The deck can read again once its connection drains.
                    self->diagnosticLog_->recordRepeatable(
                        "clipboard", "clipboard read dropped transfer=" + std::to_string(transferID) + ": " +
                                         std::to_string(channel->reliableBacklogBytes()) + " bytes wait to be sent");
                    return;
                }
                const Clipboard answer{transferID, std::move(captured.mime), std::move(captured.payload)};
                if (self->handshake_->deck().capabilities.contains(ClientCapabilities::chunkedClipboard)) {
                    channel->sendChunked(answer);
                } else {
                    channel->send(answer);
                }
            });
            break;
    }
}

}  // namespace tavelo
