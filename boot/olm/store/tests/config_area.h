// Configuration areas built page by page for tests, from the layout as the
// outside sees it (byte offsets, little-endian words, big-endian record
// lengths), without the loader's own header; and the boot-info record that
// names the running copy. Plain bytes: the loader's tests, its process tests
// and the updater's round trip share it.
#ifndef OLM_STORE_TESTS_CONFIG_AREA_H
#define OLM_STORE_TESTS_CONFIG_AREA_H

#include <bootrec/boot_records.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace config_area {

constexpr uint32_t PAGE = 2048;
constexpr uint32_t PAGES = 8;
constexpr uint32_t SIZE = PAGES * PAGE;

constexpr uint32_t area_start(uint32_t copy_base) { return copy_base + OLM_COPY_SIZE - SIZE; }

// A stored block's pointers are flash addresses as its area lies in the copy
// at OLM_COPY0_BASE, whichever copy holds it.
constexpr uint32_t pointer(uint32_t offset) { return area_start(OLM_COPY0_BASE) + offset; }

struct Row {
    uint32_t start, size;
};

// The rows of the built-in block.
inline const Row default_rows[6] = {
    {0x0, 0x2C00000},     {0xB00000, 0x400000}, {0x0, 0x2C0000},
    {0x2C0000, 0x840000}, {0xF00000, 0x400000}, {0x1300000, 0x6D00000},
};

struct Block {
    uint32_t version = 3;
    uint32_t ram_size = 0x10000000;
    Row rows[6] = {default_rows[0], default_rows[1], default_rows[2],
                   default_rows[3], default_rows[4], default_rows[5]};
    uint32_t flags = 0x1;
    uint32_t word = 0;
    uint32_t list = 0;
    uint32_t pairs = 0;
};

class Area {
public:
    std::vector<uint8_t> bytes = std::vector<uint8_t>(SIZE, 0xFF);

    void put(uint32_t at, const void *data, size_t n) { std::memcpy(bytes.data() + at, data, n); }
    void put32(uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; i++)
            bytes[at + i] = uint8_t(v >> (8 * i));
    }
    // A text with its NUL; the pointer to it.
    uint32_t text(uint32_t at, const std::string &s) {
        put(at, s.c_str(), s.size() + 1);
        return pointer(at);
    }

    // A record {kind, type, be16 length} and its data at the start of page.
    void record(uint32_t page, uint8_t kind, uint8_t type, const std::string &data,
                int length = -1) {
        uint32_t n = length < 0 ? uint32_t(data.size()) : uint32_t(length);
        uint8_t header[4] = {kind, type, uint8_t(n >> 8), uint8_t(n)};
        put(page * PAGE, header, 4);
        put(page * PAGE + 4, data.data(), data.size());
    }

    void block(uint32_t page, const Block &b) {
        const uint32_t at = page * PAGE;
        std::memset(bytes.data() + at, 0, 0x9C);
        put32(at + 0x00, b.version);
        put32(at + 0x04, b.ram_size);
        put32(at + 0x08, 0);
        for (int i = 0; i < 6; i++) {
            put32(at + 0x0C + 8 * i, b.rows[i].start);
            put32(at + 0x10 + 8 * i, b.rows[i].size);
        }
        put32(at + 0x8C, b.flags);
        put32(at + 0x90, b.word);
        put32(at + 0x94, b.list);
        put32(at + 0x98, b.pairs);
    }

    // A name/value list at `at`, closed by 0xFF; its pointer.
    uint32_t list(uint32_t at, const std::vector<std::pair<std::string, std::string>> &entries) {
        uint32_t p = at;
        for (const auto &[name, value] : entries) {
            text(p, name);
            p += uint32_t(name.size()) + 1;
            text(p, value);
            p += uint32_t(value.size()) + 1;
        }
        if (p < bytes.size())
            bytes[p] = 0xFF;
        return pointer(at);
    }

    // A pair table {value, name} at `at` with its texts from `texts` on,
    // closed by a name pointer of 0; its pointer.
    uint32_t pairs(uint32_t at, uint32_t texts,
                   const std::vector<std::pair<std::string, std::string>> &value_name) {
        uint32_t p = at;
        for (const auto &[value, name] : value_name) {
            put32(p, text(texts, value));
            texts += uint32_t(value.size()) + 1;
            put32(p + 4, text(texts, name));
            texts += uint32_t(name.size()) + 1;
            p += 8;
        }
        put32(p, 0);
        put32(p + 4, 0);
        return pointer(at);
    }

    std::vector<uint8_t> page(uint32_t n) const {
        return {bytes.begin() + n * PAGE, bytes.begin() + (n + 1) * PAGE};
    }
    bool erased(uint32_t n) const {
        for (uint8_t b : page(n))
            if (b != 0xFF)
                return false;
        return true;
    }
};

// Programs the area's written pages into a chip at the copy's area.
template <class Chip>
void program(Chip &chip, const Area &area, uint32_t copy_base) {
    std::vector<uint8_t> spare(chip.geometry().spare_size, 0xFF);
    for (uint32_t i = 0; i < PAGES; i++)
        if (!area.erased(i))
            chip.program_page(area_start(copy_base) / PAGE + i, area.bytes.data() + i * PAGE,
                              spare.data());
}

// A boot-info record of the first stage that started copy `selected`.
inline BootInfoRecord boot_info(uint32_t selected, uint32_t verified0 = 1, uint32_t verified1 = 1,
                                const char *magic = SBL_BOOT_INFO_MAGIC) {
    BootInfoRecord r{};
    std::memcpy(r.magic, magic, std::min(std::strlen(magic), sizeof r.magic));
    r.olm_selected = selected;
    r.olm_copy_verified[0] = verified0;
    r.olm_copy_verified[1] = verified1;
    r.sbl_version = SBL_VERSION;
    return r;
}

// The kernel's reboot text for a status word: the pair three times.
inline std::string reboot_text(const std::string &word,
                               const std::string &prefix = REBOOT_STATUS_PREFIX) {
    return prefix + word + prefix + word + prefix + word;
}

} // namespace config_area

#endif
