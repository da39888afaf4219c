// fsm: the coexistence state machine. Every step of the main loop runs the
// handler of the current mode with the current event; handlers set the next
// event or schedule event bits for later through one-shot timers.
#pragma once

#include <coex/measurement.h>
#include <coex/plc_device.h>
#include <coex/plc_service.h>
#include <coex/setup_store.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>

struct bb_eventlog;
struct csock;

namespace fsm {

// Event bits.
enum : uint32_t {
    kEvNext = 0x1,
    kEvStop = 0x2,
    kEvRefresh = 0x8,
    kEvRefresh2 = 0x10,
    kEvMonitor = 0x40,
    kEvStart = 0x80,
    kEvMeasure = 0x100,
    kEvTraffic = 0x200,
    kEvSyncLater = 0x400,
    kEvConfigure = 0x1000,
    kEvCheck = 0x2000,
    kEvFinalize = 0x4000,
    kEvBands = 0x8000,
    kEvDefault = 0x10000,
    kEvSync = 0x20000,
    kEvConfigLoad = 0x40000,
    kEvConfigSync = 0x80000,
    kEvLeaveSync = 0x100000,
    kEvSyncResponse = 0x200000,
    kEvSyncStay = 0x400000,
};

enum EMode : uint32_t { kModeMonitoring = 0, kModeMeasurement = 1, kModeConfigSync = 2 };

struct SCoexFsmMain {
    uint32_t mode = kModeConfigSync;
    uint32_t event = kEvNext;
    uint32_t phase = 0; // 0 first measuring pass, 2 the pass after a configuration
    plc::CDevice *local = nullptr;
    plc::CDevice *current = nullptr;
    uint8_t configured = 0; // a configuration was applied in this run
    uint8_t traffic = 0; // at least one test traffic succeeded in this run
};

// The components the machine drives; main owns them.
struct SComponents {
    setup_store::CSetupStore &store;
    plc::CDeviceList &devices;
    dsl::CDslMeasurement &dsl;
};

class CCoexFsm {
public:
    explicit CCoexFsm(const SComponents &c);
    ~CCoexFsm();
    CCoexFsm(const CCoexFsm &) = delete;
    CCoexFsm &operator=(const CCoexFsm &) = delete;

    // fsm::init: 0, or 1 when a timer cannot be started.
    int init(const dsl::SThresholds &thresholds, bool continuous);
    void exit();
    void step();
    // True while an event waits to be handled: the main loop then must not
    // wait in its select pass.
    bool busy() const { return m_.event != kEvNext || pending_ != 0 || queued_ready(); }

    // A one-shot timer that raises bit after seconds (0: at the next step).
    void schedule_event(uint32_t bit, unsigned seconds);
    // A run: adapter refresh, then the start event.
    void start_test_sequence() { refresh_then(kEvStart); }
    // Also ends a start whose refresh is still out or that waits for the sync.
    void stop();
    void set_default();
    // Debug keys h, g, l.
    void set_band_profile(uint32_t profile) { profile_ = profile; }

    plc::CService *service() { return service_.get(); }
    const SCoexFsmMain &state() const { return m_; }
    const dsl::SThresholds &thresholds() const { return th_; }
    uint32_t pending() const { return pending_; }

private:
    struct STimer; // a one-shot timer's record

    uint32_t next_event();
    void mode_monitoring_only();
    void mode_measurement_and_configuration();
    void mode_config_sync();

    // An adapter-data request whose continuation runs when the confirmation
    // has been handled (at once when the request cannot be sent).
    void refresh(bool force, std::function<void(bool fresh)> then);
    // A command's event once a refresh has brought the adapters it runs on.
    void refresh_then(uint32_t event);
    // A command kept while the machine could not take it runs once it idles
    // in monitoring; while a reset waits for its answer, only the reset's own
    // retry (kept during a sync) goes on.
    bool queued_ready() const {
        return !queued_.empty() && m_.mode == kModeMonitoring && commands_out_ == 0 &&
               (!reset_in_progress_ ||
                std::find(queued_.begin(), queued_.end(), kEvDefault) != queued_.end());
    }
    void queue(uint32_t event);
    // An adapter with a saved configuration that no sync has seen yet.
    bool unsynced_saved_adapter() const;
    void monitoring_measurement();
    void report_indicators(uint32_t ind);
    void check_adapters();
    uint32_t measurement_duration(plc::CDevice *local) const;
    void start_run();
    void start_traffic();
    void on_traffic_result(bool failure);
    void wait_for_dsl_sync(bool advancing);
    void configuration_vek();
    // fresh: the refresh before it brought the daemon's answer.
    void check_plc_after_config(bool fresh);
    void stop_reset();
    void finalize();
    void reset_plc();
    void config_load();
    void config_sync();
    void check_plc_prescaler_response();
    void leave_config_sync();

