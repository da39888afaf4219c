/*
 * Supplies the tests with loaded images and 20-byte slot images, and owns one heap record standing
 * in for the published record's address. The constructor points sbl_boot_info_published at it, and
 * the destructor clears that pointer, the signal hook and the log. power_on refills the record
 * with zeros or seeded bytes before firststage::start_boot, while warm_restart starts over the
 * record as it stands.
 */
#include "first_stage_harness.h"

#include <cstring>
#include <random>

namespace harness {

namespace {
// Must exceed the larger tag offset plus 12, since image_with_tag writes there without a bounds
// check.
constexpr size_t image_size = 0x100;

// Little endian, as the selection reads it: 15788 is stored as AC 3D 00 00.
void store_le32(unsigned char *p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}
} // namespace

std::vector<unsigned char> image_with_tag(BootCopyKind kind, uint32_t version, uint32_t tag_word,
                                          uint32_t marker) {
    std::vector<unsigned char> image(image_size, 0x3C);
    unsigned char *tag =
        image.data() + (kind == BOOT_COPY_TZ ? VERSION_TAG_OFFSET_TZ : VERSION_TAG_OFFSET_OLM);
    store_le32(tag, marker);
    store_le32(tag + 4, version);
    store_le32(tag + 8, tag_word);
    return image;
}

std::vector<unsigned char> image_without_tag() {
    return std::vector<unsigned char>(image_size, 0x3C);
}

std::string slot_bytes(const char *name) {
    std::string s(name);
    s.resize(SBL_PARTITION_NAME_LEN, '\0');
    return s;
}

std::string slot_bytes(const char (&slot)[SBL_PARTITION_NAME_LEN]) {
    return std::string(slot, sizeof slot);
}

FirstStage::FirstStage() : ram_(new BootInfoRecord) {
    std::memset(ram_.get(), 0, sizeof(BootInfoRecord));
    sbl_boot_info_published = ram_.get();
}

FirstStage::~FirstStage() {
    sbl_boot_info_published = nullptr;
    signal_hook = nullptr;
    log_texts.clear();
}

void FirstStage::power_on(PowerOn fill, uint32_t seed) {
    auto *bytes = reinterpret_cast<unsigned char *>(ram_.get());
    if (fill == PowerOn::Zeros) {
        std::memset(bytes, 0, sizeof(BootInfoRecord));
    } else {
        std::mt19937 gen(seed);
        for (size_t i = 0; i < sizeof(BootInfoRecord); ++i)
            bytes[i] = static_cast<unsigned char>(gen());
    }
    firststage::start_boot(ram_.get());
}

void FirstStage::warm_restart() { firststage::start_boot(ram_.get()); }

} // namespace harness
