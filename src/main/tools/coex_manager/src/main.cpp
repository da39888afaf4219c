// main: command line, start-up, the main loop with its 10-s tick, signals,
// inter-process messages, the support report, the debug keyboard and the
// orderly end of coex_manager.
#include "support_channel.h"

#include <coex/coex_input.h>
#include <coex/coex_log.h>
#include <coex/coex_utils.h>
#include <coex/fsm.h>
#include <coex/report.h>

#include <crashguard/crashguard.h>
#include <lineshm/lineshm.h>
#include <vekcsock/csock.h>
#include <vekcsock/ctimer.h>
#include <vekcsock/vekipc.h>
#include <vekwdt/vekwdt.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

#define MAIN_ERR(...) COEX_ERR(Main, __VA_ARGS__)

// How long the end waits for a reader that holds the status block's lock (in
// tenths of a second): the store retries every second, so at least twice.
constexpr unsigned long kLastWriteDs = 25;

// Set only by on_signal, for SIGINT and SIGTERM. run's loop checks it each time csock_select
// returns, so the daemon stops after the current wake-up has finished its machine step.
volatile sig_atomic_t g_stop = 0;
// The blocks the crash callback writes into.
dsl_shm_if *g_status_shm = nullptr;
// Both crash pointers are set only after their block is registered. cleanup sets each back to NULL
// before that block is unregistered, so on_crash never writes into a block that has gone.
dsl_shm_if *g_dsl_shm = nullptr;

// SIGHUP gets this handler too, so it no longer ends the process. Only SIGINT and SIGTERM ask for
// the end.
void on_signal(int sig) {
    if (sig != SIGHUP)
        g_stop = 1;
}

// Writes the crash record into each block that is still registered: the status block first, then
// the DSL block.
void on_crash(int sig) {
    if (g_status_shm)
        dsl_shared_memory_interface_write_crashlog(g_status_shm, 1, sig);
    if (g_dsl_shm)
        dsl_shared_memory_interface_write_crashlog(g_dsl_shm, 1, sig);
}

// Member order matters: fsm_ is built from store_, devices_ and dsl_, which are declared before it
// and so are constructed first.
class CDaemon {
public:
    // The support channel gets a callback, so each support request builds a fresh report from the
    // current state.
    explicit CDaemon(const coex::SOptions &o)
        : opt_(o), fsm_(fsm::SComponents{store_, devices_, dsl_}),
          support_([this] { return support_report(); }) {}
    int run();

private:
    bool start();
    void last_write();
    void cleanup();
    std::string support_report();
    static void on_ipc(vekipc *ipc, void *self, char *msg, int size, const char *sender);
    void handle_ipc(char *msg, int size);
    static int on_stdin(int fd, void *self);
    void handle_key(const coex::SKey &k);
    static void on_tick(void *record, void *self);
    void count_command(uint32_t SCoexStatusBlock::*counter);
    void new_cleared_setup();

    coex::SOptions opt_;
    setup_store::CSetupStore store_;
    plc::CDeviceList devices_;
    dsl::CDslMeasurement dsl_;
    fsm::CCoexFsm fsm_;
    coex::CSupportChannel support_;
    dsl_shm_if *status_ = nullptr;
    vekipc *ipc_ = nullptr;
    csock *stdin_watch_ = nullptr;
    coex::CKeyLines keys_;
    // cm_ and wdt_ record what start set up, so cleanup undoes only those parts.
    bool cm_ = false;
    bool wdt_ = false;
    int tick_timer_ = 0;
    // Set by on_tick from the timer and consumed by run's loop, which does the tick's work outside
    // the timer callback.
    bool tick_ = false;
    unsigned long ticks_ = 0;
    // These indexes advance on every press of B or b, even when no adapter has that index.
    uint32_t backoff_clear_index_ = 0; // key B
    uint32_t backoff_band_index_ = 0; // key b
};

