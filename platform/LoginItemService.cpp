/*
 * Gives a login item status as the spelling of its enumerator; a value outside the four cases
 * leaves the switch and reads "notFound".
 */
#include "platform/LoginItemService.h"

namespace tavelo::platform {

const char* statusName(LoginItemService::Status status) {
    switch (status) {
        case LoginItemService::Status::notRegistered: return "notRegistered";
        case LoginItemService::Status::enabled: return "enabled";
        case LoginItemService::Status::requiresApproval: return "requiresApproval";
        case LoginItemService::Status::notFound: return "notFound";
    }
    return "notFound";
}

}  // namespace tavelo::platform
