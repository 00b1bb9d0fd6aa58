/*
 * Reads the TAVELO_ entries back from the build tree's CMakeCache.txt and checks that the
 * compiled-in build info, and the version label made from it, carry the same values.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include "host/shell/SoftwareUpdate.h"
#include "platform/BuildInfo.h"
#include "platform/sim/SimSettings.h"

namespace tavelo::host {
namespace {

// The cache entries the build was configured with.
std::map<std::string, std::string> cacheEntries() {
    std::ifstream cache(std::string(TAVELO_BINARY_DIR) + "/CMakeCache.txt");
    std::map<std::string, std::string> entries;
    std::string line;
    // A cache line is NAME:TYPE=value, and only the first equals sign splits it:
    // TAVELO_X:STRING=a=b stores a=b under TAVELO_X. A name with a digit does not match.
    const std::regex entry("^(TAVELO_[A-Z_]+):[A-Z]+=(.*)$");
    while (std::getline(cache, line)) {
        std::smatch match;
        if (std::regex_match(line, match, entry)) entries[match[1]] = match[2];
    }
    return entries;
}

TEST(BuildInfo, CarriesTheConfiguredValues) {
    const auto cache = cacheEntries();
    const auto build = platform::BuildInfo::current();
    // An entry missing from the cache makes at() throw, which fails the test.
    EXPECT_EQ(build.shortVersion, cache.at("TAVELO_VERSION"));
    EXPECT_EQ(build.buildNumber, cache.at("TAVELO_BUILD_NUMBER"));
    EXPECT_EQ(build.releaseChannel, cache.at("TAVELO_RELEASE_CHANNEL"));
    // The revision is optional; when there is one it must be 7 to 40 lower-case hex digits.
    if (build.sourceRevision) {
        EXPECT_TRUE(std::regex_match(*build.sourceRevision, std::regex("[0-9a-f]{7,40}")));
    }

    HostUpdateController::Options options;
    options.defaults = std::make_shared<platform::SimSettings>();
    options.build = build;
    const auto controller = HostUpdateController::create(options);
    const std::string channel = cache.at("TAVELO_RELEASE_CHANNEL") == "beta" ? "Public Beta" : "Stable";
    EXPECT_EQ(controller->versionLabel(), cache.at("TAVELO_VERSION") + " (" + cache.at("TAVELO_BUILD_NUMBER") +
                                              ") \u00B7 " + channel);
}

}  // namespace
}  // namespace tavelo::host