// The steps run in a fixed order. On any false, run calls cleanup, which copes with a start that
// stopped part way.
bool CDaemon::start() {
    if (!support_.create())
        return false;
    // daemon(1, 0) keeps the working directory and redirects the standard streams. main refuses
    // -keyboard together with daemon mode, so the stdin watch never meets the redirected input.
    if (opt_.daemon && daemon(1, 0) != 0) {
        MAIN_ERR("daemon failed: %s\n", std::strerror(errno));
        return false;
    }
    coex::log(coex::EModule::Main, coex::ELevel::Force, "Vek %s v%s\n", report::kProgram,
              report::kVersion);

    install_crash_handler_with_callback("coex_manager", on_crash);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        if (sigaction(s, &sa, nullptr) != 0)
            MAIN_ERR("Error installing signal handler\n");
    // A support client that leaves mid-report must not end the daemon.
    signal(SIGPIPE, SIG_IGN);

    if (watchdog_csock_init("coex_manager") < 0)
        MAIN_ERR("watchdog_csock_init() failed, starting without watchdog\n");
    else
        wdt_ = true;

    // Without the status block the daemon does not run. status_ is reset so that cleanup
    // unregisters nothing.
    if (dsl_shared_memory_interface_register(COEX_STATUS_KEY, COEX_STATUS_SIZE, &status_) != 0) {
        status_ = nullptr;
        MAIN_ERR("dsl_shared_memory_interface_register failed\n");
        return false;
    }
    g_status_shm = status_;
    // The four setups start cleared. With state text "stopped", copy_all puts them all into the
    // block before anything else can read it.
    store_.init(status_, opt_.ctrl_en);
    store_.set_state_text("stopped");
    store_.copy_all("main");

    ipc_ = vekipc_create("coex_manager");
    if (!ipc_) {
        MAIN_ERR("vekipc_create failed\n");
        return false;
    }
    if (vekipc_msg_register(ipc_, on_ipc, this) < 0) {
        MAIN_ERR("Error while registering vekipc message handler.\n");
        return false;
    }
    // stdin is watched only in keyboard mode; otherwise stdin_watch_ stays NULL.
    if (opt_.keyboard)
        stdin_watch_ = csock_add_fd(0, "stdin", on_stdin, this);

    if (utils::vek_cm_init() != 0) {
        MAIN_ERR("utils::vek_cm_init failed\n");
        return false;
    }
    cm_ = true;
    if (dsl_.init() != 0) {
        MAIN_ERR("dsl::init failed\n");
        return false;
    }
    g_dsl_shm = dsl_.handle();
    if (fsm_.init(opt_.thresholds, opt_.continuous) != 0) {
        MAIN_ERR("fsm::init failed\n");
        return false;
    }
    // Periodic timer delivered in the loop. With the same argument form, last_write passes 25 with
    // 10 for its 2.5 s, so 10 with 1 reads as the 10-s tick that run adds to Dur.
    if (ctimer_setup_internal(nullptr, &tick_timer_, CTIMER_DELIVER_LOOP, CTIMER_PERIODIC, 10, 1,
                              on_tick, this, 0, 0) != 0) {
        MAIN_ERR("ctimer_periodic");
        return false;
    }
    // Because tick_ starts true, the first pass of the loop counts a tick at once.
    tick_ = true;
    dsl_.reset_run_min();
    fsm_.schedule_event(fsm::kEvRefresh, 3);
    // A support pipe that cannot be opened is only logged; the daemon runs without it.
    if (!support_.open())
        MAIN_ERR("Opening supportdata cmd pipe failed\n");
    return true;
}

// A write deferred by a reader's lock, and the store request it carries, get
// one bounded last chance before the end; the loop runs meanwhile, the
// machine no longer.
void CDaemon::last_write() {
    // Nothing to do when nothing is pending or when one more write succeeds. Otherwise the loop
    // keeps running, so the store's one-second retry timer can fire, until the write lands or 2.5
    // s pass.
    if (!store_.pending() || store_.write("cleanup"))
        return;
    bool over = false;
    int timer = 0;
    // A capture-less lambda converts to the plain callback. It sets the local flag over through
    // the pointer that was passed.
    auto expired = [](void *, void *flag) { *static_cast<bool *>(flag) = true; };
    if (ctimer_setup_internal(nullptr, &timer, CTIMER_DELIVER_LOOP, CTIMER_ONCE, kLastWriteDs, 10,
                              expired, &over, 0, 0) != 0)
        return;
    // csock_select(-1) blocks until some event. Both the store's retry and this one-shot timer
    // wake it.
    while (store_.pending() && !over)
        csock_select(-1);
    // The timer points at the local over, so it is freed before return even when it has already
    // fired.
    ctimer_free_internal(nullptr, &timer);
    if (store_.pending())
        MAIN_ERR("status block still locked at the end: last write given up\n");
}

