#pragma once

#include <functional>
#include <memory>

#include "base/runtime/Scheduler.h"
#include "host/focus/ConstrainedWindowFallback.h"
#include "host/focus/FocusLayoutContext.h"
#include "host/focus/FocusLayoutScheduler.h"
#include "host/focus/FocusLayoutVideo.h"
#include "host/focus/FocusPlatform.h"
#include "host/focus/FocusedWindowLayout.h"
#include "host/focus/InitialResizeVerification.h"
#include "host/focus/SystemWindowZoom.h"
#include "host/focus/WindowFocusState.h"
#include "platform/DiagnosticSink.h"
#include "platform/EventPoster.h"

namespace tavelo {

// What the window layout is made from.
struct FocusLayoutPorts {
    FocusPlatform platform;
    // Posts the title-bar double-click (HID event tap).
    std::shared_ptr<platform::EventPoster> poster;
    // Moves the pointer to a global point (the pointer injector's move).
    std::function<void(FocusPoint)> movePointer;
    std::function<uint32_t()> selectedDisplayID;
    std::shared_ptr<FocusLayoutVideo> video;
    std::shared_ptr<platform::DiagnosticSink> log;
    std::shared_ptr<Scheduler> scheduler;
};

// The window layout of window focus mode as one object: its shared context,
// the verifiers and fallbacks, the attempt and the run scheduler, over the
// mode's state (which outlives it). Main thread.
class FocusLayoutEngine {
public:
    FocusLayoutEngine(WindowFocusState& state, FocusLayoutPorts ports, FocusLayoutRunServices services);
    FocusLayoutEngine(const FocusLayoutEngine&) = delete;
    FocusLayoutEngine& operator=(const FocusLayoutEngine&) = delete;

    FocusLayoutContext& context() { return context_; }
    FocusedWindowLayout& layout() { return layout_; }
    FocusLayoutScheduler& runs() { return *runs_; }

private:
    FocusLayoutContext context_;
    ConstrainedWindowFallback fallback_;
    SystemWindowZoom zoom_;
    InitialResizeVerification initial_;
    FocusedWindowLayout layout_;
    std::shared_ptr<FocusLayoutScheduler> runs_;
};

}  // namespace tavelo
