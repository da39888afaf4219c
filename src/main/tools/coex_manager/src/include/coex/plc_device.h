// plcdevice: one record per powerline adapter the daemon reports, in the
// order first seen, and the adapter operations of the state machine.
#pragma once

#include <coex/coex_layout.h>
#include <coex/coex_types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace dsl {
struct SInterferenceBand;
}

namespace plc {

class CService;

using BandTable = std::array<SCoexBand, COEX_BANDS>;
using BackOffDone = std::function<void(ECoexErrCode)>;
using TrafficDone = std::function<void(bool failure)>;

// Values a record starts with (also those of a cleared setup's adapter records).
void init_status(SCoexDevStatus &s);

class CDevice {
public:
    CDevice(const coex::Mac &mac, uint32_t index);

    SCoexDevStatus status{}; // copied whole into the setups
    uint32_t index;
    coex::Mac mac;
    std::vector<coex::Mac> peers;
    ECoexErrCode last_result = COEX_ERR_UNKNOWN;
    int32_t prev_state = COEX_DEV_UNKNOWN;
    // A config sync ran while the adapter was known: one that appears later
    // brings a sync of its own.
    bool sync_seen = false;

    // Setters of the adapter-data confirmation.
    void set_local(uint8_t flag);
    void set_product(uint8_t product_type, uint8_t streams);
    void set_firmware(std::string_view text);
    void clear_peers();
    void add_peer(const coex::Mac &peer);
    void set_active(bool active);
    void set_psd(uint8_t coupling, uint8_t present, uint8_t selected, uint8_t adjustable,
                 uint8_t min, uint8_t max);
    void set_uptime(uint32_t seconds);
    void set_backoff_capable(uint8_t capable);

    // Operations; 0 when sent (or nothing to do), 1 when refused.
    int set_prescaler_backoff(CService &svc, std::span<const SCoexBand> bands, BackOffDone done);
    int set_min_psd_index(CService &svc, uint8_t index);
    int set_coupling(CService &svc, int coupling);
    int reset(CService &svc, uint8_t flag);
    // The last result, which goes back to "unknown".
    ECoexErrCode take_last_result();
    // Bands of a profile into a cleared table (attenuations the adapter's own
    // plus 5 dB); interference holds the computed bands for profile 4. The
    // number of bands set.
    unsigned band_profile(unsigned profile, BandTable &out,
                          std::span<const dsl::SInterferenceBand> interference) const;
    // Recomputes and returns the lost mark.
    bool check_lost();
    bool unknown() const { return status.stat == COEX_DEV_UNKNOWN; }
    bool is_local() const { return status.loc != 0; }

private:
    void drop_flags_of_others();
    void on_backoff_confirmed(ECoexErrCode r, const BandTable &sent, unsigned count);
};

// Test traffic from one adapter to another; done(failure) follows once.
void generate_traffic(CService &svc, CDevice *from, CDevice *to, uint16_t value1, uint16_t value2,
                      TrafficDone done);

class CDeviceList {
public:
    CDevice *find_or_add(const coex::Mac &mac);
    CDevice *find(const coex::Mac &mac) const;
    CDevice *find_by_index(uint32_t index) const;
    CDevice *first_local() const;
    size_t count() const { return devices_.size(); }
    CDevice *at(size_t pos) const { return pos < devices_.size() ? devices_[pos].get() : nullptr; }
    // The setup's 16 adapter records: fresh, then the first 16 adapters' status.
    void copy_into_setup(SCoexSetup &setup) const;

private:
    std::vector<std::unique_ptr<CDevice>> devices_;
    uint32_t next_index_ = 0;
};

} // namespace plc