// Each step is guarded or reset to its empty value, so cleanup works after a start that failed at
// any point.
void CDaemon::cleanup() {
    fsm_.exit();
    if (cm_)
        utils::vek_cm_exit();
    cm_ = false;
    if (wdt_)
        watchdog_csock_release();
    wdt_ = false;
    if (ipc_) {
        vekipc_msg_unregister(ipc_);
        vekipc_destroy(ipc_);
    }
    ipc_ = nullptr;
    csock_close(stdin_watch_);
    stdin_watch_ = nullptr;
    ctimer_free_internal(nullptr, &tick_timer_);
    g_dsl_shm = nullptr;
    dsl_.exit();
    g_status_shm = nullptr;
    dsl_shared_memory_interface_unregister(status_);
    status_ = nullptr;
    support_.close();
    coex::remove_fifos_if_unused();
    coex::log_close();
}

// A failed start returns 1 after cleanup. A stop by signal returns 0 after the last write.
int CDaemon::run() {
    if (!start()) {
        cleanup();
        return 1;
    }
    while (!g_stop) {
        // While the machine is busy the select only polls, so step runs again at once. Otherwise
        // the loop sleeps until a tick, an IPC message, a socket or stdin wakes it.
        csock_select(fsm_.busy() ? 0 : -1);
        if (tick_) {
            tick_ = false;
            ++ticks_;
            // Each tick adds 10 s to the current setup's Dur. The report lists only setups whose
            // Dur is not 0.
            store_.current().dur += 10;
        }
        // The machine steps after every wake-up, not only on ticks.
        fsm_.step();
    }
    last_write();
    cleanup();
    return 0;
}

void CDaemon::on_tick(void *, void *self) { static_cast<CDaemon *>(self)->tick_ = true; }

// The report reads the store's own head and ring, not the shared block. The interval is truncated
// to whole seconds: 12999 ms gives 12. It is 0 while the machine has no service.
std::string CDaemon::support_report() {
    report::SReportInput in;
    in.thresholds = opt_.thresholds;
    in.block = &store_.head();
    in.setups = store_.all();
    plc::CService *svc = fsm_.service();
    in.dis_delta_s = svc ? static_cast<unsigned long>(svc->refresh_interval_ms() / 1000) : 0;
    return report::build(in);
}

void CDaemon::on_ipc(vekipc *, void *self, char *msg, int size, const char *) {
    static_cast<CDaemon *>(self)->handle_ipc(msg, size);
}

// The counter is kept in the store's head, so a write refused by a reader's lock loses nothing; a
// later write brings it.
void CDaemon::count_command(uint32_t SCoexStatusBlock::*counter) {
    store_.count(counter);
    store_.write("coex_ctrl");
}

// Empty and short messages are logged before dispatch. Start, stop and default are each counted
// before the machine acts on them.
void CDaemon::handle_ipc(char *msg, int size) {
    coex::SIpcRequest r = coex::parse_ipc(msg, size);
    if (r.kind == coex::EIpcKind::Empty || r.short_text)
        MAIN_ERR("Received vekipc event: Size %d, strlen %d\n", size, r.length);
    switch (r.kind) {
    case coex::EIpcKind::Empty: break; // nothing to terminate, nothing to do
    case coex::EIpcKind::NoWords: MAIN_ERR("Vekipc: Stringlist empty.\n"); break;
    // Writes all four setups into the block again.
    case coex::EIpcKind::ShmUpdate: store_.copy_all("coex_shm_update"); break;
    case coex::EIpcKind::CtrlStart:
        count_command(&SCoexStatusBlock::cmd_start);
        fsm_.start_test_sequence();
        break;
    case coex::EIpcKind::CtrlStop:
        count_command(&SCoexStatusBlock::cmd_stop);
        fsm_.stop();
        break;
    case coex::EIpcKind::CtrlDefault:
        count_command(&SCoexStatusBlock::cmd_default);
        fsm_.set_default();
        break;
    case coex::EIpcKind::CtrlUnknown: MAIN_ERR("Vekipc: Unknown value for 'coex_ctrl'.\n"); break;
    case coex::EIpcKind::Other: break;
    }
}

