// plcdevice: adapter records and operations.
#include <coex/plc_device.h>

#include <coex/coex_log.h>
#include <coex/coex_utils.h>
#include <coex/measurement.h>
#include <coex/plc_service.h>

#include <powerline/powerline_base.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace plc {

namespace {

constexpr unsigned kMaxBands = 16;
// Neighbouring bands must touch exactly or leave at least this much between them: a band ending at
// 10000000 followed by one starting at 10100000 is only 100000 apart and is refused.
constexpr uint32_t kBandGap = 200000;
constexpr int kAttStep = 5;
constexpr int kAttMax = 127;
// This is how many try-again or still-ongoing answers in a row a device may get before its
// back-off state is forced to 3.
constexpr uint8_t kTryAgain = 3;

// The sum is formed in int, so it cannot wrap the int8_t: 125 gives min(127, 130) = 127.
int8_t plus5(int8_t att) { return static_cast<int8_t>(std::min(kAttMax, att + kAttStep)); }

} // namespace

// This is used both for a new device and for every unused slot of a setup, so an empty slot reads
// as unknown with a full try budget rather than as all zero.
void init_status(SCoexDevStatus &s) {
    std::memset(&s, 0, sizeof s);
    s.stat = COEX_DEV_UNKNOWN;
    s.loc = 0;
    s.pre_num_try_ag = kTryAgain;
    s.pre_state = 0;
}

CDevice::CDevice(const coex::Mac &m, uint32_t idx) : index(idx), mac(m) {
    init_status(status);
    // The MAC is kept inside the status record too, so a copy made by copy_into_setup still
    // identifies its device.
    std::memcpy(status.mac, mac.data(), mac.size());
}

void CDevice::set_local(uint8_t flag) {
    if (flag <= 1)
        status.loc = flag;
}

void CDevice::drop_flags_of_others() {
    // vek is 2 when set_product saw a product type that is not vek; set_product, set_psd and
    // set_backoff_capable call this after writing, so such devices lose both adjustment flags each
    // time one of them runs.
    if (status.vek == 2) {
        status.pmin_adj = 0;
        status.pre_adj = 0;
    }
}

void CDevice::set_product(uint8_t product_type, uint8_t streams) {
    // One or two streams count as SISO, three as MIMO and anything else as unknown; only MIMO
    // devices accept set_min_psd_index and set_coupling.
    status.ccc = (streams == 1 || streams == 2) ? COEX_COUPLING_SISO
                 : streams == 3                 ? COEX_COUPLING_MIMO
                                                : COEX_COUPLING_UNKNOWN;
    status.vek = IsProductTypeVek(product_type) ? 1 : 2;
    drop_flags_of_others();
}

void CDevice::set_firmware(std::string_view text) {
    utils::copy_text(status.fw, sizeof status.fw, std::string(text.substr(0, 31)).c_str());
    unsigned v[5] = {};
    int n = std::sscanf(status.fw, "%u.%u.%u.%u-%u", &v[0], &v[1], &v[2], &v[3], &v[4]);
    unsigned major = n >= 1 ? v[0] : 0;
    if (major == 3) {
        status.ven = COEX_VENDOR_BROADCOM;
    } else if (major == 2) {
        status.ven = COEX_VENDOR_QUALCOMM;
        status.pmin_adj = 1;
        if (n >= 2 && v[1] > 5)
            status.pre_adj = 1;
    } else if (major == 1) {
        status.ven = COEX_VENDOR_QUALCOMM;
    } else {
        status.ven = COEX_VENDOR_UNKNOWN;
        status.pmin_adj = 0;
        status.pre_adj = 0;
    }
}

void CDevice::clear_peers() { peers.clear(); }

void CDevice::add_peer(const coex::Mac &peer) {
    // An all-zero MAC is not a peer, and a repeated peer is stored once. The first real peer of a
    // device that is active without a link turns it into active with a link and clears its lost
    // flag.
    if (utils::mac_is_zero(peer.data()))
        return;
    if (std::find(peers.begin(), peers.end(), peer) == peers.end())
        peers.push_back(peer);
    if (status.stat == COEX_DEV_ACTIVE_NO_LINK) {
        status.stat = COEX_DEV_ACTIVE_AND_LINK;
        status.lst = 0;
    }
}

