#pragma once

#include <filesystem>

#include "platform/ShowWindowChannel.h"

namespace tavelo::platform {

// The show-window request over a Unix stream socket in the user's private
// runtime folder. The listener accepts a request only from a peer of the same
// user (SO_PEERCRED) that sends exactly the request's name and a line feed.
class UnixSocketShowWindowChannel final : public ShowWindowChannel {
public:
    static constexpr const char* socketName = "com.tavelo.host.show-window";
    static constexpr const char* request = "com.tavelo.host.show-window\n";

    explicit UnixSocketShowWindowChannel(std::filesystem::path folder) : path_(std::move(folder) / socketName) {}
    std::unique_ptr<Listening> listen(std::shared_ptr<SerialQueue> queue, std::function<void()> onShowWindow) override;
    bool postShowWindow() override;
    const std::filesystem::path& socketPath() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace tavelo::platform
