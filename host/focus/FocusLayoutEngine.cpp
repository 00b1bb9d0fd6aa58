/*
 * Wires the layout parts together, each receiving references to parts built before it, so the
 * members must stay declared in this order. The platform ports are copied because several parts
 * need them, while the callables are moved to their single user.
 */
#include "host/focus/FocusLayoutEngine.h"

namespace tavelo {

FocusLayoutEngine::FocusLayoutEngine(WindowFocusState& state, FocusLayoutPorts ports, FocusLayoutRunServices services)
    : context_(state, ports.platform.accessibility, ports.platform.displays, std::move(ports.selectedDisplayID),
               ports.video, ports.log, ports.scheduler->clock()),
      fallback_(context_),
      zoom_(context_, fallback_, std::move(ports.poster)),
      initial_(context_, fallback_, zoom_),
      layout_(context_, ports.platform, fallback_, zoom_, initial_, std::move(ports.movePointer)),
      runs_(FocusLayoutScheduler::create(context_, layout_, ports.platform, ports.scheduler->mainQueue(),
                                         std::move(services))) {}

}  // namespace tavelo
