// The chips the controller model can present: ID bytes and, for an ONFI
// chip, its parameter page.
#include <string.h>

#include "board/sim/nand_controller.h"

#include <iterator>

namespace olm::sim {
namespace {

// Size of one parameter page copy; the profile's `param` receives two identical copies back to
// back, at 0 and at 256.
constexpr uint32_t PARAM_PAGE = 256;

// Stores the low 16 bits of `v` little-endian, low byte first; `put32` writes two such halves, low
// half first.
void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

// CRC-16 of a parameter page: polynomial 0x8005, initial value 0x4F4E.
uint32_t param_crc(const uint8_t *p, size_t n) {
    // Bytes enter the high half of the register, most significant bit first: each of 8 shifts XORs
    // in the polynomial when bit 15 was set, and the mask keeps the result 16 bits.
    uint32_t crc = 0x4F4E;
    for (size_t i = 0; i < n; i++) {
        crc ^= uint32_t(p[i]) << 8;
        for (int bit = 0; bit < 8; bit++)
            crc = (crc & 0x8000) ? ((crc << 1) ^ 0x8005) : (crc << 1);
        crc &= 0xFFFF;
    }
    return crc;
}

// A profile carrying only ID bytes: `onfi` and `widebus` stay false from value-initialization, and
// the parameter area is all zeros.
NandChipProfile with_id(const uint8_t (&id)[5]) {
    NandChipProfile p{};
    memcpy(p.id, id, sizeof p.id);
    memset(p.param, 0, sizeof p.param);
    return p;
}

} // namespace

NandChipProfile nand_profile_toshiba() { return with_id({0x98, 0xF1, 0x80, 0x15, 0x72}); }

NandChipProfile nand_profile_unknown() { return with_id({0xEC, 0xF1, 0x00, 0x95, 0x40}); }

NandChipProfile nand_profile_onfi(uint32_t blocks, bool widebus) {
    const uint8_t id[5] = {0xC2, 0xF1, 0x80, 0x95, 0x02};
    return nand_profile_onfi_values(id, {2048, 64, 64, blocks, 0xC2, 4, widebus});
}

// Each field sits at a fixed offset in a zeroed 256-byte page, multi-byte values little-endian, so
// bytes not set here read as zero.
NandChipProfile nand_profile_onfi_values(const uint8_t id[5], const OnfiValues &v) {
    NandChipProfile p{};
    memcpy(p.id, id, sizeof p.id);
    p.onfi = true;
    p.widebus = v.widebus;
    uint8_t page[PARAM_PAGE] = {};
    memcpy(page, "ONFI", 4);
    put16(page + 4, 0x02); // revision 1.0
    put16(page + 6, v.widebus ? 1 : 0);
    memcpy(page + 32, "MACRONIX    ", 12);
    memcpy(page + 44, "OLM SIM NAND        ", 20);
    page[64] = v.vendor;
    put32(page + 80, v.page_size);
    put16(page + 84, v.spare_size);
    put32(page + 92, v.pages_per_block);
    put32(page + 96, v.blocks);
    page[100] = 1; // one LUN
    page[101] = 0x23; // three row and two column address cycles
    page[102] = 1; // bits per cell
    page[112] = v.ecc_bits;
    // The CRC covers bytes 0 to 253 and lands little-endian in bytes 254 and 255, so it must be
    // computed after every other field is written.
    put16(page + 254, param_crc(page, 254));
    memcpy(p.param, page, PARAM_PAGE);
    memcpy(p.param + PARAM_PAGE, page, PARAM_PAGE);
    return p;
}

namespace {

// The chips by name, as olm_sim and olm_harness take them; the first is the
// default.
struct NamedProfile {
    std::string_view name;
    NandChipProfile (*make)(uint32_t blocks);
};

// Order matters: `nand_profile_default` takes entry 0, and `nand_profile_names` lists the entries
// in this order.
constexpr NamedProfile named_profiles[] = {
    {"toshiba", [](uint32_t) { return nand_profile_toshiba(); }},
    {"onfi", [](uint32_t blocks) { return nand_profile_onfi(blocks); }},
    {"unknown", [](uint32_t) { return nand_profile_unknown(); }},
};

const NamedProfile *named_profile(std::string_view name) {
    for (const NamedProfile &p : named_profiles)
        if (p.name == name)
            return &p;
    return nullptr;
}

} // namespace

// On an unknown name `*out` is left untouched and the result is false.
bool nand_profile_named(std::string_view name, uint32_t blocks, NandChipProfile *out) {
    const NamedProfile *p = named_profile(name);
    if (p)
        *out = p->make(blocks);
    return p != nullptr;
}

bool nand_profile_known(std::string_view name) { return named_profile(name) != nullptr; }

std::string_view nand_profile_default() { return named_profiles[0].name; }

// For the three entries this yields "toshiba (default), onfi or unknown".
std::string nand_profile_names() {
    std::string text;
    const size_t n = std::size(named_profiles);
    for (size_t i = 0; i < n; i++) {
        if (i)
            text += i + 1 == n ? " or " : ", ";
        text += named_profiles[i].name;
        if (i == 0)
            text += " (default)";
    }
    return text;
}

} // namespace olm::sim
