// The first stage (sim/firststage) for the tests, with the RAM at the
// published record's address, which keeps its contents over a warm restart
// and holds zeros or garbage after power-on.
#ifndef BOOTCOPY_SELECT_TESTS_FIRST_STAGE_HARNESS_H
#define BOOTCOPY_SELECT_TESTS_FIRST_STAGE_HARNESS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bootcopy_select/bootcopy_select.h"
#include "firststage/first_stage.h"

namespace harness {

// Texts handed to sbl_log, one entry per call.
inline std::vector<std::string> &log_texts = firststage::log_texts;
// Called by sbl_board_signal; does nothing unless a test sets it.
inline void (*&signal_hook)(uint32_t code) = firststage::signal_hook;

inline constexpr unsigned char slot_fill = firststage::slot_fill;

enum class PowerOn { Zeros, Garbage };

// A loaded image of a boot chain copy; tagged images carry a VersionTag at the
// kind's offset.
std::vector<unsigned char> image_with_tag(BootCopyKind kind, uint32_t version, uint32_t tag_word,
                                          uint32_t marker = VERSION_TAG_MARKER);
std::vector<unsigned char> image_without_tag();

// The 20 bytes a name slot should hold for a partition name.
std::string slot_bytes(const char *name);
std::string slot_bytes(const char (&slot)[SBL_PARTITION_NAME_LEN]);

class FirstStage {
public:
    FirstStage();
    ~FirstStage();
    FirstStage(const FirstStage &) = delete;
    FirstStage &operator=(const FirstStage &) = delete;

    // Start of a boot. Power-on fills the record's RAM; a warm restart keeps
    // it. Either way the first stage's own memory starts afresh.
    void power_on(PowerOn fill, uint32_t seed = 1);
    void warm_restart();

    // The RAM that stands for the published record's address: exactly one
    // record, so reads past it are caught.
    BootInfoRecord &published() { return *ram_; }

private:
    std::unique_ptr<BootInfoRecord> ram_;
};

} // namespace harness

#endif
