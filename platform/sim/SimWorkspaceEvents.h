#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/WorkspaceEvents.h"

namespace tavelo::platform {

// The simulated Mac's workspace: tests post events, and observers receive them
// in the order they started observing. The history notes every observation
// begun and ended ("observe willSleep", "remove willSleep").
class SimWorkspaceEvents final : public WorkspaceEvents, public std::enable_shared_from_this<SimWorkspaceEvents> {
public:
    static std::shared_ptr<SimWorkspaceEvents> create();

    std::unique_ptr<Observation> observe(WorkspaceEvent event, std::shared_ptr<SerialQueue> queue,
                                         std::function<void()> handler) override;

    // Delivers `event` to its observers (queued on their queues, or at once).
    void post(WorkspaceEvent event);
    size_t observerCount(WorkspaceEvent event) const;
    std::vector<std::string> history() const;

private:
    SimWorkspaceEvents() = default;
    struct Observer {
        WorkspaceEvent event;
        std::shared_ptr<SerialQueue> queue;
        std::shared_ptr<std::function<void()>> handler;
    };
    class SimObservation;
    void end(uint64_t id);

    mutable std::mutex lock_;
    uint64_t nextID_ = 1;
    std::map<uint64_t, Observer> observers_;
    std::vector<std::string> history_;
};

}  // namespace tavelo::platform
