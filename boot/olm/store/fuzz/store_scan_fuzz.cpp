// The Vrex store over chip contents from outside: pages with their free spare
// bytes, bad-block marks and ECC outcomes on the shared flash model. Opens the
// store, reads every value it lists, writes one value and opens it again.
// Besides "no crash" it checks that every indexed entry lies inside its block,
// that no value reads back longer than its stored segments, and that the
// second open sees what the first left (the values read, the one written).
// A page that reads damaged stays damaged, also for what is written on it
// later, and the store reads nothing back after a write: the last check is
// left out for chips with such pages.
//
// Input: a header of four bytes (ID to write, little-endian 16 bits; length
// of that value in 16-byte units; read chunk in 64-byte units), then page
// records of the store partition in store_chip.h's form.
#include <stddef.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/serial.h"
#include "store/fuzz/store_chip.h"
#include "store/vrex.h"

namespace {

using namespace olm;

using store_chip::check;

// Every entry of the index inside its block, in the partition.
void check_index(const VrexContext &c) {
    const uint32_t block_size = c.mtd.erasesize;
    for (ListHead *b = c.blocks.next; b != &c.blocks; b = b->next) {
        auto *block = reinterpret_cast<VrexBlock *>(b);
        check(block->addr % block_size == 0 && block->addr < c.part_size);
        for (ListHead *e = block->entries.next; e != &block->entries; e = e->next) {
            auto *entry = reinterpret_cast<VrexEntry *>(reinterpret_cast<char *>(e) -
                                                        offsetof(VrexEntry, in_block));
            check(entry->block == block);
            check(entry->offset < block_size && entry->span <= block_size - entry->offset);
            check(entry->size <= entry->span);
        }
    }
}

// The bytes the active chain of `id` stores.
uint64_t stored_length(const VrexContext &c, uint32_t id) {
    for (ListHead *i = c.ids.next; i != &c.ids; i = i->next) {
        auto *obj = reinterpret_cast<VrexId *>(i);
        if (obj->id != id || !obj->active)
            continue;
        uint64_t n = 0;
        VrexChain *chain = obj->active;
        for (ListHead *e = chain->entries.next; e != &chain->entries; e = e->next) {
            auto *entry = reinterpret_cast<VrexEntry *>(reinterpret_cast<char *>(e) -
                                                        offsetof(VrexEntry, in_chain));
            n += entry->len;
        }
        return n;
    }
    return 0;
}

std::vector<uint32_t> listed_ids(const VrexContext &c) {
    std::vector<uint32_t> ids;
    for (ListHead *i = c.ids.next; i != &c.ids; i = i->next) {
        auto *obj = reinterpret_cast<VrexId *>(i);
        if (obj->active)
            ids.push_back(obj->id);
    }
    return ids;
}

// The whole value, read `chunk` bytes at a time; false on a read error.
bool read_value(uint32_t id, uint32_t chunk, std::string *out) {
    VrexReadState st{};
    std::vector<uint8_t> buf(chunk);
    out->clear();
    for (;;) {
        uint32_t n = chunk;
        int r = VREX3_NAND_Read(&vrex_handle, &st, id, buf.data(), &n);
        if (r != 0) {
            VREX3_NAND_ReadEnd(&vrex_handle, &st);
            return false;
        }
        check(n <= chunk);
        if (n == 0)
            break;
        out->append(reinterpret_cast<char *>(buf.data()), n);
        check(out->size() <= 0x100000);
    }
    VREX3_NAND_ReadEnd(&vrex_handle, &st);
    return true;
}

int open_store(sim::NandChip &chip) {
    chip.power_on();
    vrex_attach_device(nand_device_mtd());
    return VREX_Init();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    store_chip::board_ready();
    if (size < 4)
        return 0;
    const uint32_t write_id = 1 + uint32_t(data[0] | data[1] << 8) % 0x4003;
    const uint32_t write_len = uint32_t(data[2]) * 16;
    const uint32_t chunk = 64 * (1 + data[3] % 64);
    store_chip::Layout layout;
    bool damaged = false;
    auto chip = store_chip::build(layout, data + 4, size - 4, &damaged);
    store_chip::attach(chip, layout);

    std::map<uint32_t, std::string> seen;
    if (open_store(*chip) == 0) {
        check_index(vrex_context);
        for (uint32_t id : listed_ids(vrex_context)) {
            std::string value;
            const uint64_t stored = stored_length(vrex_context, id);
            if (read_value(id, chunk, &value)) {
                check(value.size() <= stored);
                seen[id] = value;
            }
        }
        check(vrex_pool_in_use() > 0 || seen.empty());

        std::string written(write_len, '\0');
        for (uint32_t i = 0; i < write_len; i++)
            written[i] = char('a' + (i * 7 + write_id) % 26);
        // No bytes: the ID is removed.
        const int w = VREX_Write(
            write_id, write_len ? reinterpret_cast<const uint8_t *>(written.data()) : nullptr,
            write_len);
        if (w == 0 && write_len > 0)
            seen[write_id] = written;
        if (w == 0 && write_len == 0)
            seen.erase(write_id);
        check_index(vrex_context);

        check(open_store(*chip) == 0);
        check_index(vrex_context);
        std::string gone;
        if (w == 0 && write_len == 0)
            check(damaged || !read_value(write_id, chunk, &gone));
        for (const auto &[id, value] : seen) {
            std::string again;
            const bool read = read_value(id, chunk, &again);
            check(damaged || (read && again == value));
        }
    }
    vrex_attach_device(nullptr);
    sim::nand_attach(nullptr);
    sim::console_take_output();
    return 0;
}
