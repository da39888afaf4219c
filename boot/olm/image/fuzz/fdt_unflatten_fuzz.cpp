// The device tree reader on a blob from outside (a kernel image's built-in
// blob): the input is the blob, as many bytes as it has. The reader either
// refuses it or gives a tree that writes out as a version-17 blob, which
// reads back and writes out again byte for byte the same.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "board/sim/sim.h"
#include "drivers/serial.h"
#include "image/fdt.h"
#include "image/fdt_format.h"

#include "fuzz_check.h"

namespace {

std::vector<uint8_t> emitted(const olm::fdt_node *root) {
    olm::FdtRange structure, strings;
    if (olm::fdt_emit(root, &structure, &strings) != 0) {
        CHECK(structure.size == 0 && strings.size == 0);
        return {};
    }
    std::vector<uint8_t> blob(structure.data, structure.data + structure.size);
    blob.insert(blob.end(), strings.data, strings.data + strings.size);
    return blob;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace olm;
    static bool ready = [] {
        sim::console_start_in_memory();
        return true;
    }();
    (void)ready;
    if (size > UINT32_MAX)
        return 0;
    // Exactly the input's bytes, so that any read past them is seen.
    auto input = std::make_unique<uint8_t[]>(size);
    if (size)
        memcpy(input.get(), data, size);
    fdt_node *chosen = nullptr, *memory = nullptr, *reserved = nullptr;
    fdt_node *root = fdt_unflatten(input.get(), uint32_t(size), &chosen, &memory, &reserved);
    if (root) {
        CHECK(fdt_anchors.root == root && fdt_node_parent(root) == nullptr);
        CHECK(!chosen || chosen == fdt_find_node("chosen"));
        const std::vector<uint8_t> first = emitted(root);
        if (!first.empty()) {
            const uint8_t *h = first.data();
            CHECK(fdt_be32(h) == FDT_MAGIC && fdt_be32(h + 4) == first.size());
            CHECK(fdt_be32(h + 36) == fdt_be32(h + 12) - FDT_EMIT_OFF_DT_STRUCT);
            CHECK(fdt_be32(h + 4) == fdt_be32(h + 12) + fdt_be32(h + 32));
            auto copy = std::make_unique<uint8_t[]>(first.size());
            memcpy(copy.get(), first.data(), first.size());
            fdt_node *again =
                fdt_unflatten(copy.get(), uint32_t(first.size()), nullptr, nullptr, nullptr);
            CHECK(again != nullptr);
            CHECK(emitted(again) == first);
        }
    }
    sim::console_take_output();
    return 0;
}
