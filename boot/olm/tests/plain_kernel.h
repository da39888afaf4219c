// A plain kernel image (magic 0xFEED4950, one load record with its additive
// checksum, the entry record) as a kernel slot holds it, for tests that need
// a kernel the loader starts.
#ifndef OLM_TESTS_PLAIN_KERNEL_H
#define OLM_TESTS_PLAIN_KERNEL_H

#include <cstdint>
#include <vector>

namespace plain_kernel {

inline void put_le32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; i++)
        out.push_back(uint8_t(v >> (8 * i)));
}

inline std::vector<uint8_t> image(uint32_t load, const std::vector<uint8_t> &data, uint32_t entry) {
    std::vector<uint8_t> out;
    put_le32(out, 0xFEED4950u);
    put_le32(out, uint32_t(data.size()));
    put_le32(out, load);
    out.insert(out.end(), data.begin(), data.end());
    uint32_t sum = uint32_t(data.size()) + load;
    for (uint8_t b : data)
        sum += b;
    put_le32(out, 0u - sum);
    put_le32(out, 0);
    put_le32(out, entry);
    return out;
}

} // namespace plain_kernel

#endif
