// fsm: the coexistence state machine.
#include <coex/fsm.h>

#include <coex/coex_log.h>
#include <coex/coex_utils.h>

#include <eventjournal/eventjournal.h>
#include <lineshm/dsl_block.h>
#include <lineshm/lineshm.h>
#include <vekcsock/csock.h>
#include <vekcsock/ctimer.h>
#include <vekevent/vek_event.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace fsm {

namespace {

// next_event takes only bits inside this mask, so bit 0 and bits 23 and up stay in pending_ and
// are never dispatched by it.
constexpr uint32_t kEventBits = 0x7FFFFE; // bits 1 to 22
// Events that belong to a run; a run that ends takes its timers with it, so
// a measurement scheduled for one adapter cannot drive the next run.
constexpr uint32_t kRunEvents = kEvStop | kEvMeasure | kEvTraffic | kEvSyncLater | kEvConfigure |
                                kEvCheck | kEvBands | kEvSync | kEvSyncStay;

// Period of the refresh timer; each tick makes on_periodic raise kEvRefresh, and start_run stops
// it for the length of a run.
constexpr unsigned long kRefreshS = 900;
// Period of the monitor timer, armed only when init was given continuous; each tick raises
// kEvMonitor, which takes a measurement in monitoring mode.
constexpr unsigned long kMonitorS = 60;
// Countdown tick during a run; step takes a literal 5 s off remaining_ per tick, so the published
// countdown follows real time only while this stays 5.
constexpr unsigned long kCountdownS = 5;
// Wait after asking the configuration manager to load before the saved configs are read, and the
// wait for back-off answers in config sync.
constexpr unsigned kConfigLoadS = 60;
// Delay between a successful configuration and the check of the adapters after it.
constexpr unsigned kCheckS = 60;
// Delay before an unconfirmed result is collected again in retry_or_fail; inside a run each such
// wait is added to the countdown.
constexpr unsigned kRetryS = 5;
// Delay between checks of the DSL line state while waiting for showtime; each one also lengthens
// remaining_.
constexpr unsigned kSyncRetryS = 30;
// Extra wait before traffic when start_run set an adapter's minimum PSD index back; it is added to
// the run's duration.
constexpr unsigned kSetBackS = 60;
// Config sync collects its back-offs itself; the service must not end them first.
static_assert(plc::kBackOffConfirmTimeoutS > kConfigLoadS);

// Budgets that counters_back restores. kTimeouts allows 9 waits of kRetryS (45 s) before the tenth
// unknown answer ends an attempt. A timeouts counter that still equals kTimeouts also marks the
// first attempt, the only one that sends.
constexpr uint8_t kTimeouts = 10, kTries = 3, kSyncTries = 5;
// Passed unchanged to plc::generate_traffic for every adapter the run visits.
constexpr uint16_t kTrafficValue1 = 150, kTrafficValue2 = 13;
constexpr uint32_t kDslEvent = 16;
// Upper bound for the minimum PSD index that configuration_vek sets (psel + 3).
constexpr unsigned kMaxPsdIndex = 12;
// Taken off both ends of each band whose two attenuations exceed 4 when resend_lowered_backoff
// lowers the back-off.
constexpr int kAttStep = 5;

// Event journal entries written by report_indicators: the SNR-loss entry opens an episode and the
// end entry closes it on resync. kEntrySync is written for COEX_IND_CRC and kEntryCrc for
// COEX_IND_RATE_DROP, both only while an episode is open.
enum : unsigned {
    kEntrySnrLossEnd = 7500,
    kEntrySync = 7501,
    kEntryCrc = 7502,
    kEntrySnrLoss = 7503,
};

// Decides which adapters measurement_duration counts and which start_traffic sends traffic from.
bool active_state(const plc::CDevice &d) {
    return d.status.stat == COEX_DEV_ACTIVE || d.status.stat == COEX_DEV_ACTIVE_AND_LINK;
}

// The bands of a table before the first unused one, at most 8.
size_t used_bands(const SCoexBand *bands) {
    // Example: stops {a, b, 0, c, ...} give 2; a band after a zero stop is not counted even if it
    // is filled in.
    size_t n = 0;
    while (n < COEX_BANDS && bands[n].stop != 0)
        ++n;
    return n;
}

} // namespace

// One-shot timer record. Its address serves as both the ctimer record and the callback argument,
// and timers_ owns it until it fires or is cancelled. run is taken from the mode when
// schedule_event runs, and only timers with run set are freed by cancel_run_timers.
struct CCoexFsm::STimer {
    CCoexFsm *fsm;
    uint32_t bit;
    bool run; // scheduled during a run
};

CCoexFsm::CCoexFsm(const SComponents &c) : c_(c) {}

// Teardown always goes through exit, including after an explicit exit or a failed init.
CCoexFsm::~CCoexFsm() { exit(); }

// Returns 1 when the timer library or one of the periodic timers cannot be set up. A failed DSL
// event registration is only logged, and init still returns 0.
int CCoexFsm::init(const dsl::SThresholds &thresholds, bool continuous) {
    th_ = thresholds;
    continuous_ = continuous;
    // Created first, because the hook and connect below go through it.
    service_ = std::make_unique<plc::CService>(c_.devices, &c_.store);
    if (ctimer_init() != 0) {
        COEX_ERR(Fsm, "fsm::init failed\n");
        return 1;
    }
    // A new connection or adapter: the sync may have one to serve.
    service_->on_adapters_changed([this] { pending_ |= kEvRefresh2; });
    service_->connect();
    // Both periodic timers share on_periodic, which tells them apart by the record address.
    if (ctimer_setup_internal(nullptr, &refresh_timer_, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC,
                              kRefreshS, 1, on_periodic, this, 0, 0) != 0)
        return 1;
    if (continuous_ &&
        ctimer_setup_internal(nullptr, &monitor_timer_, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC,
                              kMonitorS, 1, on_periodic, this, 0, 0) != 0)
        return 1;
    // Handles below 1 count as failure here, and exit uses the same test before releasing.
    int h = vek_event_register20("coex_dsl_stat", 1, kDslEvent);
    if (h < 1) {
        COEX_ERR(Fsm, "vek_event_register20 failed\n");
    } else {
        event_fd_ = h;
        // Made non-blocking so the drain loop in on_dsl_event ends when the descriptor is empty
        // instead of waiting.
        fcntl(h, F_SETFL, fcntl(h, F_GETFL) | O_NONBLOCK);
        event_watch_ = csock_add_fd(h, "DslStatusEvent", on_dsl_event, this);
        // The DSL component gets the same handle; exit sets it back to 0.
        c_.dsl.set_event_handle(h);
    }
    eventlog_ = bb_eventlog_open("coex_manager");
    return 0;
}

// Teardown order matters: the watch is closed before its descriptor is released, and the service
// goes last. event_fd_ becomes -1, so a repeated call skips vek_event_release.
void CCoexFsm::exit() {
    bb_eventlog_close(eventlog_);
    eventlog_ = nullptr;
    csock_close(event_watch_);
    event_watch_ = nullptr;
    if (event_fd_ >= 1)
        vek_event_release(event_fd_);
    event_fd_ = -1;
    c_.dsl.set_event_handle(0);
    // Each ctimer record is freed before clear destroys the STimer that holds it.
    for (auto &t : timers_)
        ctimer_free_internal(nullptr, t.get());
    timers_.clear();
    ctimer_free_internal(nullptr, &refresh_timer_);
    ctimer_free_internal(nullptr, &monitor_timer_);
    ctimer_free_internal(nullptr, &countdown_timer_);
    service_.reset();
}

