// setup_store: the ring of the last four setups and the status block in
// shared memory that publishes them.
#pragma once

#include <coex/coex_layout.h>

#include <array>
#include <cstdint>
#include <span>

struct dsl_shm_if;

namespace plc {
class CDeviceList;
}

namespace setup_store {

// A cleared setup: zero, adapter records fresh, every controlled measurement
// unused, Ctrl_En from ctrl_en.
void clear_setup(SCoexSetup &s, bool ctrl_en);

class CSetupStore {
public:
    // Ring initialisation over the registered status block (which may be NULL
    // in tests of the ring alone): index 0, block indexes 0 and 0, Setups 1,
    // the four setups cleared. ctrl_en is the -E flag.
    void init(dsl_shm_if *block, bool ctrl_en);

    SCoexSetup *get_next();
    SCoexSetup *get_previous();
    SCoexSetup *next_cleared(); // get_next, then cleared
    SCoexSetup &current() { return ring_[index_]; }
    SCoexSetup *by_index(unsigned i) { return i < COEX_SETUPS ? &ring_[i] : nullptr; }
    std::span<SCoexSetup, COEX_SETUPS> all() { return ring_; }
    unsigned index() const { return index_; }
    void clear(SCoexSetup &s) const { clear_setup(s, ctrl_en_); }

    dsl_shm_if *handle() const { return block_; }
    // The block, or NULL; written only under its writer lock.
    SCoexStatusBlock *block() const;

    // Callers hold the writer lock: the adapter list into the current setup,
    // then the current setup into the block.
    void publish_locked(const plc::CDeviceList &devices);
    // The same under the writer lock tagged tag (skipped, and logged, when it
    // cannot be had).
    bool publish(const plc::CDeviceList &devices, const char *tag);
    // The four setups into the block, under the writer lock.
    bool copy_all(const char *tag);
    // Texts of the block (32 bytes, terminated), for callers holding the lock.
    void set_state_text_locked(const char *text);
    void set_error_text_locked(const char *text);

private:
    void step(unsigned new_index, int setups_delta, const char *tag);

    std::array<SCoexSetup, COEX_SETUPS> ring_{};
    unsigned index_ = 0;
    bool ctrl_en_ = false;
    dsl_shm_if *block_ = nullptr;
};

} // namespace setup_store
