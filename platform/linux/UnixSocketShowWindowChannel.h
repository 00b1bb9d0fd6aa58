#pragma once

#include <filesystem>

#include "base/files/UniqueFd.h"
#include "platform/ShowWindowChannel.h"

namespace tavelo::platform {

// The show-window request over a Unix stream socket in the user's private
// runtime folder. The listener takes a connection only from a peer of the same
// user (SO_PEERCRED) that first sends exactly one of the two requests and a
// line feed: the show-window request, after which it closes the connection,
// or the viewer request, after which the connection is the viewer's link.
class UnixSocketShowWindowChannel final : public ShowWindowChannel {
public:
    static constexpr const char* socketName = "com.tavelo.host.show-window";
    static constexpr const char* request = "com.tavelo.host.show-window\n";
    static constexpr const char* viewerRequest = "com.tavelo.host.show-window.viewer\n";

    explicit UnixSocketShowWindowChannel(std::filesystem::path folder) : path_(std::move(folder) / socketName) {}
    std::unique_ptr<Listening> listen(std::shared_ptr<SerialQueue> queue, std::function<void()> onShowWindow,
                                      std::function<void(std::unique_ptr<ViewerLink>)> onViewer = {}) override;
    bool postShowWindow() override;
    // Connects as a viewer and sends the viewer request: the connected socket
    // (blocking), or none when no running host listens.
    UniqueFd connectViewer();
    const std::filesystem::path& socketPath() const { return path_; }

private:
    UniqueFd connectAndSend(const char* line);

    std::filesystem::path path_;
};

}  // namespace tavelo::platform
