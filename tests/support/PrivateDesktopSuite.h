#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "support/PrivateOpenbox.h"
#include "support/PrivateXvfb.h"

namespace tavelo::test {

// A suite whose tests share one private Xvfb managed by openbox, started
// before the suite's first test and stopped after its last.
class PrivateDesktopSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXvfb>();
        openbox = std::make_unique<PrivateOpenbox>(server->display());
    }
    static void TearDownTestSuite() {
        openbox.reset();
        server.reset();
    }

    static inline std::unique_ptr<PrivateXvfb> server;
    static inline std::unique_ptr<PrivateOpenbox> openbox;
};

}  // namespace tavelo::test
