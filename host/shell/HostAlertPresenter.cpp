#include "host/shell/HostAlertPresenter.h"

#include <algorithm>

namespace tavelo::host {

HostAlertPresenter::AlertID HostAlertPresenter::present(AlertModel alert, Completion completion) {
    const AlertID id = nextID_++;
    // The completion marks an open alert: one given none gets the empty one, so it still closes.
    if (!completion) completion = [](int) {};
    presentations_.emplace(id, Presentation{std::move(alert), std::move(completion)});
    return id;
}

void HostAlertPresenter::choose(AlertID id, size_t buttonIndex) {
    auto it = presentations_.find(id);
    if (it == presentations_.end() || buttonIndex >= it->second.model.buttons.size()) return;
    const auto& disabled = it->second.model.disabledButtons;
    if (std::find(disabled.begin(), disabled.end(), buttonIndex) != disabled.end()) return;
    finish(id, firstButtonResponse + static_cast<int>(buttonIndex));
}

bool HostAlertPresenter::escape(AlertID id, Modifiers modifiers) {
    if (modifiers.any() || !isOpen(id)) return false;
    finish(id, cancelResponse);
    return true;
}

void HostAlertPresenter::close(AlertID id) { finish(id, cancelResponse); }

std::vector<HostAlertPresenter::OpenAlert> HostAlertPresenter::openAlerts() const {
    std::vector<OpenAlert> open;
    for (const auto& [id, presentation] : presentations_) open.push_back({id, presentation.model});
    return open;
}

void HostAlertPresenter::finish(AlertID id, int response) {
    auto it = presentations_.find(id);
    if (it == presentations_.end() || !it->second.completion) return;
    // Taking the completion out marks the end; the entry goes before the call
    // so that the completion may present the next alert at once.
    Completion completion = std::move(it->second.completion);
    presentations_.erase(it);
    completion(response);
}

}  // namespace tavelo::host