// Reads at most 256 bytes per wake-up. keys_ joins the pieces into lines and hands each finished
// line to handle_key.
int CDaemon::on_stdin(int fd, void *p) {
    auto *self = static_cast<CDaemon *>(p);
    auto act = [self](std::string_view line) { self->handle_key(coex::parse_key(line)); };
    char buf[256];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
        // The end of the input: its last line, then no more keys (and no
        // endless wake-ups).
        self->keys_.finish(act);
        csock_close(self->stdin_watch_);
        self->stdin_watch_ = nullptr;
        return 0;
    }
    self->keys_.feed(std::string_view(buf, static_cast<size_t>(n)), act);
    return 0;
}

// The run minimum is reset, so the new setup's SNR peaks count only from now on. Then the next
// ring slot is cleared.
void CDaemon::new_cleared_setup() {
    dsl_.reset_run_min();
    store_.next_cleared();
}

// Keys do nothing while the machine has no service.
void CDaemon::handle_key(const coex::SKey &k) {
    plc::CService *svc = fsm_.service();
    if (!k.key || !svc)
        return;
    auto each = [this](auto f) {
        for (size_t i = 0; i < devices_.count(); ++i)
            f(*devices_.at(i));
    };
    switch (k.key) {
    case 'S': fsm_.start_test_sequence(); break;
    case 'D': fsm_.stop(); break;
    case 'R':
        dsl_.reset_global_snr_minmax_table();
        dsl_.reset_run_min();
        break;
    case 'r': dsl_.reset_run_min(); break;
    case 'B':
        if (plc::CDevice *d = devices_.find_by_index(backoff_clear_index_++))
            d->set_prescaler_backoff(*svc, {}, nullptr);
        break;
    case 'b':
        if (plc::CDevice *d = devices_.find_by_index(backoff_band_index_++)) {
            const SCoexBand band{0, 15, 19000000, 15};
            d->set_prescaler_backoff(*svc, std::span<const SCoexBand>(&band, 1), nullptr);
        }
        break;
    // No continuation and no force: while a data request waits, this one joins it and nothing is
    // sent.
    case 'd': svc->request_adapter_data(nullptr, false); break;
    case 'f':
        each([svc](plc::CDevice &d) { d.reset(*svc, 1); });
        new_cleared_setup();
        break;
    case 'a':
    case 'm':
    case 'p': {
        // a, m and p map to Alternate, MIMO and Primary coupling. Every adapter gets it, then a
        // new setup starts.
        int coupling = k.key == 'a'   ? COEX_COUPLING_ALTERNATE
                       : k.key == 'm' ? COEX_COUPLING_MIMO
                                      : COEX_COUPLING_PRIMARY;
        each([svc, coupling](plc::CDevice &d) { d.set_coupling(*svc, coupling); });
        new_cleared_setup();
        break;
    }
    case 'h': fsm_.set_band_profile(1); break;
    case 'g': fsm_.set_band_profile(2); break;
    case 'l': fsm_.set_band_profile(4); break;
    case 't':
        // Traffic between adapters 0 and 1; the result is ignored.
        plc::generate_traffic(*svc, devices_.find_by_index(0), devices_.find_by_index(1), 150, 10,
                              [](bool) {});
        break;
    // Any other input sets adapter 0's minimum PSD index to the line's number, clamped to 0..255:
    // 300 gives 255, -4 gives 0. A new setup starts even when there is no adapter 0.
    default:
        if (plc::CDevice *d = devices_.find_by_index(0))
            d->set_min_psd_index(*svc, static_cast<uint8_t>(std::clamp(k.number, 0, 255)));
        new_cleared_setup();
        break;
    }
}

} // namespace

// Returns 1 on bad options or on -keyboard together with daemon mode, and 5 when the log cannot be
// opened. Support mode only runs the client and returns its status.
int main(int argc, char **argv) {
    coex::SOptions opt;
    if (!coex::parse_options(argc, argv, &opt)) {
        std::fputs(coex::kUsage, stderr);
        return 1;
    }
    if (opt.keyboard && opt.daemon) {
        std::fputs("Cannot enable keyboard input when running as a daemon\n", stderr);
        return 1;
    }
    if (!coex::log_open())
        return 5;
    if (opt.support) {
        int status = coex::run_support_client();
        coex::log_close();
        return status;
    }
    auto daemon = std::make_unique<CDaemon>(opt);
    return daemon->run();
}
