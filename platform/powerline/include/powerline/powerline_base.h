// Helpers of the powerline base library shared by the daemon's clients.
#pragma once

#include <cstdint>

namespace plc {

// Product types of the system's maker.
bool IsProductTypeVek(uint8_t product_type);
// The daemon's text for a command result ("Success" for 0).
const char *CommandResultToString(int result);

} // namespace plc
