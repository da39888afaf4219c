// The readers of the boot-info record and of the kernel's reboot text, on the
// simulated board's RAM.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "board/board.h"
#include "core/boot_info.h"
#include "sim_fixture.h"
#include "store/tests/config_area.h"

namespace {

using namespace olm;

class BootRecords : public SimLoader {
protected:
    // Both regions are zeroed before each test, so no magic or reboot text is left over from an
    // earlier test.
    void SetUp() override {
        SimLoader::SetUp();
        std::memset(phys_to_virt(BOOT_INFO_RECORD_PHYS), 0, sizeof(BootInfoRecord));
        std::memset(phys_to_virt(REBOOT_STATUS_RECORD_PHYS), 0, REBOOT_STATUS_REGION_SIZE);
    }

    static void put_boot_info(const BootInfoRecord &r) {
        std::memcpy(phys_to_virt(BOOT_INFO_RECORD_PHYS), &r, sizeof r);
    }

    // size < region size keeps the text and its terminator (size + 1 bytes) inside the region.
    static void put_reboot_text(const std::string &text) {
        ASSERT_LT(text.size(), REBOOT_STATUS_REGION_SIZE);
        std::memcpy(phys_to_virt(REBOOT_STATUS_RECORD_PHYS), text.c_str(), text.size() + 1);
    }
};

// Flips the case of characters 0, 2, 4, and so on; for example, "Abc" becomes "abC".
std::string mixed_case(std::string s) {
    for (size_t i = 0; i < s.size(); i += 2)
        s[i] = char(std::isupper(static_cast<unsigned char>(s[i]))
                        ? std::tolower(static_cast<unsigned char>(s[i]))
                        : std::toupper(static_cast<unsigned char>(s[i])));
    return s;
}

struct InfoCase {
    const char *name;
    std::string magic;
    uint32_t selected;
    uint32_t verified0, verified1;
    bool matches;
};

// The magic matches in any case. One changed character (index 40) or a cut to 66 characters counts
// as no record, and so does the zeroed region. An out-of-range selected index still matches and
// gives copy 0's base, since only 1 picks copy 1. Each reader prints its own error line.
TEST_F(BootRecords, BootInfoReadersGiveTheRecordOrTheirDefaultsWithTheirOwnNames) {
    const std::string magic = SBL_BOOT_INFO_MAGIC;
    std::string foreign = magic;
    foreign[40] = '#';
    const InfoCase cases[] = {
        {"copy 1 started", magic, 1, 1, 1, true},
        {"copy 0 started", magic, 0, 1, 0, true},
        {"magic in lower case", mixed_case(magic), 1, 0, 1, true},
        {"magic in mixed case", mixed_case(magic), 0, 1, 1, true},
        {"foreign magic", foreign, 1, 1, 1, false},
        {"magic cut short", magic.substr(0, 66), 1, 1, 1, false},
        {"no record (power-on)", std::string(), 1, 1, 1, false},
        {"selected index out of range", magic, 7, 1, 1, true},
    };
    for (const InfoCase &c : cases) {
        SCOPED_TRACE(c.name);
        put_boot_info(
            config_area::boot_info(c.selected, c.verified0, c.verified1, c.magic.c_str()));
        sim::console_take_output();
        uint32_t base = get_olm_base_address();
        uint32_t v0 = get_olm0_verified();
        uint32_t v1 = get_olm1_verified();
        std::string said = sim::console_take_output();
        if (c.matches) {
            EXPECT_EQ(base, c.selected == 1 ? OLM_COPY1_BASE : OLM_COPY0_BASE);
            EXPECT_EQ(v0, c.verified0);
            EXPECT_EQ(v1, c.verified1);
            EXPECT_EQ(said, "");
        } else {
            EXPECT_EQ(base, OLM_COPY0_BASE);
            EXPECT_EQ(v0, 0u);
            EXPECT_EQ(v1, 0u);
            EXPECT_EQ(said, "{get_olm_base_address} Error: SBL Magic not found\r\n"
                            "{get_olm0_verified} Error: SBL Magic not found\r\n"
                            "{get_olm1_verified} Error: SBL Magic not found\r\n");
        }
    }
}

// Only the whole prefix-and-word text maps to a status, 1 to 5, and the case of both parts may
// differ. A lone pair, an extra trailing blank, an unknown word, another prefix or an empty text
// all give 0.
TEST_F(BootRecords, RebootStatusIsTheIndexOfTheWholeTripleTextInAnyCase) {
    using config_area::reboot_text;
    const struct {
        std::string text;
        uint32_t status;
    } cases[] = {
        {reboot_text("Power-On-Reboot"), 1},
        {mixed_case(reboot_text("Software-Reboot")), 2},
        {mixed_case(reboot_text("NMI-Watchdog")), 3},
        {reboot_text("FIRMWARE-UPDATE", "(VEK) KERNEL: REBOOT STATUS IS: "), 4},
        {mixed_case(reboot_text("Software-Watchdog")), 5},
        {REBOOT_STATUS_PREFIX "Software-Reboot", 0}, // a single pair
        {reboot_text("Software-Reboot") + " ", 0}, // more than the whole text
        {reboot_text("Cold-Reboot"), 0},
        {reboot_text("Software-Reboot", "(abc) kernel: Reboot Status is: "), 0},
        {"", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        put_reboot_text(c.text);
        EXPECT_EQ(get_reboot_status(), c.status);
    }
}

} // namespace
