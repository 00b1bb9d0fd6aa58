#pragma once

#include <memory>

#include "host/session/AudioServices.h"
#include "host/session/FocusServices.h"
#include "host/session/InputServices.h"
#include "host/session/MicrophoneService.h"
#include "host/session/StreamingServices.h"

namespace tavelo {

// Builds the other subsystems' components for the session controller. The
// controller calls it in its fixed construction order, on the main thread:
// input (keyboard injector, which subscribes to input-source and activation
// changes, then the pointer injector on the main display), streaming (cursor
// tracker, capturer, encoder), audio (speaker capturer and streamer with its
// device monitor), focus; the microphone service when first needed.
class HostServiceFactory {
public:
    virtual ~HostServiceFactory() = default;
    virtual std::shared_ptr<InputServices> makeInputServices() = 0;
    virtual std::shared_ptr<StreamingServices> makeStreamingServices() = 0;
    virtual std::shared_ptr<AudioServices> makeAudioServices() = 0;
    virtual std::shared_ptr<FocusServices> makeFocusServices() = 0;
    virtual std::shared_ptr<MicrophoneService> makeMicrophoneService(InputServices& keyboard) = 0;
};

}  // namespace tavelo
