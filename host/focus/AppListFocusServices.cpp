/*
 * Joins an app list service and another set of focus services behind one object, so that a session
 * attached to it reaches both. The factory builds such a pair on each call and keeps hold of the
 * app list service it made last.
 */
#include "host/focus/AppListFocusServices.h"

namespace tavelo {

AppListFocusServices::AppListFocusServices(std::shared_ptr<AppListService> apps, std::shared_ptr<FocusServices> others)
    : apps_(std::move(apps)), others_(std::move(others)) {}

void AppListFocusServices::attachSession(std::shared_ptr<FocusSessionContext> session) {
    // Passed as a copy, because the session is moved away in the next call.
    apps_->attachSession(session);
    others_->attachSession(std::move(session));
}

AppListServiceFactory::AppListServiceFactory(RunningAppPorts ports, std::shared_ptr<Scheduler> scheduler,
                                             std::shared_ptr<platform::DiagnosticSink> log,
                                             std::shared_ptr<HostServiceFactory> others, AppIconRenderer renderer)
    : ports_(std::move(ports)),
      scheduler_(std::move(scheduler)),
      log_(std::move(log)),
      others_(std::move(others)),
      renderer_(std::move(renderer)) {}

std::shared_ptr<FocusServices> AppListServiceFactory::makeFocusServices() {
    // Replaces the service of an earlier call; the pair returned then still shares ownership of
    // its own.
    apps_ = AppListService::create(ports_, scheduler_->mainQueue(), log_, renderer_);
    return std::make_shared<AppListFocusServices>(apps_, others_->makeFocusServices());
}

}  // namespace tavelo
