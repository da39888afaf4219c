// Types shared by the components of coex_manager.
#pragma once

#include <array>
#include <cstdint>

// Result codes of adapter operations.
enum ECoexErrCode : int {
    COEX_ERR_OK = 0,
    COEX_ERR_ERROR = 1,
    COEX_ERR_UNKNOWN = 3, // no confirmation yet, or a failed command
    COEX_ERR_TRY_AGAIN = 4,
    COEX_ERR_PREV_RESTORED = 5, // previous back-off restored
    COEX_ERR_PREV_ONGOING = 6, // previous request ongoing
};

namespace coex {
using Mac = std::array<uint8_t, 6>;
} // namespace coex