    // The local adapter's back-off bands sent again with lower attenuations
    // (while timeouts is still at its start value), then its last result.
    ECoexErrCode resend_lowered_backoff(uint8_t timeouts);
    // What a result other than success does to a request that is retried:
    // try again (at once, up to tries), no confirmation yet (again in 5 s,
    // up to timeouts) or any other error; the log texts name the local
    // adapter; fail ends the attempt.
    struct SRetry {
        uint8_t &timeouts;
        uint8_t &tries;
        uint32_t again; // the event that tries again
        const char *too_many, *timeout, *other;
        bool adds_time; // a 5-s wait adds to the run's remaining time
        const char *tag;
        std::function<void()> fail;
    };
    void retry_or_fail(ECoexErrCode r, const SRetry &p);
    // The failed results of an undo of the local adapter's configuration.
    void undo_failed(ECoexErrCode r, uint8_t &timeouts, uint8_t &tries, uint32_t again,
                     const char *error_text, const char *tag);
    // Sets the next event from a continuation; an event already waiting
    // goes back among the pending ones instead of being lost.
    void continue_with(uint32_t event);
    void counters_back();
    // The run's requests whose confirmations nobody waits for any more.
    void abandon_run_waits();

    void choose_band_profile();
    void publish(const char *tag);
    void set_state(const char *text, uint32_t SCoexStatusBlock::*counter, const char *tag);
    void set_error(const char *text, const char *tag);
    void store_settings();
    void next_setup_with_ctrl_en();
    void step_back_setup();
    void local_backoff_cleared_if_plain();
    void start_periodic();
    void stop_periodic();
    void cancel_run_timers();
    void cancel_timers(uint32_t bits);
    plc::CDevice *next_adapter(const plc::CDevice *d) const;
    static void on_timer(void *record, void *self);
    static void on_periodic(void *record, void *self);
    static int on_dsl_event(int fd, void *self);

    SComponents c_;
    SCoexFsmMain m_;
    dsl::SThresholds th_;
    bool continuous_ = false;
    uint32_t pending_ = 0;
    std::unique_ptr<plc::CService> service_;
    std::list<std::unique_ptr<STimer>> timers_;
    int refresh_timer_ = 0, monitor_timer_ = 0, countdown_timer_ = 0; // timer records
    bool countdown_fired_ = false;
    uint32_t remaining_ = 100;
    uint32_t elapsed_ = 0;
    uint32_t profile_ = 0;
    uint64_t run_ = 0; // counts runs, so late continuations know theirs
    dsl::SRunStart run_start_;

    // Retry counters.
    uint8_t cfg_timeouts_ = 10, cfg_tries_ = 3;
    uint8_t check_timeouts_ = 10, check_tries_ = 3;
    uint8_t stop_timeouts_ = 10, stop_tries_ = 3;
    uint8_t sync_tries_ = 5;
    uint8_t reset_timeouts_ = 10, reset_tries_ = 3;
    bool reset_in_progress_ = false;
    bool reset_local_psd_ = false;
    bool reset_any_ = false;
    bool check_blind_ = false; // the check saw no adapter data: undo as for a loss

    // Commands: kept in order while the machine cannot take them; the refreshes
    // of those under way; starts and stops counted, so that a start's refresh
    // that a stop overtook starts nothing.
    std::deque<uint32_t> queued_;
    unsigned commands_out_ = 0;
    uint64_t starts_ = 0;
    // Defaults asked, and asked before the latest start.
    uint64_t defaults_asked_ = 0, defaults_at_start_ = 0;
    // Start refreshes out, and whether a default came after a start that has
    // not begun yet: that default runs after the start, even when a reset
    // under way took it in.
    unsigned starts_out_ = 0;
    bool default_after_start_ = false;

    // Config sync.
    bool load_asked_ = false;
    bool ctrl_en_synced_ = false;
    SCoexSavedConfig saved_[COEX_MAX_DEVICES]{};

    // Event-log marks.
    bool snr_sent_ = false, sync_sent_ = false, crc_sent_ = false;

    int event_fd_ = -1;
    csock *event_watch_ = nullptr;
    bb_eventlog *eventlog_ = nullptr;
};

} // namespace fsm
