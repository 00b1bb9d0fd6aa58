#pragma once

// What the video pipeline's tests on the virtual clock share: a compression
// session factory that opens nothing (no video starts), a host channel and a
// deck channel sealed with one key, and the pipeline's environment over the
// simulated Mac with screen recording allowed.

#include <memory>
#include <utility>

#include "base/coding/ByteCoding.h"
#include "core/channel/MessageChannel.h"
#include "core/net/LoopbackTransport.h"
#include "core/secure/SessionCipher.h"
#include "host/video/HostVideoPipeline.h"
#include "platform/sim/SimPermissions.h"
#include "platform/sim/SimScreenCapture.h"

namespace tavelo::test {

class NoCompressionSessions final : public CompressionSessionFactory {
public:
    std::unique_ptr<CompressionSession> create(int, int, bool, int& status) override {
        status = -1;
        return nullptr;
    }
};

struct SealedChannels {
    std::shared_ptr<MessageChannel> host;
    std::shared_ptr<MessageChannel> deck;
};

// Both ends started; the deck's messages go to `onDeckMessage`.
inline SealedChannels sealedChannels(Scheduler& scheduler, MessageChannel::MessageHandler onDeckMessage) {
    auto [a, b] = LoopbackTransport::pair(scheduler);
    SealedChannels channels{MessageChannel::create(a, scheduler), MessageChannel::create(b, scheduler)};
    channels.deck->setOnMessage(std::move(onDeckMessage));
    const Bytes key(32, 0x5A);
    channels.host->installCipher(std::make_shared<SessionCipher>(key, false));
    channels.deck->installCipher(std::make_shared<SessionCipher>(key, true));
    channels.host->start();
    channels.deck->start();
    return channels;
}

// A pipeline's environment with the given capture and encoder, and screen
// recording granted.
inline VideoPipelineEnvironment pipelineEnvironment(const std::shared_ptr<Scheduler>& scheduler,
                                                    std::shared_ptr<platform::ScreenCapture> screenCapture,
                                                    std::shared_ptr<CompressionSessionFactory> compressionSessions) {
    VideoPipelineEnvironment env;
    env.scheduler = scheduler;
    env.screenCapture = std::move(screenCapture);
    env.compressionSessions = std::move(compressionSessions);
    auto permissions = std::make_shared<platform::SimPermissions>();
    permissions->setScreenCaptureAccess(true);
    env.permissions = permissions;
    return env;
}

inline VideoPipelineEnvironment simulatedPipelineEnvironment(const std::shared_ptr<Scheduler>& scheduler) {
    return pipelineEnvironment(scheduler, platform::SimScreenCapture::create(scheduler),
                               std::make_shared<NoCompressionSessions>());
}

}  // namespace tavelo::test
