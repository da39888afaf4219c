// setup_store: the ring of the last four setups and the status block in
// shared memory that publishes them.
#pragma once

#include <coex/coex_layout.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>

struct dsl_shm_if;

namespace plc {
class CDeviceList;
}

namespace setup_store {

// A cleared setup: zero, adapter records fresh, every controlled measurement
// unused, Ctrl_En from ctrl_en.
void clear_setup(SCoexSetup &s, bool ctrl_en);

// The counters, texts and setup indexes of the block are the daemon's own:
// kept here and written whole with every write, so a write that cannot have
// the lock loses nothing. What a skipped write would have brought is written
// by the next one, or by a retry every second from the loop.
class CSetupStore {
public:
    CSetupStore() = default;
    ~CSetupStore();
    CSetupStore(const CSetupStore &) = delete;
    CSetupStore &operator=(const CSetupStore &) = delete;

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
    // Clears a setup of the ring; the block gets it with the next write.
    void clear(SCoexSetup &s);

    dsl_shm_if *handle() const { return block_; }
    // The block, or NULL; written only under its writer lock.
    SCoexStatusBlock *block() const;
    // The head of the block as the daemon holds it (the fields before the
    // setups; the rest of the record is unused).
    const SCoexStatusBlock &head() const { return head_; }

    // Head fields, for the next write.
    void count(uint32_t SCoexStatusBlock::*counter);
    void set_state_text(const char *text); // 32 bytes, terminated
    void set_error_text(const char *text);

    // The adapter list into the current setup, then the write (tag: the lock's).
    bool publish(const plc::CDeviceList &devices, const char *tag);
    // The four setups into the block.
    bool copy_all(const char *tag);
    // Under the writer lock tagged tag: the head and every setup changed since
    // the last write. False when the lock could not be had (then retried).
    bool write(const char *tag);
    // Something is not in the block yet.
    bool pending() const { return head_dirty_ || dirty_ != 0; }
    // Runs then once the block holds everything written so far: at once, or
    // after the write that brings it (a later call replaces an earlier one).
    void after_write(std::function<void()> then);

private:
    void step(unsigned new_index, int setups_delta);
    void mark(unsigned index) { dirty_ |= 1u << index; }
    static void retry_cb(void *record, void *self);

    std::array<SCoexSetup, COEX_SETUPS> ring_{};
    unsigned index_ = 0;
    bool ctrl_en_ = false;
    dsl_shm_if *block_ = nullptr;
    SCoexStatusBlock head_{};
    bool head_dirty_ = false;
    unsigned dirty_ = 0; // setups by ring index
    int retry_timer_ = 0; // the timer's record
    bool retrying_ = false;
    std::function<void()> after_;
};

} // namespace setup_store
