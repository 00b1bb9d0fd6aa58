/*
 * Queues register, show and hide requests and carries them out later against the window system's
 * current list. Registering and showing settle on one primary window, remembered by address, and
 * close other windows that bear the host identifier. Hiding orders the window out instead of
 * closing it, so a later show can find it again. Queued work holds the manager weakly and does
 * nothing once it is gone.
 */
#include "host/shell/HostWindowManager.h"

namespace tavelo::host {

std::shared_ptr<HostWindowManager> HostWindowManager::create(std::shared_ptr<SerialQueue> mainQueue,
                                                             std::shared_ptr<ShellWindowSystem> windows) {
    return std::shared_ptr<HostWindowManager>(new HostWindowManager(std::move(mainQueue), std::move(windows)));
}

void HostWindowManager::registerWindow(std::shared_ptr<ShellWindow> window) {
    mainQueue_->async([weak = weak_from_this(), window = std::move(window)] {
        if (auto self = weak.lock()) self->performRegistration(window);
    });
}

void HostWindowManager::showWindow() {
    mainQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->performShow();
    });
}

void HostWindowManager::hideToMenuBar() {
    mainQueue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->performHide();
    });
}

std::shared_ptr<ShellWindow> HostWindowManager::primaryWindow() {
    if (!primaryWindowID_) return nullptr;
    for (auto& w : windows_->windows()) {
        // The stored address is compared, not dereferenced, so a window that has left the list
        // simply counts as no primary.
        if (w.get() == *primaryWindowID_) return w;
    }
    return nullptr;
}

std::shared_ptr<ShellWindow> HostWindowManager::hostWindow() {
    if (auto w = primaryWindow()) return w;
    const auto all = windows_->windows();
    for (auto& w : all) {
        if (w->identifier() == hostWindowIdentifier && w->canBecomeKey()) return w;
    }
    // The title is a fallback for a window that has not been given the identifier yet; performShow
    // then sets it, so the next lookup no longer needs the title.
    for (auto& w : all) {
        if (w->title() == hostWindowTitle && w->canBecomeKey()) return w;
    }
    return nullptr;
}

void HostWindowManager::closeDuplicateHostWindows(const std::shared_ptr<ShellWindow>& keeping) {
    for (auto& w : windows_->windows()) {
        if (w != keeping && w->identifier() == hostWindowIdentifier) w->close();
    }
}

void HostWindowManager::performRegistration(const std::shared_ptr<ShellWindow>& window) {
    window->setIdentifier(hostWindowIdentifier);
    // A strong capture would make a cycle, since the manager can own the window through
    // ownedWindow_.
    window->setCloseButtonAction([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->hideToMenuBar();
    });
    // Registering the primary again passes this test. A real duplicate returns here before the
    // login-launch flag is read, so the flag stays set for the next registration.
    if (auto primary = primaryWindow(); primary && primary != window) {
        window->close();
        return;
    }
    primaryWindowID_ = window.get();
    closeDuplicateHostWindows(window);
    if (hidesFirstWindow_) {
        hidesFirstWindow_ = false;
        // This queues the hide, so a show already waiting in the queue runs before it.
        hideToMenuBar();
    }
}

void HostWindowManager::performShow() {
    windows_->setActivationPolicy(ActivationPolicy::regular);
    auto window = hostWindow();
    if (window) {
        primaryWindowID_ = window.get();
        window->setIdentifier(hostWindowIdentifier);
        closeDuplicateHostWindows(window);
        windows_->unhideApplication();
    } else {
        window = windows_->makeHostWindow();
        ownedWindow_ = window;
        primaryWindowID_ = window.get();
        // Registration runs after this method has returned. By then the primary is already this
        // window, so it is not closed as a duplicate.
        registerWindow(window);
        primaryWindowID_ = window.get();
        window->setIdentifier(hostWindowIdentifier);
        closeDuplicateHostWindows(window);
        windows_->unhideApplication();
    }
    windows_->activateApplication();
    window->deminiaturize();
    window->makeKeyAndOrderFront();
}

void HostWindowManager::performHide() {
    if (auto window = hostWindow()) window->orderOut();
    windows_->setActivationPolicy(ActivationPolicy::accessory);
}

}  // namespace tavelo::host
