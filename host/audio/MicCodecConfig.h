#pragma once

#include <optional>

#include "base/coding/ByteCoding.h"

namespace tavelo {

// Converts between an MPEG-4 elementary-stream descriptor (esds body, starting
// directly with the ES descriptor) and the AudioSpecificConfig it wraps, so the
// deck may send either form.
namespace MicCodecConfig {

// The non-empty decoder-specific info of the esds, or nothing when the bytes do
// not start with an ES descriptor or a descriptor runs past the data.
std::optional<Bytes> audioSpecificConfig(ByteView esds);

// An esds around `asc`, every descriptor size written as four bytes:
// ES descriptor (ES_ID 0, no flags) → decoder configuration (MPEG-4 audio,
// stream type 0x14, buffer 6,144, bit rates 0) → the ASC; then an SL descriptor.
Bytes esds(ByteView asc);

}  // namespace MicCodecConfig

}  // namespace tavelo
