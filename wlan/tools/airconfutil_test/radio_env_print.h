// The entries of a radio environment buffer as text, one line per entry and
// parameter; nothing outside the size bytes given is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace airconfutil {

void print_radio_env(std::FILE *out, const uint8_t *buffer, std::size_t size);

} // namespace airconfutil