void CDevice::set_active(bool active) {
    // The state before this call is what check_lost compares against.
    prev_state = status.stat;
    if (!active) {
        status.stat = COEX_DEV_INACTIVE;
    } else if (peers.empty()) {
        status.stat = COEX_DEV_ACTIVE_NO_LINK;
    } else {
        status.stat = COEX_DEV_ACTIVE_AND_LINK;
        status.lst = 0;
    }
}

void CDevice::set_psd(uint8_t coupling, uint8_t present, uint8_t selected, uint8_t adjustable,
                      uint8_t min, uint8_t max) {
    static constexpr int32_t kCoupling[] = {COEX_COUPLING_UNKNOWN, COEX_COUPLING_PRIMARY,
                                            COEX_COUPLING_ALTERNATE, COEX_COUPLING_MIMO};
    // Codes 0 to 3 index the table; any larger code is treated as SISO.
    status.ccs = coupling <= 3 ? kCoupling[coupling] : COEX_COUPLING_SISO;
    status.pmin_adj = adjustable;
    if (present) {
        status.psel = selected;
        status.pmin = min;
        status.pmax = max;
    } else {
        status.psel = status.pmin = status.pmax = 0;
    }
    // This only raises pmin_adjd: once the selected index has differed from the minimum, a later
    // equal pair leaves it at 1.
    if (status.psel != status.pmin)
        status.pmin_adjd = 1;
    drop_flags_of_others();
}

void CDevice::set_uptime(uint32_t seconds) {
    if (seconds)
        status.up = seconds;
}

void CDevice::set_backoff_capable(uint8_t capable) {
    status.pre_adj = capable;
    drop_flags_of_others();
}

int CDevice::set_prescaler_backoff(CService &svc, std::span<const SCoexBand> bands,
                                   BackOffDone done) {
    // Returns 1 on any refusal and 0 once the request is on its way; the outcome arrives later
    // through on_backoff_confirmed and done.
    if (bands.size() > kMaxBands) {
        COEX_ERR(PlcDevice, "Invalid number of PLC bands %u\n",
                 static_cast<unsigned>(bands.size()));
        return 1;
    }
    if (unknown()) {
        COEX_ERR(PlcDevice, "Device %s: Status unknown\n", utils::mac_text(mac).c_str());
        return 1;
    }
    for (size_t i = 0; i < bands.size(); ++i) {
        const SCoexBand &b = bands[i];
        if (b.start > b.stop) {
            COEX_ERR(PlcDevice, "Start frequency is greater than stop frequency\n");
            return 1;
        }
        if (b.att_start < 0 || b.att_stop < 0) {
            COEX_ERR(PlcDevice, "Attenuation cannot be lower than 0\n");
            return 1;
        }
        // Because b.start may not be below a.stop, bands must come in ascending order. Touching
        // bands (a.stop == b.start) pass; otherwise the gap must reach kBandGap.
        if (i > 0) {
            const SCoexBand &a = bands[i - 1];
            bool touch = a.stop == b.start;
            bool apart = b.start >= a.stop && b.start - a.stop >= kBandGap;
            if (!touch && !apart) {
                COEX_ERR(PlcDevice, "Neighboring bands may overlap\n");
                return 1;
            }
        }
    }
    last_result = COEX_ERR_UNKNOWN;
    // The record holds 8 bands; a confirmed request of more keeps the first 8.
    BandTable sent{};
    unsigned kept = static_cast<unsigned>(std::min<size_t>(bands.size(), COEX_BANDS));
    std::copy_n(bands.begin(), kept, sent.begin());
    // The lambda holds its own copy of the kept bands, so the record gets exactly what was sent.
    // If the service refuses the request, the lambda is not kept and done is not called.
    bool ok = svc.set_prescaler_backoff(mac, bands, [this, sent, kept, done](ECoexErrCode r) {
        on_backoff_confirmed(r, sent, kept);
        if (done)
            done(r);
    });
    if (!ok) {
        COEX_ERR(PlcDevice, "Error while send_set_prescaler_backoff\n");
        return 1;
    }
    return 0;
}

