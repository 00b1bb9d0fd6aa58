/*
 * Holds no runtime code; the build fails if the checked key codes shift.
 */
#include "core/wire/KeyID.h"

namespace tavelo {

static_assert(allKeyIDs.front() == KeyID::a && allKeyIDs.back() == KeyID::inputSourceToggle);
// Each is the last key of its group, so an insertion before it shows: escape is 80 + 5.
static_assert(rawValue(KeyID::escape) == 85 && rawValue(KeyID::capsLock) == 105 && rawValue(KeyID::f12) == 139 &&
              rawValue(KeyID::voiceInput) == 157 && rawValue(KeyID::pageDown) == 119 && rawValue(KeyID::slash) == 74);

}  // namespace tavelo
