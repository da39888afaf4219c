// The parameter-list walker on arbitrary item bytes. The first four input bytes
// are the list's claimed data length, cut to the bytes that follow.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine.h"
#include "le_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4)
        return 0;
    const uint32_t claimed = airconf::load_le32(data);
    data += 4;
    size -= 4;
    std::vector<uint8_t> mem(sizeof(radioctl_param_list) + size);
    auto *list = reinterpret_cast<radioctl_param_list *>(mem.data());
    list->length = static_cast<uint32_t>(std::min<std::size_t>(claimed, size));
    if (size)
        std::memcpy(mem.data() + sizeof *list, data, size);
    uint32_t mode = 0;
    uint8_t band = 0;
    uint8_t ex[12] = {};
    uint8_t mimo[2] = {};
    uint8_t info[12] = {};
    airconf::ParamRow rows[] = {{8, &mode, sizeof mode, false},  {41, &band, sizeof band, false},
                                {11, ex, sizeof ex, false},      {86, mimo, sizeof mimo, false},
                                {129, info, sizeof info, false}, {8, ex, sizeof ex, false}};
    airconf::walk_param_list(list, rows);
    return 0;
}
