#pragma once

#include <string>

namespace tavelo::platform {

// The signature of the running host as far as the driver installer needs it.
struct HostSignature {
    enum class Kind {
        team,     // signed by a developer team: `teamIdentifier` holds it
        none,     // unsigned or ad-hoc signed: no team
        failure,  // the code or its signature could not be read or checked
    };
    Kind kind = Kind::none;
    std::string teamIdentifier;  // as read; not checked for its form here
    std::string problem;         // English, for logs, when `failure`

    bool operator==(const HostSignature&) const = default;
};

// Reads the running host's own code signature. Any thread.
class CodeSigning {
public:
    virtual ~CodeSigning() = default;
    virtual HostSignature hostSignature() = 0;
};

}  // namespace tavelo::platform
