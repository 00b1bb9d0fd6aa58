#pragma once

namespace tavelo {

// Build switches of the core library; nothing reads them yet.
namespace TaveloFeatures {

inline constexpr bool personalAssistant = false;
inline constexpr bool iPadVirtualDisplay = false;

}  // namespace TaveloFeatures

}  // namespace tavelo
