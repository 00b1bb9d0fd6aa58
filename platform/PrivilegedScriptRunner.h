#pragma once

#include <string>

namespace tavelo::platform {

// What one run of an administrator script gave back.
struct PrivilegedScriptOutcome {
    bool started = false;       // false: the script tool could not be started at all
    int status = -1;            // the tool's exit status when started
    std::string standardError;  // as UTF-8 text, invalid bytes repaired
    std::string problem;        // short English reason when not started

    bool operator==(const PrivilegedScriptOutcome&) const = default;
};

// Runs an AppleScript with the system's script tool, given the source as one
// argument (never through a shell); the script asks the user for an
// administrator password itself. run() blocks until the prompt is answered and
// the script has ended: call it from a background queue only.
class PrivilegedScriptRunner {
public:
    virtual ~PrivilegedScriptRunner() = default;
    virtual PrivilegedScriptOutcome run(const std::string& appleScriptSource) = 0;
};

}  // namespace tavelo::platform