// Success stores the sent bands and sets state 1; error, restored and unknown answers set state 3
// and refill the budget; try-again and ongoing spend one try. Example: three try-again answers in
// a row take the budget 3, 2, 1, 0, and the third logs and sets state 3; further ones keep it at
// 0.
void CDevice::on_backoff_confirmed(ECoexErrCode r, const BandTable &sent, unsigned count) {
    switch (r) {
    case COEX_ERR_OK:
        ++status.sc;
        status.pre_state = 1;
        status.pre_num_try_ag = kTryAgain;
        // Slots not sent are zeroed, so an earlier, longer table leaves nothing behind.
        std::memset(status.psd, 0, sizeof status.psd);
        std::copy_n(sent.begin(), count, status.psd);
        break;
    case COEX_ERR_ERROR:
        ++status.er;
        status.pre_state = 3;
        status.pre_num_try_ag = kTryAgain;
        break;
    case COEX_ERR_TRY_AGAIN:
        ++status.ta;
        if (status.pre_num_try_ag)
            --status.pre_num_try_ag;
        break;
    case COEX_ERR_PREV_RESTORED:
        ++status.pb;
        status.pre_state = 3;
        status.pre_num_try_ag = kTryAgain;
        break;
    case COEX_ERR_PREV_ONGOING:
        ++status.po;
        if (status.pre_num_try_ag)
            --status.pre_num_try_ag;
        break;
    case COEX_ERR_UNKNOWN:
    default:
        ++status.uk;
        status.pre_state = 3;
        status.pre_num_try_ag = kTryAgain;
        break;
    }
    if (status.pre_num_try_ag == 0) {
        COEX_ERR(PlcDevice, "Too many tries: Could not set prescaler back-off for device %s\n",
                 utils::mac_text(mac).c_str());
        status.pre_state = 3;
    }
    last_result = r;
}

int CDevice::set_min_psd_index(CService &svc, uint8_t idx) {
    // An unknown device counts as success and nothing is sent; set_coupling and reset do the same.
    if (unknown())
        return 0;
    auto mt = utils::mac_text(mac);
    if (idx < status.pmin || idx > status.pmax) {
        COEX_ERR(PlcDevice, "PBO-Index %u outside the allowed range for PLC device %s\n", idx,
                 mt.c_str());
        return 1;
    }
    if (status.ccc != COEX_COUPLING_MIMO) {
        COEX_ERR(PlcDevice, "PBO-Index can only be changed for MIMO devices (PLC device %s)\n",
                 mt.c_str());
        return 1;
    }
    if (!svc.set_min_psd_index(mac, idx))
        return 1;
    // The record changes as soon as the command is written; no confirmation is awaited.
    status.pmin_adjd = 1;
    status.psel = idx;
    return 0;
}

int CDevice::set_coupling(CService &svc, int coupling) {
    // The coupling value is checked before the device state, so a bad value fails even for an
    // unknown device.
    if (coupling != COEX_COUPLING_MIMO && coupling != COEX_COUPLING_PRIMARY &&
        coupling != COEX_COUPLING_ALTERNATE)
        return 1;
    if (unknown())
        return 0;
    if (status.ccc != COEX_COUPLING_MIMO) {
        COEX_ERR(PlcDevice, "Coupling class can only be changed for MIMO devices (PLC device %s)\n",
                 utils::mac_text(mac).c_str());
        return 1;
    }
    return svc.set_coupling(mac, coupling) ? 0 : 1;
}

int CDevice::reset(CService &svc, uint8_t flag) {
    if (unknown())
        return 0;
    return svc.reset(mac, flag) ? 0 : 1;
}

ECoexErrCode CDevice::take_last_result() {
    ECoexErrCode r = last_result;
    last_result = COEX_ERR_UNKNOWN;
    return r;
}

