/*
 * Brings a source display to a 16:9 desktop and later undoes it, as a session that polls for the
 * result. `start` opens the session and either answers at once or requests a change and hands over
 * to `waitUntilReady`, which runs `check` on the main queue until the display bounds, and the
 * mirror if one is used, are confirmed. Failures after a change was requested go through `fail`,
 * which calls `stop` before answering. `stop` reads the session to decide what to restore, and
 * `generation_` makes checks from an earlier session drop out.
 */
#include "host/video/ExternalDesktopController.h"

#include <cmath>
#include <utility>

namespace tavelo {

namespace {

using platform::ConfigurationStep;
using platform::ConfigureScope;
using platform::DisplayMode;

std::string failureText(ExternalDesktopController::Failure::Kind kind, int code) {
    using Kind = ExternalDesktopController::Failure::Kind;
    switch (kind) {
    case Kind::configuration: return "Display configuration failed (" + std::to_string(code) + ").";
    case Kind::displayUnavailable: return "The source display is unavailable.";
    case Kind::existingMirrorGroup: return "The source already belongs to another mirror group.";
    case Kind::widescreenUnavailable: return "The widescreen desktop did not become available.";
    }
    return "";
}

ConfigurationStep setMode(uint32_t display, const DisplayMode& mode) {
    ConfigurationStep step;
    step.kind = ConfigurationStep::Kind::setMode;
    step.display = display;
    step.mode = mode;
    return step;
}

ConfigurationStep setOrigin(uint32_t display, double x, double y, bool mayFail = false) {
    ConfigurationStep step;
    step.kind = ConfigurationStep::Kind::setOrigin;
    step.display = display;
    step.x = static_cast<int32_t>(x);
    step.y = static_cast<int32_t>(y);
    step.mayFail = mayFail;
    return step;
}

ConfigurationStep mirror(uint32_t display, std::optional<uint32_t> of) {
    ConfigurationStep step;
    step.kind = ConfigurationStep::Kind::mirror;
    step.display = display;
    step.mirrorOf = of;
    return step;
}

}  // namespace

ExternalDesktopController::Failure::Failure(Kind kind, int code)
    : std::runtime_error(failureText(kind, code)), kind_(kind), code_(code) {}

ExternalDesktopController::ExternalDesktopController(std::shared_ptr<SerialQueue> mainQueue,
                                                     std::shared_ptr<platform::DisplayConfiguration> displays,
                                                     std::shared_ptr<platform::VirtualDisplayRuntime> runtime)
    : mainQueue_(std::move(mainQueue)), displays_(std::move(displays)), virtual_(2, std::move(runtime)) {}

// The tolerance admits panels that are nearly 16:9: 1366 x 768 gives 1.7786 against 1.7778 and
// passes, while 1280 x 800 gives 1.6 and does not. The size tests come first so that an empty
// rectangle never reaches the division.
bool ExternalDesktopController::isSixteenByNine(const platform::DesktopRect& b) {
    return b.width > 0 && b.height > 0 && std::abs(b.width / b.height - 16.0 / 9.0) < 0.005;
}

bool ExternalDesktopController::online(uint32_t display) {
    for (const uint32_t id : displays_->onlineDisplays()) {
        if (id == display) return true;
    }
    return false;
}

// The desktop is put back and the session cleared before the answer goes out, so a completion that
// calls `start` again finds no session in its way.
void ExternalDesktopController::fail(const Completion& completion, const std::string& text) {
    stop();
    completion(Outcome{std::nullopt, text});
}

void ExternalDesktopController::start(uint32_t source, Completion completion) {
    if (session_) {
        if (session_->ready) completion(Outcome{session_->output, {}});
        return;
    }
    const auto bounds = online(source) ? displays_->boundsOf(source) : std::nullopt;
    // Written as a negated comparison so that a NaN width is refused too.
    if (!bounds || !(bounds->width > 0)) {
        completion(Outcome{std::nullopt, Failure(Failure::Kind::displayUnavailable).what()});
        return;
    }
    const uint64_t ticket = ++generation_;
    Session s;
    s.source = source;
    s.bounds = *bounds;
    s.originalMode = displays_->activeMode(source);
    s.output = source;
    session_ = s;

    // Nothing is configured here and `selectedMode` stays empty, so `stop` later finds no mode of
    // ours to restore.
    if (isSixteenByNine(*bounds)) {
        session_->ready = true;
        completion(Outcome{source, {}});
        return;
    }
    // A mirror group is looked for in both directions: the source may mirror another display, or
    // another display may mirror the source. Nothing has been changed yet, so the session is
    // simply dropped without `stop`.
    bool mirrored = displays_->mirrorSource(source).has_value();
    for (const uint32_t other : displays_->onlineDisplays()) {
        if (other != source && displays_->mirrorSource(other) == source) mirrored = true;
    }
    if (mirrored) {
        session_.reset();
        completion(Outcome{std::nullopt, Failure(Failure::Kind::existingMirrorGroup).what()});
        return;
    }
    std::optional<DisplayMode> best;
    for (const auto& mode : displays_->allModes(source)) {
        if (mode.width != 1920 || mode.height != 1080) continue;
        // Among modes of the same size in points the one with the most pixels wins: pixel widths
        // 1920 and 3840 give 3840. On a tie the first listed stays.
        if (!best || mode.pixelWidth > best->pixelWidth) best = mode;
    }
    if (best) {
        // Recorded before the change is requested, so that `stop` can recognise the mode even when
        // `configure` reports an error but the mode took effect.
        session_->selectedMode = best;
        if (const int code = displays_->configure({setMode(source, *best)}, ConfigureScope::forAppOnly); code != 0) {
            fail(completion, Failure(Failure::Kind::configuration, code).what());
            return;
        }
        waitUntilReady(ticket, 0, std::move(completion));
        return;
    }
    try {
        session_->output = virtual_.create({virtualPixelWidth, virtualPixelHeight}, virtualDisplayName);
    } catch (const VirtualDisplayController::Failure& failure) {
        fail(completion, failure.what());
        return;
    }
    waitUntilReady(ticket, 0, std::move(completion));
}

void ExternalDesktopController::waitUntilReady(uint64_t ticket, int attempt, Completion completion) {
    std::weak_ptr<ExternalDesktopController> weak = weak_from_this();
    pending_.schedule(*mainQueue_, checkInterval, [weak, ticket, attempt, completion = std::move(completion)] {
        if (auto self = weak.lock()) self->check(ticket, attempt, completion);
    });
}

void ExternalDesktopController::check(uint64_t ticket, int attempt, Completion completion) {
    // `stop` moves the generation, so a check queued for an ended session must not touch a newer
    // one.
    if (generation_ != ticket || !session_) return;
    pending_.cancel();
    Session& s = *session_;
    if (!online(s.source)) {
        fail(completion, Failure(Failure::Kind::displayUnavailable).what());
        return;
    }
    const auto outputBounds = online(s.output) ? displays_->boundsOf(s.output) : std::nullopt;
    if (outputBounds && isSixteenByNine(*outputBounds)) {
        if (s.output == s.source) {
            s.ready = true;
            completion(Outcome{s.output, {}});
            return;
        }
        if (!s.mirrorApplied) {
            // Set before `configure` because `stop` looks for a mirror to undo only when this flag
            // is set. It also keeps later checks from applying the mirror again; they just wait
            // for it to show up.
            s.mirrorApplied = true;
            const int code = displays_->configure(
                {setOrigin(s.output, s.bounds.x, s.bounds.y), mirror(s.source, s.output)}, ConfigureScope::forAppOnly);
            if (code == 0) {
                s.selectedMode = displays_->activeMode(s.source);
                waitUntilReady(ticket, attempt + 1, std::move(completion));
                return;
            }
            // A failed call may still have left the mirror in place. The mode that came with it is
            // recorded so that `stop` takes it for ours and restores the original.
            if (displays_->mirrorSource(s.source) == s.output) s.selectedMode = displays_->activeMode(s.source);
            fail(completion, Failure(Failure::Kind::configuration, code).what());
            return;
        }
        if (displays_->mirrorSource(s.source) == s.output) {
            s.ready = true;
            completion(Outcome{s.output, {}});
            return;
        }
    }
    // Checks 0 to 30, 0.1 s apart, give about 3.1 s. A mirror applied on check 30 still gets check
    // 31 to be confirmed.
    if (attempt >= lastCheck) {
        fail(completion, Failure(Failure::Kind::widescreenUnavailable).what());
        return;
    }
    waitUntilReady(ticket, attempt + 1, std::move(completion));
}

std::optional<uint32_t> ExternalDesktopController::stop() {
    ++generation_;
    pending_.cancel();
    if (!session_) return std::nullopt;
    const Session s = *session_;
    session_.reset();

    const bool sourceOnline = online(s.source);
    const bool mirrored = s.mirrorApplied && displays_->mirrorSource(s.source) == s.output;
    const auto current = sourceOnline ? displays_->activeMode(s.source) : std::nullopt;
    // A mode that differs from the selected one was set by somebody else since, and is left alone.
    // Two unknown modes count as equal.
    const bool sameMode = (current && s.selectedMode) ? current->ioModeID == s.selectedMode->ioModeID
                                                      : (!current && !s.selectedMode);
    const bool restoreMode = sameMode && (s.selectedMode.has_value() || s.mirrorApplied);
    if (sourceOnline && (mirrored || (s.output == s.source && restoreMode))) {
        std::vector<ConfigurationStep> steps;
        if (mirrored) {
            // The mirror is released before the origins and the mode are set, since those describe
            // the source as a display of its own. The output moves to the source's right edge, for
            // example x = 1440 for a source at 0 that is 1440 wide; that step may fail without
            // failing the rest.
            steps.push_back(mirror(s.source, std::nullopt));
            steps.push_back(setOrigin(s.source, s.bounds.x, s.bounds.y));
            steps.push_back(setOrigin(s.output, s.bounds.maxX(), s.bounds.y, true));
        }
        if (restoreMode && s.originalMode) steps.push_back(setMode(s.source, *s.originalMode));
        if (!steps.empty()) displays_->configure(steps, ConfigureScope::forAppOnly);
    }
    // Removed after the mirror is released, so the source is not left mirroring a display that
    // vanishes.
    virtual_.clear();
    return online(s.source) ? std::optional<uint32_t>(s.source) : std::nullopt;
}

}  // namespace tavelo
