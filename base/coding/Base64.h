#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// Standard Base64 (RFC 4648 alphabet with "=" fill, no line breaks), as stored in
// identity files and sent in relay hellos.
std::string base64Encode(ByteView bytes);
// Strict decoding: a length that is a multiple of four, fill only at the end, no
// white space and no character outside the alphabet; nothing otherwise.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace tavelo