unsigned CDevice::band_profile(unsigned profile, BandTable &out,
                               std::span<const dsl::SInterferenceBand> interference) const {
    out.fill(SCoexBand{});
    const SCoexBand &first = status.psd[0];
    static constexpr uint32_t kProfileStop[] = {18000000, 35000000, 67500000};
    // Profiles 1 to 3 give one band from 1800000 to the profile's stop, using the first stored
    // band's attenuation plus 5: profile 2 with stored attenuations 10 and 20 yields {1800000, 15,
    // 35000000, 25} and returns 1.
    if (profile >= 1 && profile <= 3) {
        out[0] = SCoexBand{1800000, plus5(first.att_start), kProfileStop[profile - 1],
                           plus5(first.att_stop)};
        return 1;
    }
    // Any profile other than 1 to 4 returns 0 with an all-empty table.
    if (profile != 4)
        return 0;
    unsigned n = 0;
    // Profile 4 reuses the stored back-off bands, each 5 higher, when the first one has any
    // attenuation. Otherwise it builds bands from the interference list at attenuation 5. Entries
    // with stop 0 are skipped, and at most out.size() entries are written.
    if (first.att_start || first.att_stop) {
        for (const SCoexBand &b : status.psd)
            if (b.stop && n < out.size())
                out[n++] = SCoexBand{b.start, plus5(b.att_start), b.stop, plus5(b.att_stop)};
    } else {
        for (const dsl::SInterferenceBand &b : interference)
            if (b.stop && n < out.size())
                out[n++] = SCoexBand{b.start, kAttStep, b.stop, kAttStep};
    }
    return n;
}

bool CDevice::check_lost() {
    // The lost flag is raised when a device that had a link is now inactive or unknown. Other
    // states numerically at or below active-with-link clear it, and any remaining state leaves it
    // as it was.
    if (prev_state == COEX_DEV_ACTIVE_AND_LINK &&
        (status.stat == COEX_DEV_INACTIVE || status.stat == COEX_DEV_UNKNOWN))
        status.lst = 1;
    else if (status.stat <= COEX_DEV_ACTIVE_AND_LINK)
        status.lst = 0;
    return status.lst != 0;
}

void generate_traffic(CService &svc, CDevice *from, CDevice *to, uint16_t value1, uint16_t value2,
                      TrafficDone done) {
    // done(true) reports failure and done(false) success, and each path below calls it once.
    // Missing, identical or unknown devices fail at once without sending anything.
    if (!from || !to || from == to || from->unknown() || to->unknown()) {
        done(true);
        return;
    }
    coex::Mac target = to->mac;
    bool sent =
        svc.set_generate_traffic(target, value1, value2, [&svc, target, done](bool confirmed) {
            if (!confirmed) {
                done(true);
                return;
            }
            bool asked =
                svc.get_generate_traffic([target, done](const std::vector<coex::Mac> &macs) {
                    done(!(macs.size() == 1 && macs[0] == target));
                });
            if (!asked) {
                COEX_ERR(PlcDevice, "Error while trying to get response on traffic\n");
                done(true);
            }
        });
    if (!sent) {
        COEX_ERR(PlcDevice, "Error while trying to send traffic\n");
        done(true);
    }
}

CDevice *CDeviceList::find(const coex::Mac &mac) const {
    for (const auto &d : devices_)
        if (d->mac == mac)
            return d.get();
    return nullptr;
}

CDevice *CDeviceList::find_or_add(const coex::Mac &mac) {
    if (CDevice *d = find(mac))
        return d;
    // Indices come from a counter that only grows, so a device keeps its index and no index is
    // handed out twice.
    devices_.push_back(std::make_unique<CDevice>(mac, next_index_++));
    return devices_.back().get();
}

CDevice *CDeviceList::find_by_index(uint32_t index) const {
    for (const auto &d : devices_)
        if (d->index == index)
            return d.get();
    return nullptr;
}

CDevice *CDeviceList::first_local() const {
    for (const auto &d : devices_)
        if (d->is_local())
            return d.get();
    return nullptr;
}

void CDeviceList::copy_into_setup(SCoexSetup &setup) const {
    // Every slot is reset first, so slots past the device count read as unknown. Devices beyond
    // COEX_MAX_DEVICES, in insertion order, are left out.
    for (SCoexDevStatus &s : setup.dev)
        init_status(s);
    for (size_t i = 0; i < devices_.size() && i < COEX_MAX_DEVICES; ++i)
        setup.dev[i] = devices_[i]->status;
}

} // namespace plc
