// The TrustZone image this program carries, linked in from the build's
// generated image.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" const uint8_t TrustZoneImage[];
inline constexpr size_t TrustZoneImageSize = 0x49000;
