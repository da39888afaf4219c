// setup_store: ring and status block.
#include <coex/setup_store.h>

#include <coex/coex_utils.h>
#include <coex/plc_device.h>

#include <lineshm/lineshm.h>

#include <cstring>

namespace setup_store {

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

SCoexStatusBlock *CSetupStore::block() const {
    return static_cast<SCoexStatusBlock *>(dsl_shared_memory_interface_address(block_));
}

void CSetupStore::init(dsl_shm_if *shm, bool ctrl_en) {
    block_ = shm;
    ctrl_en_ = ctrl_en;
    index_ = 0;
    for (SCoexSetup &s : ring_)
        clear(s);
    if (!block_)
        return;
    utils::CShmLock lock(block_, "init", utils::CShmLock::Writer, coex::EModule::Utils);
    if (lock.held()) {
        SCoexStatusBlock *b = block();
        b->crnt_set = 0;
        b->last_set = 0;
        b->setups = 1;
    }
}

void CSetupStore::step(unsigned new_index, int setups_delta, const char *tag) {
    unsigned old = index_;
    index_ = new_index;
    if (!block_)
        return;
    utils::CShmLock lock(block_, tag, utils::CShmLock::Writer, coex::EModule::Utils);
    if (!lock.held())
        return;
    SCoexStatusBlock *b = block();
    b->crnt_set = index_;
    b->last_set = old;
    b->setups += static_cast<uint32_t>(setups_delta);
}

SCoexSetup *CSetupStore::get_next() {
    step((index_ + 1) & 3, 1, "get_next");
    return &current();
}

SCoexSetup *CSetupStore::get_previous() {
    step((index_ + 3) & 3, -1, "get_previous");
    return &current();
}

SCoexSetup *CSetupStore::next_cleared() {
    SCoexSetup *s = get_next();
    clear(*s);
    return s;
}

void CSetupStore::publish_locked(const plc::CDeviceList &devices) {
    devices.copy_into_setup(current());
    if (SCoexStatusBlock *b = block())
        std::memcpy(&b->setup[index_], &current(), sizeof(SCoexSetup));
}

bool CSetupStore::publish(const plc::CDeviceList &devices, const char *tag) {
    utils::CShmLock lock(block_, tag, utils::CShmLock::Writer, coex::EModule::Utils);
    if (!lock.held())
        return false;
    publish_locked(devices);
    return true;
}

bool CSetupStore::copy_all(const char *tag) {
    utils::CShmLock lock(block_, tag, utils::CShmLock::Writer, coex::EModule::Utils);
    if (!lock.held())
        return false;
    std::memcpy(block()->setup, ring_.data(), sizeof(SCoexSetup) * COEX_SETUPS);
    return true;
}

void CSetupStore::set_state_text_locked(const char *text) {
    if (SCoexStatusBlock *b = block())
        utils::copy_text(b->ui_ctrl, sizeof b->ui_ctrl, text);
}

void CSetupStore::set_error_text_locked(const char *text) {
    if (SCoexStatusBlock *b = block())
        utils::copy_text(b->error, sizeof b->error, text);
}

} // namespace setup_store
