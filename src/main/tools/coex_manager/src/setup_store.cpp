// setup_store: ring and status block.
#include <coex/setup_store.h>

#include <coex/coex_log.h>
#include <coex/coex_utils.h>
#include <coex/plc_device.h>

#include <lineshm/lineshm.h>
#include <vekcsock/ctimer.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace setup_store {

namespace {

// The header is every field of the status block that lies before the setup array; write copies
// exactly this many bytes of head_, then the dirty setups one by one.
constexpr size_t kHeadSize = offsetof(SCoexStatusBlock, setup);
constexpr unsigned long kRetryS = 1;
// One bit per ring slot, so with four setups this is 0b1111; copy_all sets it so that write copies
// every slot.
constexpr unsigned kAll = (1u << COEX_SETUPS) - 1;

} // namespace

// Zeroes the whole setup first, so only the device statuses and the control slots need values
// other than zero: devices go through plc::init_status and each control measurement is marked
// unused.
void clear_setup(SCoexSetup &s, bool ctrl_en) {
    std::memset(&s, 0, sizeof s);
    for (SCoexDevStatus &d : s.dev)
        plc::init_status(d);
    for (SCoexCtrlMeasurement &c : s.ctrl) {
        c.mask = COEX_MASK_UNUSED;
        c.meas.ind = 0;
    }
    s.ctrl_en = ctrl_en ? 1 : 0;
}

CSetupStore::~CSetupStore() { ctimer_free_internal(nullptr, &retry_timer_); }

SCoexStatusBlock *CSetupStore::block() const {
    return static_cast<SCoexStatusBlock *>(dsl_shared_memory_interface_address(block_));
}

// Must run before any other call that writes: it attaches the block, clears each ring slot
// (marking all dirty), resets the header to one setup at index 0 and pushes everything with a
// first write.
void CSetupStore::init(dsl_shm_if *shm, bool ctrl_en) {
    block_ = shm;
    ctrl_en_ = ctrl_en;
    index_ = 0;
    for (SCoexSetup &s : ring_)
        clear(s);
    head_.crnt_set = 0;
    head_.last_set = 0;
    head_.setups = 1;
    head_dirty_ = true;
    write("init");
}

// Only a slot inside ring_ is marked dirty; clearing a setup held anywhere else leaves the block
// untouched.
void CSetupStore::clear(SCoexSetup &s) {
    clear_setup(s, ctrl_en_);
    if (&s >= ring_.data() && &s < ring_.data() + ring_.size())
        mark(static_cast<unsigned>(&s - ring_.data()));
}

// Keeps the old index as last_set and adds the delta to the setups count; a delta of -1 is cast to
// uint32_t and wraps, so the addition still takes one away.
void CSetupStore::step(unsigned new_index, int setups_delta) {
    head_.last_set = index_;
    head_.crnt_set = index_ = new_index;
    head_.setups += static_cast<uint32_t>(setups_delta);
    head_dirty_ = true;
}

// Moves forward with wrap-around through indices 0 to 3 without clearing the slot it lands on: 3
// gives (3+1)&3 = 0. get_previous goes back by adding 3, so 0 gives 3.
SCoexSetup *CSetupStore::get_next() {
    step((index_ + 1) & 3, 1);
    write("get_next");
    return &current();
}

SCoexSetup *CSetupStore::get_previous() {
    step((index_ + 3) & 3, -1);
    write("get_previous");
    return &current();
}

SCoexSetup *CSetupStore::next_cleared() {
    step((index_ + 1) & 3, 1);
    clear(current());
    write("get_next");
    return &current();
}

void CSetupStore::count(uint32_t SCoexStatusBlock::*counter) {
    ++(head_.*counter);
    head_dirty_ = true;
}

void CSetupStore::set_state_text(const char *text) {
    utils::copy_text(head_.ui_ctrl, sizeof head_.ui_ctrl, text);
    head_dirty_ = true;
}

void CSetupStore::set_error_text(const char *text) {
    utils::copy_text(head_.error, sizeof head_.error, text);
    head_dirty_ = true;
}

// Fills the current slot from the device list and marks only that slot, then writes; false means
// the lock was not taken and the change waits for the retry timer.
bool CSetupStore::publish(const plc::CDeviceList &devices, const char *tag) {
    devices.copy_into_setup(current());
    mark(index_);
    return write(tag);
}

bool CSetupStore::copy_all(const char *tag) {
    dirty_ = kAll;
    return write(tag);
}

// Dirty flags stay set when this fails, so the next successful write, from the retry timer or from
// any later call, carries every change made in the meantime.
bool CSetupStore::write(const char *tag) {
    if (!block_)
        return false;
    // While retries run, one try; an outage is logged once, where it begins.
    utils::CShmLock lock(block_, tag, utils::CShmLock::Writer, coex::EModule::Utils,
                         retrying_ ? 0 : utils::kLockRetryMs, false);
    if (!lock.held()) {
        if (!retrying_)
            COEX_ERR(Utils, "[%s]: shm writer lock failed, write deferred, Error-Code: %i\n", tag,
                     lock.error());
        // The periodic retry timer is set up once per outage; if setting it up fails, retrying_
        // stays false and the next failed write tries again.
        if (!retrying_ &&
            ctimer_setup_internal(nullptr, &retry_timer_, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC,
                                  kRetryS, 1, retry_cb, this, 0, 0) == 0)
            retrying_ = true;
        return false;
    }
    SCoexStatusBlock *b = block();
    std::memcpy(static_cast<void *>(b), &head_, kHeadSize);
    for (unsigned i = 0; i < COEX_SETUPS; ++i)
        if (dirty_ & (1u << i))
            std::memcpy(&b->setup[i], &ring_[i], sizeof(SCoexSetup));
    head_dirty_ = false;
    dirty_ = 0;
    if (retrying_) {
        ctimer_unsetup_internal(nullptr, &retry_timer_);
        retrying_ = false;
    }
    lock.release();
    // Runs after the lock is released. Taking the callback out first means a callback registered
    // while it runs is kept for the next write.
    if (auto then = std::exchange(after_, nullptr))
        then();
    return true;
}

// Runs then at once when there is no block or nothing is pending; otherwise it waits for the next
// successful write. Only one callback is held, so a second call before that write replaces the
// first.
void CSetupStore::after_write(std::function<void()> then) {
    if (block_ && pending())
        after_ = std::move(then);
    else
        then();
}

void CSetupStore::retry_cb(void *, void *self) { static_cast<CSetupStore *>(self)->write("write"); }

} // namespace setup_store
