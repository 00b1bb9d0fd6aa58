#include <cstdio>

#include "core/wire/WireProtocol.h"

int main() {
    std::printf("tavelo-host (protocol revision %u): the host application arrives with the session controller; "
                "nothing to run yet.\n",
                static_cast<unsigned>(tavelo::ProtocolRevision::current));
    return 0;
}
