#pragma once

#include <string_view>

namespace tavelo::platform {

// Where components leave diagnostic lines (category, message). Messages never
// carry secrets: key material, codes and PINs stay out of them.
class DiagnosticSink {
public:
    virtual ~DiagnosticSink() = default;
    virtual void record(std::string_view category, std::string_view message) = 0;
};

}  // namespace tavelo::platform
