/*
 * Holds one signature behind a mutex, so a test can replace it on one thread while another reads a
 * complete copy.
 */
#pragma once

#include <mutex>
#include <string>

#include "platform/CodeSigning.h"

namespace tavelo::platform {

// The simulated host's signature: unsigned until a test sets another.
class SimCodeSigning final : public CodeSigning {
public:
    void setSignature(HostSignature signature) {
        std::lock_guard guard(lock_);
        signature_ = std::move(signature);
    }
    // Must not take lock_ here, as setSignature does. The whole value is replaced, so a later
    // setFailure clears the team identifier.
    void setTeam(std::string teamIdentifier) { setSignature({HostSignature::Kind::team, std::move(teamIdentifier), {}}); }
    void setFailure(std::string problem) { setSignature({HostSignature::Kind::failure, {}, std::move(problem)}); }

    HostSignature hostSignature() override {
        std::lock_guard guard(lock_);
        return signature_;
    }

private:
    std::mutex lock_;
    HostSignature signature_;
};

}  // namespace tavelo::platform
