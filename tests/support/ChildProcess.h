#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <string>

namespace tavelo::test {

// In a child just forked to run a test's helper process: the child ends with
// the test process, and its standard output and error go to `logPath`.
inline void prepareChild(const std::string& logPath) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (log >= 0) {
        dup2(log, 1);
        dup2(log, 2);
    }
}

}  // namespace tavelo::test
