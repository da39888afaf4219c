// The boot flash image this program carries, linked in from the build's
// generated image.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" const uint8_t BootFlashImage[];
inline constexpr size_t BootFlashImageSize = 0x2C0000;