// Reads 64 bytes at a time and discards them until read returns 0 or fails, which a non-blocking
// descriptor does once it is empty. This leaves the descriptor no longer readable.
int CCoexFsm::on_dsl_event(int fd, void *) {
    uint32_t bits[16];
    while (read(fd, bits, sizeof bits) > 0) {
    }
    return 0;
}

// Runs from the ctimer loop and only sets flags; step turns them into work.
void CCoexFsm::on_periodic(void *record, void *p) {
    auto *self = static_cast<CCoexFsm *>(p);
    if (record == &self->refresh_timer_)
        self->pending_ |= kEvRefresh;
    else if (record == &self->monitor_timer_)
        self->pending_ |= kEvMonitor;
    else if (record == &self->countdown_timer_)
        self->countdown_fired_ = true;
}

// The bit is set and fsm is read while t is still alive. remove_if then destroys the STimer, so t
// must not be used after it.
void CCoexFsm::on_timer(void *, void *p) {
    auto *t = static_cast<STimer *>(p);
    CCoexFsm *self = t->fsm;
    self->pending_ |= t->bit;
    ctimer_free_internal(nullptr, t);
    self->timers_.remove_if([t](const std::unique_ptr<STimer> &x) { return x.get() == t; });
}

// A zero delay sets the bit at once. Because pending_ is a bit mask, several immediate requests
// for one event merge into one dispatch, while each timed request gets its own timer and fires
// separately. If the timer cannot be set up, the event is logged and lost.
void CCoexFsm::schedule_event(uint32_t bit, unsigned seconds) {
    if (seconds == 0) {
        pending_ |= bit;
        return;
    }
    auto t = std::make_unique<STimer>(STimer{this, bit, m_.mode == kModeMeasurement});
    int r = ctimer_setup_internal(nullptr, t.get(), CTIMER_DELIVER_LOOP, CTIMER_ONCE, seconds, 1,
                                  on_timer, t.get(), 0, 0);
    if (r != 0) {
        COEX_ERR(Fsm, "Error scheduling state %d (res = %d)!\n", static_cast<int>(bit), r);
        return;
    }
    timers_.push_back(std::move(t));
}

