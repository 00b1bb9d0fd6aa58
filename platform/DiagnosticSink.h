#pragma once

#include <string_view>

namespace tavelo::platform {

// Where components leave diagnostic lines (category, message). Messages never
// carry secrets: key material, codes and PINs stay out of them.
class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    virtual void record(std::string_view category, std::string_view message) = 0;
    // A line that a peer can cause once per request, as often as it likes (a
    // request dropped or refused, a command it may repeat). A sink that keeps
    // its lines counts a run of such lines of one kind instead of keeping each;
    // any other sink takes it as an ordinary line.
    virtual void recordRepeatable(std::string_view category, std::string_view message) { record(category, message); }
};

}  // namespace tavelo::platform