// Frees every run timer and clears all kRunEvents bits, including bits set without a timer.
// kEvFinalize, kEvDefault and the refresh events are outside kRunEvents and survive.
void CCoexFsm::cancel_run_timers() {
    for (auto it = timers_.begin(); it != timers_.end();) {
        if ((*it)->run) {
            ctimer_free_internal(nullptr, it->get());
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
    pending_ &= ~kRunEvents;
}

// Cancels by event bit regardless of the run flag and also clears the pending bits, so a retry
// that already fired is dropped too.
void CCoexFsm::cancel_timers(uint32_t bits) {
    for (auto it = timers_.begin(); it != timers_.end();) {
        if ((*it)->bit & bits) {
            ctimer_free_internal(nullptr, it->get());
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
    pending_ &= ~bits;
}

// Re-arms the periodic timers after a run; unlike in init, setup failures are ignored.
void CCoexFsm::start_periodic() {
    ctimer_setup_internal(nullptr, &refresh_timer_, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC, kRefreshS,
                          1, on_periodic, this, 0, 0);
    if (continuous_)
        ctimer_setup_internal(nullptr, &monitor_timer_, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC,
                              kMonitorS, 1, on_periodic, this, 0, 0);
}

// Unsetup keeps the records so start_periodic can arm them again; exit frees them.
void CCoexFsm::stop_periodic() {
    ctimer_unsetup_internal(nullptr, &refresh_timer_);
    ctimer_unsetup_internal(nullptr, &monitor_timer_);
}

// Returns the lowest pending bit inside kEventBits and clears it, so lower event bits are served
// first. Example: mask 0b10100 gives ~mask+1 = ...01100, and the AND gives 0b100; 0b10000 waits
// for the next call.
uint32_t CCoexFsm::next_event() {
    uint32_t mask = pending_ & kEventBits;
    if (!mask)
        return kEvNext;
    uint32_t bit = mask & (~mask + 1);
    pending_ &= ~bit;
    return bit;
}

// Makes event current without losing the one in hand, which goes back into pending_. Example: with
// kEvRefresh current, continue_with(kEvConfigLoad) sets the kEvRefresh bit and makes kEvConfigLoad
// current. Async continuations use it because m_.event may hold anything by the time they run.
void CCoexFsm::continue_with(uint32_t event) {
    if (event == kEvNext || event == m_.event)
        return;
    if (m_.event != kEvNext)
        pending_ |= m_.event;
    m_.event = event;
}

// Performs one dispatch per call. Any mode other than monitoring and measurement runs config sync,
// and the countdown is handled after the dispatch.
void CCoexFsm::step() {
    switch (m_.mode) {
    case kModeMonitoring: mode_monitoring_only(); break;
    case kModeMeasurement: mode_measurement_and_configuration(); break;
    default: mode_config_sync(); break;
    }
    if (countdown_fired_) {
        countdown_fired_ = false;
        // Ticks only while more than 4 s remain, so the countdown stops at its remainder. Example:
        // 62 steps to 57, 52, ... 7, 2 and then stays at 2.
        if (remaining_ > 4) {
            remaining_ -= 5;
            elapsed_ += 5;
            c_.store.current().remaining = remaining_;
            c_.store.current().act = elapsed_;
            publish("main");
        }
    }
}

// A null adapter gives null; start_traffic treats a null or out-of-range current adapter as the
// end of the walk.
plc::CDevice *CCoexFsm::next_adapter(const plc::CDevice *d) const {
    return d ? c_.devices.find_by_index(d->index + 1) : nullptr;
}

// then runs later, from the service, only when the service accepted the request. Otherwise it runs
// with false before refresh returns, so callers must not assume they return first. A missing
// service counts as not accepted.
void CCoexFsm::refresh(bool force, std::function<void(bool fresh)> then) {
    if (service_ && service_->request_adapter_data(then, force))
        return;
    if (then)
        then(false); // nothing to wait for: go on with what is known
}

// Runs a kept command after a forced refresh. Each start takes a new number from starts_, and
// stop() also bumps starts_. Example: a start captures 4, a stop makes starts_ 5, and the callback
// sees 4 != 5 and drops the start.
void CCoexFsm::refresh_then(uint32_t event) {
    uint64_t starts = event == kEvStart ? ++starts_ : starts_;
    // start_run compares this snapshot with defaults_asked_ to learn whether a default was asked
    // after the start.
    if (event == kEvStart)
        defaults_at_start_ = defaults_asked_;
    // starts_out_ lets set_default see a start whose refresh has not come back yet.
    ++commands_out_;
    starts_out_ += event == kEvStart;
    refresh(true, [this, event, starts](bool) {
        --commands_out_;
        starts_out_ -= event == kEvStart;
        if (event != kEvStart || starts == starts_)
            schedule_event(event, 0);
    });
}

// The default is always scheduled at once. When a start is still on its way (its refresh out,
// pending or kept), default_after_start_ also makes start_run keep a default for after the run.
void CCoexFsm::set_default() {
    ++defaults_asked_;
    if (starts_out_ || (pending_ & kEvStart) ||
        std::find(queued_.begin(), queued_.end(), kEvStart) != queued_.end())
        default_after_start_ = true;
    schedule_event(kEvDefault, 0);
}

void CCoexFsm::stop() {
    // Nothing asked before the stop may begin a run after it.
    ++starts_;
    default_after_start_ = false;
    std::erase(queued_, kEvStart);
    pending_ &= ~kEvStart;
    // Only measurement mode acts on kEvStop; monitoring and config sync drop it.
    schedule_event(kEvStop, 0);
}

// A command kept again joins the newer request at the back: the order asked
// is the order run, and the last command's answer is the one that stays.
void CCoexFsm::queue(uint32_t event) {
    // Example: with {kEvStart, kEvDefault} kept, queue(kEvStart) leaves {kEvDefault, kEvStart}, so
    // each event is kept at most once.
    std::erase(queued_, event);
    queued_.push_back(event);
}

// Status block.

void CCoexFsm::publish(const char *tag) { c_.store.publish(c_.devices, tag); }

// counter is a member pointer into the status block that store.count increments; the text and the
// count go out in one publish.
void CCoexFsm::set_state(const char *text, uint32_t SCoexStatusBlock::*counter, const char *tag) {
    c_.store.set_state_text(text);
    c_.store.count(counter);
    publish(tag);
}

// Only the error text changes; start_traffic sets the text without publishing and lets the
// following set_state publish it.
void CCoexFsm::set_error(const char *text, const char *tag) {
    c_.store.set_error_text(text);
    publish(tag);
}

// The configuration manager reads the settings from the block: asked once
// the block holds them.
void CCoexFsm::store_settings() {
    // after_write defers vek_cm_store until the store has written the block.
    c_.store.after_write([] { utils::vek_cm_store(); });
}

// The new setup is not published here; callers publish or store afterwards.
void CCoexFsm::next_setup_with_ctrl_en() { c_.store.next_cleared()->ctrl_en = 1; }

// Clears the current setup and moves the store to the previous one. stop_reset and
// check_plc_after_config call it after undoing the configuration that configuration_vek recorded
// in a setup from next_cleared.
void CCoexFsm::step_back_setup() {
    c_.store.clear(c_.store.current());
    c_.store.get_previous();
}

// After an undo, pre_state is cleared only when the first PSD band has zero attenuation at both
// ends; the other bands are not looked at, and a null local adapter changes nothing.
void CCoexFsm::local_backoff_cleared_if_plain() {
    plc::CDevice *local = m_.local;
    if (local && local->status.psd[0].att_start == 0 && local->status.psd[0].att_stop == 0)
        local->status.pre_state = 0;
}

// Called at the start and the end of every run, so no retry budget carries over between runs.
void CCoexFsm::counters_back() {
    cfg_timeouts_ = check_timeouts_ = stop_timeouts_ = reset_timeouts_ = kTimeouts;
    cfg_tries_ = check_tries_ = stop_tries_ = reset_tries_ = kTries;
    sync_tries_ = kSyncTries;
    reset_in_progress_ = false; // a run abandons a reset that waits for its answer
    check_blind_ = false;
}

// Adapter data is not released: its waits may be others' (a start's), the
// run's own continuations know their run, and the refresh after a stop takes
// the answer the check waits for.
void CCoexFsm::abandon_run_waits() {
    // Called on the first attempt of a stop and again by finalize. The back-off release needs a
    // local adapter set by a run.
    service_->release(plc::CService::EKind::SetTraffic);
    service_->release(plc::CService::EKind::GetTraffic);
    if (m_.local)
        service_->release_backoff(m_.local->mac);
}

// Mode 0: monitoring only.

void CCoexFsm::mode_monitoring_only() {
    // kEvNext serves pending events first. Only when none is pending is a kept command run,
    // through refresh_then, so it starts on fresh adapter data.
    switch (m_.event) {
    case kEvNext:
        m_.event = next_event();
        if (m_.event == kEvNext && queued_ready()) {
            // While a reset waits for its answer, the first kept default is taken instead of the
            // head of the list.
            auto it = reset_in_progress_ ? std::find(queued_.begin(), queued_.end(), kEvDefault)
                                         : queued_.begin();
            uint32_t event = *it;
            queued_.erase(it);
            refresh_then(event);
        }
        break;
    case kEvRefresh:
    case kEvRefresh2:
        m_.event = kEvNext;
        // Unforced refresh; check_adapters runs on fresh and old data alike, since the flag is
        // ignored.
        refresh(false, [this](bool) { check_adapters(); });
        break;
    case kEvMonitor:
    case kEvMeasure:
        // Both the monitor tick and a measure request take a monitoring measurement, without a run
        // baseline.
        monitoring_measurement();
        m_.event = kEvNext;
        break;
    // start_run and reset_plc set m_.event themselves.
    case kEvStart: start_run(); break;
    case kEvDefault: reset_plc(); break;
    default: m_.event = kEvNext; break;
    }
}

// Measures only with a local adapter and at least one adapter that is neither inactive nor
// unknown; otherwise the DSL accumulators are cleared instead.
void CCoexFsm::monitoring_measurement() {
    bool any = false;
    for (size_t i = 0; i < c_.devices.count(); ++i) {
        int32_t st = c_.devices.at(i)->status.stat;
        any = any || (st != COEX_DEV_INACTIVE && st != COEX_DEV_UNKNOWN);
    }
    if (!c_.devices.first_local() || !any) {
        c_.dsl.clear_accumulators();
        return;
    }
    SCoexSetup &s = c_.store.current();
    c_.dsl.measure(s, th_, false, 0, nullptr);
    report_indicators(s.global.ind);
}

// Latches limit each journal entry to one per episode. Example: a first call with SNR_LOSS | CRC
// writes the SNR-loss entry, sets ctrl_en and publishes, then writes kEntrySync in the same call,
// since snr_sent_ is now true. Repeating the call writes nothing until a RESYNC clears the
// latches.
void CCoexFsm::report_indicators(uint32_t ind) {
    // RESYNC is handled first, so a word with both RESYNC and SNR_LOSS closes the old episode and
    // opens a new one.
    if (ind & COEX_IND_RESYNC) {
        sync_sent_ = crc_sent_ = false;
        if (snr_sent_) {
            bb_eventlog_add(eventlog_, kEntrySnrLossEnd);
            snr_sent_ = false;
        }
    }
    if ((ind & COEX_IND_SNR_LOSS) && !snr_sent_) {
        bb_eventlog_add(eventlog_, kEntrySnrLoss);
        snr_sent_ = true;
        c_.store.current().ctrl_en = 1;
        publish("report_indicators");
    }
    if (snr_sent_) {
        if ((ind & COEX_IND_CRC) && !sync_sent_) {
            bb_eventlog_add(eventlog_, kEntrySync);
            sync_sent_ = true;
        }
        if ((ind & COEX_IND_RATE_DROP) && !crc_sent_) {
            bb_eventlog_add(eventlog_, kEntryCrc);
            crc_sent_ = true;
        }
    }
}

// Clears stale or failed back-off state so config sync sends the saved bands again. Config sync is
// entered when that happened or a saved adapter is still unsynced.
void CCoexFsm::check_adapters() {
    if (m_.mode != kModeMonitoring)
        return; // a run or a sync began meanwhile
    bool changed = unsynced_saved_adapter();
    // Example: a 60000 ms refresh interval gives a 90 s window, so an adapter up for 40 s counts
    // as restarted.
    uint64_t window_s = service_->refresh_interval_ms() / 1000 + 30;
    for (size_t i = 0; i < c_.devices.count(); ++i) {
        SCoexDevStatus &s = c_.devices.at(i)->status;
        if (s.pre_state == 0)
            continue;
        // A pre_state of 3 is set by config_sync and check_plc_prescaler_response for a send that
        // did not take. It is cleared for another try once the adapter's stat is at or below
        // COEX_DEV_ACTIVE_AND_LINK.
        if (s.pre_state == 3 && s.stat <= COEX_DEV_ACTIVE_AND_LINK) {
            s.pre_state = 0;
            changed = true;
        } else if (s.up < window_s) {
            s.pre_state = 0; // restarted: its back-off is gone
            changed = true;
        }
    }
    if (changed) {
        m_.mode = kModeConfigSync;
        // With load_asked_ false, config_load first asks the configuration manager for a fresh
        // load.
        load_asked_ = false;
        continue_with(kEvConfigLoad);
    }
}

// Example: 4 active adapters and an adjustable local adapter give 50 * 3 + 60 = 210 s. Fewer than
// 2 active adapters give 0, which start_run reports as error_insufficient_adapters.
uint32_t CCoexFsm::measurement_duration(plc::CDevice *local) const {
    if (!local)
        return 0;
    // Every adapter the run visits, also those beyond the setups' 16.
    uint32_t n = 0;
    for (size_t i = 0; i < c_.devices.count(); ++i)
        n += active_state(*c_.devices.at(i)) ? 1 : 0;
    if (n < 2)
        return 0;
    bool adjustable = local->status.pre_adj || local->status.pmin_adj;
    return 50 * (n - 1) + (adjustable ? 60 : 0);
}

// A profile, once chosen, is kept for the life of the object. An unreadable band plan gives 1;
// plan 9 gives 2, 32 and above give 3, and any other plan gives 1.
void CCoexFsm::choose_band_profile() {
    if (profile_ != 0)
        return;
    uint8_t plan = 0;
    if (!c_.dsl.read_band_plan(&plan))
        profile_ = 1;
    else
        profile_ = plan == 9 ? 2 : plan >= 32 ? 3 : 1;
}

// Either rejects the start with an error and goes back to waiting, or sets up a run in measurement
// mode. The run begins with the traffic walk, after the set-back wait if one was needed.
void CCoexFsm::start_run() {
    // Its answer would otherwise stand for the default asked after it.
    if (default_after_start_) {
        default_after_start_ = false;
        queue(kEvDefault);
    }
    choose_band_profile();
    plc::CDevice *local = c_.devices.first_local();
    uint32_t duration = measurement_duration(local);
    // Without a usable local adapter the request is answered and dropped: a
    // later start, after the adapter is back, runs normally.
    const char *error = !local                   ? "error_no_local_adapter"
                        : local->status.vek != 1 ? "error_no_local_vek_adapter"
                        : duration == 0          ? "error_insufficient_adapters"
                                                 : nullptr;
    if (error) {
        set_error(error, "mode_monitoring_only");
        m_.event = kEvNext;
        return;
    }
    // Traffic and check continuations compare this number before acting, so those from earlier
    // runs are dropped.
    ++run_;
    // A reset that waits for its back-off's answer is given up for the run:
    // its request must not keep the run's own back-off from being sent, nor
    // its retry come as a default asked during the run.
    if (reset_in_progress_) {
        if (m_.local)
            service_->release_backoff(m_.local->mac);
        cancel_timers(kEvDefault);
        // A default asked after the start is the user's newer wish: it runs
        // after the run instead of going with the reset.
        if (defaults_asked_ != defaults_at_start_)
            queue(kEvDefault);
    }
    m_.local = local;
    m_.mode = kModeMeasurement;
    m_.event = kEvTraffic;
    m_.phase = 0;
    // The walk starts at the first adapter; start_traffic passes over the local adapter and
    // inactive ones.
    m_.current = c_.devices.at(0);
    m_.configured = m_.traffic = 0;
    counters_back();
    bool set_back = false;
    // Sets an adjustable adapter whose selected PSD index differs from its minimum back to the
    // minimum. set_back records whether any call succeeded.
    auto set_back_psd = [&](plc::CDevice &d) {
        SCoexDevStatus &s = d.status;
        if (s.pre_adj && s.pmin_adj && s.psel != s.pmin &&
            d.set_min_psd_index(*service_, s.pmin) == 0)
            set_back = true;
    };
    for (size_t i = 0; i < c_.devices.count(); ++i) {
        plc::CDevice *d = c_.devices.at(i);
        if (d->mac != local->mac)
            set_back_psd(*d);
    }
    set_back_psd(*local);
    // Example: with a set-back wait, a 210 s run is announced as 270 s.
    if (set_back) {
        m_.event = kEvNext;
        duration += kSetBackS;
        schedule_event(kEvTraffic, kSetBackS);
    }
    // No periodic refresh or monitor runs during a run; finalize re-arms them.
    stop_periodic();
    remaining_ = duration;
    elapsed_ = 0;
    c_.store.current().remaining = remaining_;
    c_.store.current().act = 0;
    ctimer_setup_internal(nullptr, &countdown_timer_, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC,
                          kCountdownS, 1, on_periodic, this, 0, 0);
    set_state("running_phase_one", &SCoexStatusBlock::state_p1, "mode_monitoring_only");
}

// Mode 1: measurement and configuration.

void CCoexFsm::mode_measurement_and_configuration() {
    // Events not listed here, such as refreshes, are dropped while a run goes on.
    switch (m_.event) {
    case kEvNext: m_.event = next_event(); break;
    case kEvStop: stop_reset(); break;
    case kEvStart:
        // Taken in by the run under way; a default asked after it is kept
        // for after the run already.
        default_after_start_ = false;
        m_.event = kEvNext;
        break;
    case kEvMeasure:
        if (m_.current)
            c_.dsl.measure(c_.store.current(), th_, true, m_.current->index, &run_start_);
        m_.event = kEvNext;
        break;
    case kEvTraffic:
        // The baseline is recorded at every walk step, also for adapters that are then passed
        // over.
        c_.dsl.copy_dsl_data(&run_start_);
        start_traffic();
        break;
    case kEvSyncLater:
        // on_traffic_result schedules kEvSyncLater at 13 s, so the first line-state check comes 23
        // s after the traffic is confirmed.
        schedule_event(kEvSync, 10);
        m_.event = kEvNext;
        break;
    case kEvConfigure: configuration_vek(); break;
    case kEvCheck: {
        m_.event = kEvNext;
        uint64_t run = run_;
        // Forced refresh; the answer is dropped if this run ended meanwhile.
        refresh(true, [this, run](bool fresh) {
            if (run == run_ && m_.mode == kModeMeasurement)
                check_plc_after_config(fresh);
        });
        break;
    }
    case kEvFinalize: finalize(); break;
    case kEvDefault:
        queue(kEvDefault); // for after the run
        m_.event = kEvNext;
        break;
    case kEvBands:
        c_.dsl.interference_bands();
        m_.event = kEvNext;
        break;
    case kEvSync: wait_for_dsl_sync(true); break;
    case kEvSyncStay: wait_for_dsl_sync(false); break;
    default: m_.event = kEvNext; break;
    }
}

// Handles one adapter per step. At the end of the list, phase 0 (the first pass) moves on to
// configuration when any traffic got through and otherwise finishes with an error; phase 2 (the
// pass after the check) finishes.
void CCoexFsm::start_traffic() {
    plc::CDevice *local = m_.local;
    if (!m_.current || m_.current->index >= c_.devices.count()) {
        m_.current = c_.devices.at(0);
        if (m_.phase == 0) {
            if (m_.traffic) {
                m_.traffic = 0;
                m_.event = kEvConfigure;
                m_.phase = 2;
            } else {
                // No adapter's traffic got through: fewer than two took part.
                c_.store.set_error_text("error_insufficient_adapters");
                m_.event = kEvFinalize;
            }
            // Published in both cases, so the error text set just above goes out with it.
            set_state("running_phase_two", &SCoexStatusBlock::state_p2, "start_traffic");
        } else {
            m_.phase = 0;
            m_.event = kEvFinalize;
        }
        return;
    }
    plc::CDevice *d = m_.current;
    if (d != local && active_state(*d)) {
        if (d->index < COEX_MAX_DEVICES) {
            // Example: remote index 2 and local index 0 give 0x4 | 0x10000 = 0x10004. Indexes at
            // or above COEX_MAX_DEVICES get no slot or no bit.
            SCoexCtrlMeasurement &cm = c_.store.current().ctrl[d->index];
            cm.mask = (1u << d->index) |
                      (local->index < COEX_MAX_DEVICES ? 1u << (local->index + 16) : 0u);
            cm.meas.ind = 0;
        }
        c_.dsl.clear_accumulators();
        // The walk waits here; on_traffic_result moves it on.
        m_.event = kEvNext;
        uint64_t run = run_;
        plc::generate_traffic(*service_, local, d, kTrafficValue1, kTrafficValue2,
                              [this, run](bool failure) {
                                  if (run == run_ && m_.mode == kModeMeasurement)
                                      on_traffic_result(failure);
                              });
        return;
    }
    m_.current = next_adapter(d);
    m_.event = kEvTraffic;
}

// A failed adapter is passed over at once. On success the walk is not advanced here;
// wait_for_dsl_sync(true) moves on once the line is back in showtime.
void CCoexFsm::on_traffic_result(bool failure) {
    if (failure) {
        m_.current = next_adapter(m_.current);
        continue_with(kEvTraffic);
        return;
    }
    // Measured twice while the adapter sends, the bands between, and the
    // line's sync checked 10 s after the last measurement.
    schedule_event(kEvMeasure, 6);
    schedule_event(kEvBands, 9);
    schedule_event(kEvMeasure, 12);
    schedule_event(kEvSyncLater, 13);
    // One success is enough for the first pass to go on to configuration.
    m_.traffic = 1;
}

// Without showtime, the resync is marked in the setup and checked again after kSyncRetryS.
// advancing false is used for the pass after the check, where the walk keeps its current adapter.
// Example: five failed checks add 150 s, and the sixth call goes on regardless.
void CCoexFsm::wait_for_dsl_sync(bool advancing) {
    uint8_t state = 0;
    bool read = c_.dsl.read_line_state(&state);
    // A failed read counts as not in showtime.
    if ((read && state == DSL_LINE_SHOWTIME) || sync_tries_ == 0) {
        sync_tries_ = kSyncTries;
        if (advancing && m_.current)
            m_.current = next_adapter(m_.current);
        m_.event = kEvTraffic;
        return;
    }
    SCoexSetup &s = c_.store.current();
    s.resync_diff = 1;
    s.crd = 0;
    s.atd = 0;
    s.mad = 0;
    s.ind_snrl = 1;
    if (m_.current && m_.current->index < COEX_MAX_DEVICES) {
        SCoexMeasurement &cm = s.ctrl[m_.current->index].meas;
        cm.ind_synl = 1;
        cm.ind |= COEX_IND_RESYNC;
    }
    --sync_tries_;
    // The wait before the second pass stays where it is when it retries.
    schedule_event(advancing ? kEvSync : kEvSyncStay, kSyncRetryS);
    m_.event = kEvNext;
    remaining_ += kSyncRetryS;
    s.remaining = remaining_;
    publish("wait_for_dsl_sync");
}

// With a prescaler back-off, sends the band table for profile_ and collects the result. Otherwise
// it raises the minimum PSD index by 3. The result then leads to success, to a restored previous
// state, or to a retry.
void CCoexFsm::configuration_vek() {
    SCoexSetup &cur = c_.store.current();
    bool interference = false;
    for (size_t i = 0; i < c_.devices.count() && !interference; ++i) {
        const plc::CDevice *d = c_.devices.at(i);
        // Only adapters with a setup slot that are not unknown count; the loop stops at the first
        // hit.
        interference = d->index < COEX_MAX_DEVICES && !d->unknown() && cur.ctrl[d->index].meas.ind;
    }
    if (!interference) {
        set_error("error_no_interference", "configuration_vek");
        m_.event = kEvFinalize;
        return;
    }
    plc::CDevice *local = m_.local;
    SCoexDevStatus &ls = local->status;
    auto mac = utils::mac_text(local->mac);
    auto fail = [&](const char *error) {
        set_error(error, "configuration_vek");
        m_.event = kEvFinalize;
    };
    ECoexErrCode r;
    if (ls.pre_adj) {
        plc::BandTable bands;
        local->band_profile(profile_, bands, c_.dsl.bands());
        r = COEX_ERR_OK;
        // Only the first attempt sends, since retry_or_fail lowers cfg_timeouts_ after an unknown
        // answer. A try-again answer restores the counter, so the table is sent again.
        if (cfg_timeouts_ == kTimeouts) {
            int sent = local->set_prescaler_backoff(
                *service_, std::span<const SCoexBand>(bands.data(), used_bands(bands.data())),
                nullptr);
            if (sent != 0)
                r = static_cast<ECoexErrCode>(sent);
        }
        if (r == COEX_ERR_OK)
            r = local->take_last_result();
    } else if (ls.pmin_adj) {
        // Example: psel 7 gives 10, allowed when pmax is at least 10; psel 10 gives 13, above
        // kMaxPsdIndex, and is refused.
        unsigned index = ls.psel + 3u;
        if (index > kMaxPsdIndex || index > ls.pmax) {
            COEX_ERR(Fsm, "An error occurred: Could not set MinPsdIdx for device %s\n",
                     mac.c_str());
            return fail("error_adjust_adapter");
        }
        if (local->set_min_psd_index(*service_, static_cast<uint8_t>(index)) != 0) {
            COEX_ERR(Fsm, "An error occurred: Could not set MinPsdIdx of %u for device %s\n", index,
                     mac.c_str());
            return fail("error_adjust_adapter");
        }
        r = COEX_ERR_OK;
    } else {
        COEX_ERR(Fsm, "Prescaler Back-off or PSD-Index not adjustable for device %s\n",
                 mac.c_str());
        return fail("error_adjust_adapter");
    }

    switch (r) {
    case COEX_ERR_OK: {
        // A stop now has a configuration to undo.
        m_.configured = 1;
        SCoexDevStatus devs[COEX_MAX_DEVICES];
        // The device statuses and the countdown are copied out before next_cleared, so the new
        // setup starts from them with ctrl_en set.
        std::memcpy(devs, cur.dev, sizeof devs);
        uint32_t remaining = cur.remaining;
        SCoexSetup *next = c_.store.next_cleared();
        std::memcpy(next->dev, devs, sizeof devs);
        next->remaining = remaining;
        next->ctrl_en = 1;
        publish("configuration_vek");
        cfg_tries_ = kTries;
        cfg_timeouts_ = kTimeouts;
        schedule_event(kEvCheck, kCheckS);
        m_.event = kEvNext;
        break;
    }
    case COEX_ERR_PREV_RESTORED:
        // The local adapter's indicator is cleared and the budgets restored before the run ends
        // with error_no_interference.
        if (local->index < COEX_MAX_DEVICES)
            cur.ctrl[local->index].meas.ind = 0;
        COEX_ERR(Fsm,
                 "An error occurred: Device %s has reset its prescaler back-off settings to the "
                 "previous ones\n",
                 mac.c_str());
        cfg_tries_ = kTries;
        cfg_timeouts_ = kTimeouts;
        fail("error_no_interference");
        break;
    default:
        retry_or_fail(r,
                      SRetry{cfg_timeouts_, cfg_tries_, kEvConfigure,
                             "Too many tries: Could not set prescaler back-off for device %s\n",
                             "Timeout: Could not set prescaler back-off for device %s\n",
                             "An error occurred: Could not set prescaler back-off for device %s\n",
                             true, "configuration_vek", [&] {
                                 // The final failure sets the local adapter's lst before
                                 // finishing.
                                 ls.lst = 1;
                                 fail("error_adjust_adapter");
                             }});
        break;
    }
}

// The undo step shared by the check and the stop. The first attempt sends the local adapter's
// bands with the attenuation lowered, and every attempt collects the result. A send failure
// returns COEX_ERR_ERROR, which retry_or_fail ends at once.
ECoexErrCode CCoexFsm::resend_lowered_backoff(uint8_t timeouts) {
    plc::CDevice *local = m_.local;
    if (timeouts == kTimeouts) {
        plc::BandTable bands{};
        size_t n = 0;
        for (const SCoexBand &b : local->status.psd) {
            if (!b.stop)
                continue;
            // Example: 10 and 6 become 5 and 1, while 4 and 9 become 0 and 0. Bands with a zero
            // stop are dropped, and later bands move up.
            bool both = b.att_start > 4 && b.att_stop > 4;
            bands[n++] = SCoexBand{b.start, static_cast<int8_t>(both ? b.att_start - kAttStep : 0),
                                   b.stop, static_cast<int8_t>(both ? b.att_stop - kAttStep : 0)};
        }
        if (local->set_prescaler_backoff(*service_, std::span<const SCoexBand>(bands.data(), n),
                                         nullptr) != 0)
            return COEX_ERR_ERROR;
    }
    return local->take_last_result();
}

// p refers to the caller's counters, so changes here persist for the next attempt. Ending restores
// both counters, releases the local back-off and calls p.fail.
void CCoexFsm::retry_or_fail(ECoexErrCode r, const SRetry &p) {
    auto mac = utils::mac_text(m_.local->mac);
    auto end = [&](const char *text) {
        COEX_ERR(Fsm, text, mac.c_str());
        p.timeouts = kTimeouts;
        p.tries = kTries;
        service_->release_backoff(m_.local->mac); // its confirmation is no longer awaited
        p.fail();
    };
    switch (r) {
    case COEX_ERR_TRY_AGAIN:
    case COEX_ERR_PREV_ONGOING:
        // Sent again at the next step.
        p.timeouts = kTimeouts;
        // Example: three try-again answers in a row end the attempt on the third. The restored
        // timeouts counter makes each retry send again.
        if (--p.tries == 0)
            end(p.too_many);
        else
            continue_with(p.again);
        break;
    case COEX_ERR_UNKNOWN:
        // No confirmation yet: collected again 5 s later.
        if (--p.timeouts == 0) {
            end(p.timeout);
            break;
        }
        // Cleared so the next step does not repeat the attempt at once; the timer brings it back.
        if (m_.event == p.again)
            m_.event = kEvNext;
        // Only retries inside a run lengthen the countdown; reset_plc passes false.
        if (p.adds_time) {
            remaining_ += kRetryS;
            c_.store.current().remaining = remaining_;
            publish(p.tag);
        }
        schedule_event(p.again, kRetryS);
        break;
    default: end(p.other); break;
    }
}

// A final failure publishes error_text and finishes the run.
void CCoexFsm::undo_failed(ECoexErrCode r, uint8_t &timeouts, uint8_t &tries, uint32_t again,
                           const char *error_text, const char *tag) {
    retry_or_fail(
        r, SRetry{timeouts, tries, again,
                  "Too many tries: Could not reset prescaler back-off for device %s\n",
                  "Timeout: Could not reset prescaler back-off for device %s\n",
                  "An error occurred: Could not reset prescaler back-off or MinPsdIdx for device "
                  "%s\n",
                  true, tag, [&] {
                      set_error(error_text, tag);
                      continue_with(kEvFinalize);
                  }});
}

// fresh false means no new adapter data came back, and check_blind_ then treats the configuration
// as lost. With no loss, the run goes to its second pass. Otherwise the configuration is undone,
// the setup stepped back and the run ended with error_adapter_lost.
void CCoexFsm::check_plc_after_config(bool fresh) {
    if (!fresh && !check_blind_) {
        // The adapters cannot be seen after the configuration: as good as lost.
        COEX_ERR(Fsm, "No adapter data after the configuration: undoing it\n");
        // check_blind_ survives retries of the undo, so a later fresh answer still undoes; a
        // completed undo or counters_back clears it.
        check_blind_ = true;
    }
    unsigned lost = 0;
    for (size_t i = 0; i < c_.devices.count(); ++i)
        lost += c_.devices.at(i)->check_lost() ? 1 : 0;
    c_.store.current().lst += lost;
    if (!lost && !check_blind_) {
        continue_with(kEvSyncStay);
        return;
    }
    plc::CDevice *local = m_.local;
    SCoexDevStatus &ls = local->status;
    ECoexErrCode r = COEX_ERR_OK; // nothing to undo is success
    if (ls.pre_adj) {
        r = resend_lowered_backoff(check_timeouts_);
    } else if (ls.pmin_adj) {
        // Example: psel 10 gives 7, which is sent only when 7 >= pmin. With pmin 8 nothing is sent
        // and the undo counts as done; psel 2 gives 0.
        unsigned index = ls.psel <= 3 ? 0 : ls.psel - 3u;
        if (index >= ls.pmin && local->set_min_psd_index(*service_, static_cast<uint8_t>(index)))
            r = COEX_ERR_ERROR;
    }
    if (r != COEX_ERR_OK) {
        // A failed undo retries through kEvCheck, which refreshes and calls back here.
        undo_failed(r, check_timeouts_, check_tries_, kEvCheck, "error_reset_adapter_after_loss",
                    "check_plc_after_config");
        return;
    }
    check_timeouts_ = kTimeouts;
    check_tries_ = kTries;
    check_blind_ = false;
    step_back_setup();
    local_backoff_cleared_if_plain();
    set_error("error_adapter_lost", "check_plc_after_config");
    continue_with(kEvFinalize);
}

// A run not yet configured finishes at once. A configured one is undone first, over as many steps
// as its retries need.
void CCoexFsm::stop_reset() {
    if (!m_.configured) {
        m_.event = kEvFinalize;
        return;
    }
    // Full budgets mark the first attempt; retries keep their own timers.
    if (stop_timeouts_ == kTimeouts && stop_tries_ == kTries) {
        // Nothing of the run goes on while it is undone.
        cancel_run_timers();
        abandon_run_waits();
    }
    m_.event = kEvNext;
    plc::CDevice *local = m_.local;
    SCoexDevStatus &ls = local->status;
    ECoexErrCode r = COEX_ERR_ERROR;
    // pre_state 1 leads to a resent, lowered back-off. A PSD index at least 3 above the minimum is
    // lowered by 3. When neither holds, r stays COEX_ERR_ERROR, which undo_failed ends at once
    // with error_reset_adapter.
    if (ls.pre_state == 1)
        r = resend_lowered_backoff(stop_timeouts_);
    else if (ls.pmin_adjd && ls.psel >= ls.pmin + 3u)
        r = local->set_min_psd_index(*service_, static_cast<uint8_t>(ls.psel - 3)) == 0
                ? COEX_ERR_OK
                : COEX_ERR_ERROR;
    if (r != COEX_ERR_OK) {
        undo_failed(r, stop_timeouts_, stop_tries_, kEvStop, "error_reset_adapter", "stop_reset");
        return;
    }
    stop_timeouts_ = kTimeouts;
    stop_tries_ = kTries;
    step_back_setup();
    local_backoff_cleared_if_plain();
    m_.event = kEvFinalize;
}

// The new run number drops late continuations. kEvRefresh is made current, so the adapters are
// read again in monitoring.
void CCoexFsm::finalize() {
    cancel_run_timers();
    abandon_run_waits();
    ++run_;
    m_.event = kEvRefresh;
    m_.phase = 0;
    m_.mode = kModeMonitoring;
    remaining_ = 0;
    c_.store.current().remaining = 0;
    m_.current = nullptr;
    m_.configured = 0;
    counters_back();
    set_state("stopped", &SCoexStatusBlock::state_stopped, "finalize");
    store_settings();
    start_periodic();
    ctimer_unsetup_internal(nullptr, &countdown_timer_);
}

// Sets every adjustable adapter's minimum PSD index back. If the local adapter's index was not set
// back, its prescaler back-off is cleared with an empty table, and reset_in_progress_ keeps the
// awaited answer across steps.
void CCoexFsm::reset_plc() {
    plc::CDevice *local = c_.devices.first_local();
    if (!local) {
        // Answered and dropped: a later request runs normally. A reset under
        // way ends with its adapter, else it would hold back kept commands.
        if (reset_in_progress_ && m_.local)
            service_->release_backoff(m_.local->mac);
        reset_in_progress_ = false;
        reset_timeouts_ = kTimeouts;
        reset_tries_ = kTries;
        set_error("error_no_local_adapter", "reset_plc");
        m_.event = kEvNext;
        return;
    }
    m_.local = local;
    if (!reset_in_progress_) {
        // Done on the first entry only; retries reuse reset_any_ and reset_local_psd_.
        reset_any_ = reset_local_psd_ = false;
        auto set_back = [&](plc::CDevice &d) {
            SCoexDevStatus &s = d.status;
            return s.pmin_adj && s.psel != s.pmin && d.set_min_psd_index(*service_, s.pmin) == 0;
        };
        for (size_t i = 0; i < c_.devices.count(); ++i) {
            plc::CDevice *d = c_.devices.at(i);
            if (d->mac != local->mac && set_back(*d))
                reset_any_ = true;
        }
        if (set_back(*local))
            reset_any_ = reset_local_psd_ = true;
    }
    // The empty table is sent only on the first attempt; later attempts collect.
    if (!reset_local_psd_ && local->status.pre_adj && reset_timeouts_ == kTimeouts &&
        local->set_prescaler_backoff(*service_, {}, nullptr) == 0)
        reset_in_progress_ = true;
    auto failed = [&] {
        set_error("error_reset_adapter", "reset_plc");
        reset_timeouts_ = kTimeouts;
        reset_tries_ = kTries;
        reset_in_progress_ = false;
        m_.event = kEvRefresh;
    };
    ECoexErrCode r = COEX_ERR_OK;
    if (!reset_in_progress_) {
        // Nothing could be set back and no answer is awaited, so the reset fails at once.
        if (!reset_any_) {
            COEX_ERR(Fsm, "An error occurred: Could not reset prescaler back-off or MinPsdIdx "
                          "during reset\n");
            return failed();
        }
    } else {
        r = local->take_last_result();
    }
    switch (r) {
    case COEX_ERR_OK: {
        reset_timeouts_ = kTimeouts;
        reset_tries_ = kTries;
        reset_in_progress_ = false;
        // The cleared state goes into a new setup with ctrl_en, which store_settings then has the
        // configuration manager store.
        next_setup_with_ctrl_en();
        local->status.pre_state = 0;
        set_state("default", &SCoexStatusBlock::state_default, "reset_plc");
        store_settings();
        m_.current = nullptr;
        m_.configured = 0;
        m_.event = kEvRefresh;
        break;
    }
    default:
        // adds_time is false because a reset has no countdown.
        retry_or_fail(r,
                      SRetry{reset_timeouts_, reset_tries_, kEvDefault,
                             "Too many tries: Could not reset prescaler back-off for device %s\n",
                             "Timeout: Could not reset prescaler back-off for device %s\n",
                             "An error occurred: Could not reset prescaler back-off or "
                             "MinPsdIdx during reset\n",
                             false, "reset_plc", failed});
        break;
    }
}

// Mode 2: config sync.

void CCoexFsm::mode_config_sync() {
    // In config sync, a kEvRefresh re-reads the adapters and restarts at the load, taking the
    // local adapter from the new data.
    switch (m_.event) {
    case kEvNext: m_.event = next_event(); break;
    case kEvRefresh:
        m_.event = kEvNext;
        refresh(true, [this](bool) {
            if (m_.mode != kModeConfigSync)
                return;
            m_.local = c_.devices.first_local();
            load_asked_ = false;
            continue_with(kEvConfigLoad);
        });
        break;
    case kEvRefresh2:
        // Adapters that came meanwhile: the walk, or the end of the sync, sees them.
        m_.event = kEvNext;
        refresh(false, nullptr);
        break;
    case kEvStart:
    case kEvDefault:
        // Kept, in order, for after the sync; the machine goes on waiting.
        queue(m_.event);
        m_.event = kEvNext;
        break;
    case kEvConfigLoad: config_load(); break;
    case kEvConfigSync: config_sync(); break;
    case kEvLeaveSync: leave_config_sync(); break;
    case kEvSyncResponse: check_plc_prescaler_response(); break;
    default: m_.event = kEvNext; break;
    }
}

// Runs in two steps. The first asks the configuration manager to load and waits kConfigLoadS; the
// second copies the saved configs from the shared block under a reader lock. Any entry with a
// non-zero MAC leads to the sync walk, otherwise the sync ends.
void CCoexFsm::config_load() {
    if (!load_asked_) {
        load_asked_ = true;
        utils::vek_cm_load();
        schedule_event(kEvConfigLoad, kConfigLoadS);
        m_.event = kEvNext;
        return;
    }
    load_asked_ = false;
    // Zeroed first, so a lock that is not held leaves no saved entries, and the sync ends.
    std::memset(saved_, 0, sizeof saved_);
    {
        utils::CShmLock lock(c_.store.handle(), "config_load", utils::CShmLock::Reader,
                             coex::EModule::Fsm);
        if (lock.held())
            std::memcpy(saved_, c_.store.block()->saved, sizeof saved_);
    }
    bool any = std::any_of(std::begin(saved_), std::end(saved_),
                           [](const SCoexSavedConfig &s) { return !utils::mac_is_zero(s.mac); });
    m_.event = any ? kEvConfigSync : kEvLeaveSync;
}

// check_adapters and leave_config_sync use this test to start another walk.
bool CCoexFsm::unsynced_saved_adapter() const {
    for (const SCoexSavedConfig &cfg : saved_) {
        if (utils::mac_is_zero(cfg.mac))
            continue;
        coex::Mac mac;
        std::memcpy(mac.data(), cfg.mac, mac.size());
        const plc::CDevice *d = c_.devices.find(mac);
        if (d && !d->sync_seen && d->status.pre_state == 0 &&
            d->status.stat <= COEX_DEV_ACTIVE_AND_LINK)
            return true;
    }
    return false;
}

// Sends at most one back-off per walk. Absent adapters and those with a back-off state are
// skipped, inactive ones get 3, and the first sendable one gets its saved bands and 2. A saved
// entry with a MAC other than the local adapter's cancels the walk.
void CCoexFsm::config_sync() {
    bool sent = false;
    ctrl_en_synced_ = false;
    // The adapters may have come after the sync began.
    if (plc::CDevice *local = c_.devices.first_local())
        m_.local = local;
    // Each saved adapter present is marked seen before the walk. unsynced_saved_adapter then
    // reports only adapters that came later or were unmarked below.
    for (const SCoexSavedConfig &cfg : saved_) {
        coex::Mac mac;
        std::memcpy(mac.data(), cfg.mac, mac.size());
        if (plc::CDevice *d = c_.devices.find(mac))
            d->sync_seen = true;
    }
    for (const SCoexSavedConfig &cfg : saved_) {
        if (utils::mac_is_zero(cfg.mac))
            continue;
        coex::Mac mac;
        std::memcpy(mac.data(), cfg.mac, mac.size());
        plc::CDevice *d = c_.devices.find(mac);
        if (!d || d->status.pre_state != 0)
            continue;
        // Marks sync_cncl, moves to a new setup with ctrl_en and ends the walk; entries after it
        // are not looked at.
        if (m_.local && m_.local->mac != mac) {
            COEX_ERR(Fsm, "Local adapter differs from the previous one; skipping sync...\n");
            c_.store.current().sync_cncl = 1;
            publish("config_sync"); // the mark reaches the block before the setup changes
            next_setup_with_ctrl_en();
            publish("config_sync");
            break;
        }
        if (d->status.stat == COEX_DEV_INACTIVE) {
            d->status.pre_state = 3;
            continue;
        }
        if (sent) {
            // The service takes one back-off at a time: this one's turn comes
            // right after the collect, not at the next refresh.
            d->sync_seen = false;
            continue;
        }
        size_t n = used_bands(cfg.band);
        SCoexBand bands[COEX_BANDS];
        // The full table is copied, but only the first n bands are sent.
        std::memcpy(bands, cfg.band, sizeof bands);
        if (d->set_prescaler_backoff(*service_, std::span<const SCoexBand>(bands, n), nullptr) ==
            0) {
            d->status.pre_state = 2;
            sent = true;
        } else {
            d->status.pre_state = 3;
        }
    }
    if (sent) {
        // kEvSyncResponse collects the answers after kConfigLoadS.
        schedule_event(kEvSyncResponse, kConfigLoadS);
        m_.event = kEvNext;
    } else {
        m_.event = kEvLeaveSync;
    }
}

// Collects the walk's answers. Confirmed adapters count in pre_syncd. Those not confirmed or
// refused get 3, for check_adapters to retry after a later refresh. The sync is then left, which
// may start another walk.
void CCoexFsm::check_plc_prescaler_response() {
    bool confirmed = false, given_up = false;
    for (size_t i = 0; i < c_.devices.count(); ++i) {
        plc::CDevice *d = c_.devices.at(i);
        if (d->index >= COEX_MAX_DEVICES || (d->status.pre_state != 1 && d->status.pre_state != 2))
            continue;
        ECoexErrCode r = d->take_last_result();
        if (r == COEX_ERR_UNKNOWN && d->status.pre_state == 1)
            continue; // confirmed and collected by an earlier walk
        if (r == COEX_ERR_UNKNOWN && d->status.pre_state == 2) {
            // Not confirmed in time: failed (sent again at the next refresh),
            // and a late confirmation is ignored.
            service_->give_up_backoff(d->mac);
            if (d->status.pre_state == 2) {
                ++d->status.uk;
                d->status.pre_state = 3;
            }
            given_up = true;
        }
        // An unknown answer given up above falls through here and is logged as an error; its state
        // is already 3.
        if (r == COEX_ERR_OK) {
            ++d->status.pre_syncd;
            confirmed = true;
            continue;
        }
        if (r != COEX_ERR_TRY_AGAIN && r != COEX_ERR_PREV_ONGOING)
            COEX_ERR(Fsm, "Error: Could not set prescaler back-off for device #%u\n", d->index);
        if (d->status.pre_state == 2) {
            // Try again, ongoing: not applied either; the next refresh retries.
            d->status.pre_state = 3;
            given_up = true;
        }
    }
    // ctrl_en_synced_ is reset by each config_sync, so control is enabled at most once per walk.
    if (confirmed && !ctrl_en_synced_) {
        ctrl_en_synced_ = true;
        c_.store.current().ctrl_en = 1;
        publish("check_plc_prescaler_response");
    } else if (given_up) {
        publish("check_plc_prescaler_response"); // the failed adapters' state
    }
    m_.event = kEvLeaveSync;
}

void CCoexFsm::leave_config_sync() {
    if (unsynced_saved_adapter()) {
        // One came after the walk: its saved bands are sent now.
        m_.event = kEvConfigSync;
        return;
    }
    // Control is enabled when any adapter has a raised PSD index or a pre_state of 1.
    bool adjusted = false;
    for (size_t i = 0; i < c_.devices.count(); ++i) {
        const SCoexDevStatus &s = c_.devices.at(i)->status;
        adjusted = adjusted || s.pmin_adjd || s.pre_state == 1;
    }
    if (adjusted) {
        c_.store.current().ctrl_en = 1;
        publish("leave_config_sync");
    }
    // Commands kept meanwhile run from monitoring, on a fresh refresh.
    m_.mode = kModeMonitoring;
    m_.event = kEvNext;
}

} // namespace fsm
