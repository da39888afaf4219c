// The coexistence daemon's campaign: coex_manager against the DSL, powerline
// and configuration simulators on the stepped clock; commands from up to three
// clients at random times; confirmations at once, held and given late, never,
// failed, stale or malformed; peers and the daemon restarted (SIGTERM,
// SIGKILL). After every step and after a quiet end: the status block
// consistent, every run within its bound, no confirmation counted twice, the
// commands counted and the last one answered, the saved back-off applied, the
// stored settings whole, the daemon ending when told.
#include <campaign/campaign.h>

#include <coex/coex_layout.h>
#include <lineshm/lineshm.h>
#include <powerline/service_interface.h>
#include <vekcsock/vekcsock_test.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "daemon_rig.h"

namespace {

using campaign::Json;
using campaign::Rng;
using campaign::Verdict;
using coextest::kLocal;
using coextest::kRemote;
using coextest::kThird;

// The longest run: two passes over the adapters with every wait at its bound
// (traffic 2 x 50 s, five DSL sync waits of 30 s each), the configuration's ten
// collects, the check's, and the adapter data of the start.
constexpr double kRunBoundS = 1500;
// Long enough for the 900-s refresh, a load of 60 s and a collect of 60 s.
constexpr double kQuietS = 1100;
// Band written to the configuration simulator as the local adapter's saved back-off when the setup
// step asks for it. The final check compares it as text against dev[0].psd[0], printed
// start:att_start:stop:att_stop.
const char *const kBand = "1800000:5:35000000:5";

// Confirmation kinds the powerline simulator can fault or answer; message_of maps each to its
// service-interface message.
const char *const kKinds[] = {"data", "backoff", "settraffic", "gettraffic"};
// The only state texts check accepts in ui_ctrl; any other fails the run.
const char *const kTexts[] = {"stopped", "running_phase_one", "running_phase_two", "default"};
// The accepted error texts, where the empty string means no error is shown.
const char *const kErrors[] = {"",
                               "error_no_interference",
                               "error_adjust_adapter",
                               "error_adapter_lost",
                               "error_reset_adapter_after_loss",
                               "error_reset_adapter",
                               "error_no_local_adapter",
                               "error_no_local_vek_adapter",
                               "error_insufficient_adapters"};

// Any kind other than the first three maps to MsgGetGenerateTraffic.
uint16_t message_of(const std::string &kind) {
    namespace SI = ServiceInterface;
    return kind == "data"         ? SI::MsgGetAdapterData
           : kind == "backoff"    ? SI::MsgSetPrescalerBackOff
           : kind == "settraffic" ? SI::MsgSetGenerateTraffic
                                  : SI::MsgGetGenerateTraffic;
}

// Two lower-case digits per byte, e.g. {0x0a, 0xff} gives "0aff"; x holds two digits and the
// terminator.
std::string hex(const std::vector<uint8_t> &b) {
    std::string s;
    char x[3];
    for (uint8_t c : b) {
        std::snprintf(x, sizeof x, "%02x", c);
        s += x;
    }
    return s;
}

// user: runs, stops and defaults asked (else only reports and block updates).
Json step(Rng &rng, bool user) {
    // Sixteen equally likely outcomes: 0-3 a command, 4-6 a wait, 7-8 a fault, 9 an answer, 10 a
    // stale confirmation, 11 garbage, 12-13 an adapter change, 14-15 a restart.
    switch (rng.below(16)) {
    case 0:
    case 1:
    case 2:
    case 3: {
        // start is listed twice, so it is picked twice as often; without user only shm_update and
        // status are sent.
        static const char *const what[] = {"start",   "start",      "stop",
                                           "default", "shm_update", "status"};
        static const char *const look[] = {"shm_update", "status"};
        return {{"op", "cmd"},
                {"what", user ? rng.pick(what) : rng.pick(look)},
                {"client", rng.range(1, 3)}};
    }
    case 4:
    case 5:
    case 6: {
        static const int spans[] = {1, 3, 5, 10, 30, 55, 61, 65, 120, 300};
        return {{"op", "wait"}, {"s", rng.pick(spans)}};
    }
    case 7:
    case 8: {
        // hold is listed twice. The code only matters for "error", because step passes the other
        // modes on by name.
        static const char *const how[] = {"silent", "hold", "hold", "error"};
        static const int codes[] = {375, 377, 378, 379, 1};
        return {{"op", "fault"},
                {"kind", rng.pick(kKinds)},
                {"how", rng.pick(how)},
                {"code", rng.pick(codes)}};
    }
    case 9: return {{"op", "answer"}, {"kind", rng.pick(kKinds)}};
    case 10: {
        static const int results[] = {0, 0, 375, 1};
        return {{"op", "stale"},
                {"kind", rng.pick(kKinds)},
                {"tag", rng.range(0, 8)},
                {"result", rng.pick(results)}};
    }
    case 11: {
        std::vector<uint8_t> b(static_cast<size_t>(rng.range(3, 16)));
        for (uint8_t &c : b)
            c = static_cast<uint8_t>(rng.below(256));
        return {{"op", "garbage"}, {"hex", hex(b)}};
    }
    case 12:
    case 13: {
        static const char *const what[] = {"restart_local", "remote_off", "remote_on", "third"};
        return {{"op", "adapter"}, {"what", rng.pick(what)}};
    }
    default: {
        static const char *const who[] = {"plc", "plc", "dsl", "cfg", "daemon", "daemon"};
        static const char *const sig[] = {"TERM", "KILL"};
        return {{"op", "restart"}, {"who", rng.pick(who)}, {"sig", rng.pick(sig)}};
    }
    }
}

// The first step is always the setup: whether a back-off is saved, the start order, and the delay
// in seconds before the late part starts. user is drawn once, so one sequence either sends run
// commands throughout or never does.
Json generate(uint64_t seed) {
    Rng rng(seed);
    Json steps = Json::array();
    static const char *const order[] = {"together", "plc_later", "adapters_later"};
    static const int later[] = {5, 10, 30, 61, 90};
    steps.push_back({{"op", "setup"},
                     {"saved", rng.chance(70)},
                     {"order", rng.pick(order)},
                     {"at", rng.pick(later)}});
    bool user = rng.chance(60);
    int n = static_cast<int>(rng.range(8, 22));
    for (int i = 0; i < n; ++i)
        steps.push_back(step(rng, user));
    return steps;
}

// Each returned variant changes one field of the step toward a plainer run. Waits are halved by
// integer division (61 becomes 30, 1 is kept). A command moves to client 1, SIGKILL becomes
// SIGTERM and the setup order becomes together. Steps with nothing to simplify give an empty
// vector.
std::vector<Json> simplify(const Json &s) {
    std::vector<Json> out;
    const std::string op = s["op"];
    if (op == "wait" && s["s"].get<int>() > 1) {
        Json t = s;
        t["s"] = s["s"].get<int>() / 2;
        out.push_back(t);
    }
    if (op == "cmd" && s["client"] != 1) {
        Json t = s;
        t["client"] = 1;
        out.push_back(t);
    }
    if (op == "restart" && s["sig"] == "KILL") {
        Json t = s;
        t["sig"] = "TERM";
        out.push_back(t);
    }
    if (op == "setup" && s["order"] != "together") {
        Json t = s;
        t["order"] = "together";
        out.push_back(t);
    }
    return out;
}

// Each sequence on /var and System V objects of its own, so parallel jobs
// never meet.
bool own_namespace(std::string *why) {
    // The root mount is made private recursively before the tmpfs goes onto /var, so the new mount
    // does not propagate outside. The new IPC namespace keeps the System V status block key apart
    // from other jobs. A failure reports errno.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        *why = std::string("own namespace: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// One sequence: the rig's processes are started, each step applied, and the invariants checked
// after each step and after a quiet end.
class CRun {
public:
    Verdict run(const Json &steps);

private:
    bool up(const std::string &what);
    bool start_daemon();
    void step(const Json &s);
    bool read_block(SCoexStatusBlock &b);
    void check(bool quiet);
    // Only the first failure is kept, with its time and step, so the message points at where
    // things first went wrong.
    void fail(const std::string &what) {
        if (failure_.empty())
            failure_ = what + " (at " + std::to_string(now_s()) + " s, step " +
                       std::to_string(step_no_) + ")";
    }
    // Seconds since the rig's start on the stepped test clock.
    double now_s() const {
        return static_cast<double>(csock_test_clock_now_ms() - coextest::kStartMs) / 1000;
    }
    void wait(double s) {
        if (!rig_.advance(s))
            fail("a process never came to rest");
    }
    void count_requests();
    void restart_cfg();
    std::string saved_local();

    // Registered lazily by read_block and unregistered at the end of run.
    coextest::CRig rig_;
    std::string failure_;
    size_t step_no_ = 0;
    bool saved_ = false;
    dsl_shm_if *block_ = nullptr;

    // Of the daemon running now.
    struct SInstance {
        // Block counters are compared against these, since inst_ is reset whenever a daemon is
        // started.
        unsigned start = 0, stop = 0, dflt = 0; // commands it took
        unsigned backoffs = 0; // back-off requests the simulator received
        std::string saved; // the local adapter's first saved band at its start
        bool commanded = false; // a start, stop or default since
        // Set by restart_cfg; it turns off the saved back-off check, because the settings were
        // written back by hand.
        bool cfg_restarted = false;
        std::string last; // the last start, stop or default
        // The block's P1 and StateDefault counters read just before the last command, so the quiet
        // check can see whether either rose.
        uint32_t p1_at_last = 0, default_at_last = 0;
        // A start sent during a run need not raise P1, so it is not held to be unanswered.
        bool running_at_last = false;
        // -1 while no run is seen.
        double run_began = -1; // when the run under way was first seen
        // P1 at the last check; a change means a new run, and its timer restarts.
        uint32_t runs_seen = 0;
    } inst_;
};

bool CRun::up(const std::string &what) {
    // Starts the simulator only when it is not running; "no_adapters" starts it without adapters.
    if (!rig_.plc_sim.running() && !rig_.start_plc(what != "no_adapters")) {
        fail("the powerline simulator does not start");
        return false;
    }
    return true;
}

// The stored entries: "MAC,START:ATT:STOP:ATT,..." each.
std::vector<std::string> stored_entries(const std::string &stored) {
    std::vector<std::string> out;
    std::istringstream ss(stored);
    std::string word;
    ss >> word; // "stored"
    while (ss >> word)
        out.push_back(word);
    return out;
}

// The first saved band of the local adapter ("" without one).
std::string CRun::saved_local() {
    // Returns the text between the first and second comma of the local adapter's entry, e.g.
    // "MAC,1:2:3:4,5:6:7:8" gives "1:2:3:4". With no second comma the rest of the entry is taken,
    // and with no comma at all it returns "".
    for (const std::string &e : stored_entries(rig_.cfg("stored")))
        if (e.rfind(kLocal, 0) == 0) {
            size_t comma = e.find(',');
            return comma == std::string::npos
                       ? ""
                       : e.substr(comma + 1, e.find(',', comma + 1) - comma - 1);
        }
    return "";
}

bool CRun::start_daemon() {
    // Captures the saved band before the new daemon can change it.
    inst_ = SInstance{};
    inst_.saved = saved_local();
    std::string why;
    if (!rig_.start_daemon({}, -1, &why)) {
        fail("coex_manager does not start: " + why);
        return false;
    }
    return true;
}

// The configuration manager keeps its settings across its restarts.
void CRun::restart_cfg() {
    // The settings are read before the stop so they can be written back as "saved MAC band band
    // ...", with commas turned into spaces.
    std::vector<std::string> stored = stored_entries(rig_.cfg("stored"));
    rig_.cfg_sim.stop();
    // loops_ is lowered while the simulator is down and raised once it is up again, as in the DSL
    // restart.
    --rig_.loops_;
    if (!rig_.start_cfg()) {
        fail("the configuration simulator does not start");
        return;
    }
    ++rig_.loops_;
    for (std::string e : stored) {
        std::replace(e.begin(), e.end(), ',', ' ');
        rig_.cfg("saved " + e);
    }
    inst_.cfg_restarted = true;
    rig_.settle();
}

void CRun::count_requests() {
    if (rig_.plc_sim.running())
        inst_.backoffs += static_cast<unsigned>(coextest::count_of(rig_.plc("requests"), " 28:"));
}

bool CRun::read_block(SCoexStatusBlock &b) {
    // Registers on first use. Up to 50 attempts of the reader try-lock, settling the rig between
    // them. The whole block is copied under the lock so a write in progress is never seen half
    // done.
    if (!block_ &&
        dsl_shared_memory_interface_register(COEX_STATUS_KEY, COEX_STATUS_SIZE, &block_) != 0)
        return false;
    for (int i = 0; i < 50; ++i) {
        if (dsl_shared_memory_interface_reader_try_lock(block_, "campaign") == 0) {
            std::memcpy(&b, dsl_shared_memory_interface_address(block_), sizeof b);
            dsl_shared_memory_interface_reader_unlock(block_, "campaign");
            return true;
        }
        rig_.settle();
    }
    return false;
}

void CRun::check(bool quiet) {
    if (!rig_.daemon.running()) {
        fail("coex_manager ended by itself\n" + rig_.log());
        return;
    }
    count_requests();
    SCoexStatusBlock b;
    if (!read_block(b)) {
        fail("the status block cannot be read");
        return;
    }
    // strnlen bounds the text by the field's size, so a field filled without a terminator is still
    // read correctly.
    std::string ui(b.ui_ctrl, strnlen(b.ui_ctrl, sizeof b.ui_ctrl));
    std::string err(b.error, strnlen(b.error, sizeof b.error));
    if (std::find(std::begin(kTexts), std::end(kTexts), ui) == std::end(kTexts))
        fail("state text '" + ui + "'");
    if (std::find(std::begin(kErrors), std::end(kErrors), err) == std::end(kErrors))
        fail("error text '" + err + "'");
    // The ring holds four setups, indices 0 to 3.
    if (b.crnt_set > 3 || b.last_set > 3)
        fail("setup index out of the ring");
    bool running = ui.rfind("running", 0) == 0;
    // P1 counts runs begun, stopped counts runs ended, and P2 cannot exceed P1. A run is shown
    // exactly when one run is open, e.g. P1 3 with stopped 2 must be running.
    if (b.state_p2 > b.state_p1 || b.state_stopped > b.state_p1 ||
        b.state_p1 > b.state_stopped + 1 || running != (b.state_p1 == b.state_stopped + 1))
        fail("run counters P1 " + std::to_string(b.state_p1) + " P2 " + std::to_string(b.state_p2) +
             " stopped " + std::to_string(b.state_stopped) + " with '" + ui + "'");
    // The daemon can count no more commands than were sent to it. After the quiet end it must have
    // counted all of them.
    if (b.cmd_start > inst_.start || b.cmd_stop > inst_.stop || b.cmd_default > inst_.dflt ||
        (quiet &&
         (b.cmd_start != inst_.start || b.cmd_stop != inst_.stop || b.cmd_default != inst_.dflt)))
        fail("command counters " + std::to_string(b.cmd_start) + "/" + std::to_string(inst_.start) +
             " " + std::to_string(b.cmd_stop) + "/" + std::to_string(inst_.stop) + " " +
             std::to_string(b.cmd_default) + "/" + std::to_string(inst_.dflt));
    // Every run ends within its bound.
    if (running) {
        // The timer restarts when a run is first seen or P1 has moved on.
        if (inst_.run_began < 0 || b.state_p1 != inst_.runs_seen)
            inst_.run_began = now_s();
        inst_.runs_seen = b.state_p1;
        if (now_s() - inst_.run_began > kRunBoundS)
            fail("a run past its bound");
    } else {
        inst_.run_began = -1;
    }
    // A confirmation counts for one request at most: a late or stale one
    // never for a newer request.
    const SCoexSetup &cur = b.setup[b.crnt_set];
    // The five per-adapter outcome counters of the current setup, summed, cannot exceed the
    // back-off requests the simulator got.
    unsigned outcomes = 0;
    for (const SCoexDevStatus &d : cur.dev)
        outcomes += d.sc + d.er + d.ta + d.pb + d.po;
    if (outcomes > inst_.backoffs)
        fail("back-off outcomes " + std::to_string(outcomes) + " for " +
             std::to_string(inst_.backoffs) + " requests");
    // The stored settings are whole: known adapters, bands in order.
    std::string stored = rig_.cfg("stored");
    if (stored.rfind("stored", 0) != 0)
        fail("the configuration simulator gives no stored settings");
    for (const std::string &e : stored_entries(stored)) {
        std::string mac = e.substr(0, e.find(','));
        if (mac != kLocal && mac != kRemote && mac != kThird)
            fail("stored settings of an unknown adapter: " + e);
        // The rest after the MAC begins with a comma, so the first piece read is empty and
        // skipped.
        std::istringstream bs(e.substr(mac.size()));
        std::string band;
        unsigned long last_stop = 0;
        while (std::getline(bs, band, ',')) {
            if (band.empty())
                continue;
            unsigned long a = 0, z = 0;
            int x = 0, y = 0;
            // Each band needs four fields, a start no greater than its stop, and a start not
            // before the previous stop, e.g. "10:1:20:1,15:1:30:1" fails at 15.
            if (std::sscanf(band.c_str(), "%lu:%d:%lu:%d", &a, &x, &z, &y) != 4 || a > z ||
                a < last_stop)
                fail("stored bands torn: " + e);
            last_stop = z;
        }
    }
    if (!quiet)
        return;

    if (running)
        fail("a run still under way after the quiet end");
    // The last start counts as answered if it came during a run, if P1 rose, or if an error is
    // shown.
    if (inst_.last == "start" && !inst_.running_at_last && b.state_p1 <= inst_.p1_at_last &&
        err.empty())
        fail("the last start went unanswered");
    // The last default counts as answered if StateDefault rose or one of these two errors is
    // shown.
    if (inst_.last == "default" && b.state_default <= inst_.default_at_last &&
        err != "error_reset_adapter" && err != "error_no_local_adapter")
        fail("the last default went unanswered: StateDefault " + std::to_string(b.state_default) +
             ", error '" + err + "'\n" + rig_.log());
    // The saved back-off applied once the adapter is there.
    if (!inst_.saved.empty() && !inst_.commanded && !inst_.cfg_restarted) {
        // dev[0] is taken as the local adapter; its first band must equal the saved text exactly
        // and pre_state must be 1.
        const SCoexDevStatus &local = cur.dev[0];
        char band[64];
        std::snprintf(band, sizeof band, "%u:%d:%u:%d", local.psd[0].start, local.psd[0].att_start,
                      local.psd[0].stop, local.psd[0].att_stop);
        if (local.pre_state != 1 || band != inst_.saved)
            fail("the saved back-off is not applied: state " + std::to_string(local.pre_state) +
                 " band " + band + "\n" + rig_.log());
    }
}

void CRun::step(const Json &s) {
    const std::string op = s["op"];
    if (op == "wait") {
        wait(s["s"].get<int>());
    } else if (op == "cmd") {
        const std::string what = s["what"];
        std::string client = "coex_client" + std::to_string(s["client"].get<int>());
        if (what == "status") {
            int st = -1;
            std::string r = rig_.support(&st);
            // The support report must begin with this text; status sends nothing to the block.
            if (st != 0 || r.rfind("coex_manager v2.0", 0) != 0)
                fail("the support report did not come");
            return;
        }
        // Read before sending, so the counters stored below are those from before the command.
        SCoexStatusBlock b{};
        bool have = read_block(b);
        if (!rig_.send(what == "shm_update" ? "coex_shm_update" : "coex_ctrl " + what,
                       client.c_str())) {
            fail("the daemon's endpoint takes no message");
            return;
        }
        if (what == "shm_update")
            return;
        (what == "start" ? inst_.start : what == "stop" ? inst_.stop : inst_.dflt)++;
        inst_.commanded = true;
        inst_.last = what;
        inst_.p1_at_last = have ? b.state_p1 : 0;
        inst_.default_at_last = have ? b.state_default : 0;
        inst_.running_at_last =
            have &&
            std::string(b.ui_ctrl, strnlen(b.ui_ctrl, sizeof b.ui_ctrl)).rfind("running", 0) == 0;
    } else if (op == "fault") {
        const std::string how = s["how"];
        // silent and hold are passed on by name; error passes its numeric result code.
        std::string code = how == "error" ? std::to_string(s["code"].get<int>()) : how;
        if (rig_.plc_sim.running())
            rig_.plc("result " + s["kind"].get<std::string>() + " " + code);
    } else if (op == "answer") {
        if (rig_.plc_sim.running())
            rig_.plc("answer " + s["kind"].get<std::string>());
        rig_.settle();
    } else if (op == "stale") {
        // A confirmation with a random tag and result, sent raw through the simulator as hex.
        auto msg = ServiceInterface::MakeConfirmation(
            message_of(s["kind"]), static_cast<uint16_t>(s["tag"].get<int>()),
            static_cast<uint16_t>(s["result"].get<int>()), 0, {});
        if (rig_.plc_sim.running())
            rig_.plc("send " + hex(msg));
        rig_.settle();
    } else if (op == "garbage") {
        if (rig_.plc_sim.running())
            rig_.plc("send " + s["hex"].get<std::string>());
        rig_.settle();
    } else if (op == "adapter") {
        if (!rig_.plc_sim.running())
            return;
        const std::string what = s["what"];
        if (what == "restart_local")
            rig_.plc(std::string("adapter ") + kLocal + " uptime=20");
        else if (what == "remote_off")
            rig_.plc(std::string("adapter ") + kRemote + " active=0");
        else if (what == "remote_on")
            rig_.plc(std::string("adapter ") + kRemote + " active=1");
        else
            rig_.plc(std::string("adapter ") + kThird + " peers=" + kLocal);
        // Every adapter change is followed by an add/remove indication naming the third adapter or
        // the local one.
        rig_.plc(std::string("ind addremove ") + (what == "third" ? kThird : kLocal) + " 1");
        rig_.settle();
    } else if (op == "restart") {
        const std::string who = s["who"];
        if (who == "plc") {
            // Requests are counted before the simulator stops.
            count_requests();
            if (rig_.plc_sim.running() && !rig_.stop_plc())
                fail("the powerline simulator did not end");
            up("two_adapters");
        } else if (who == "dsl") {
            rig_.dsl_sim.stop();
            --rig_.loops_;
            if (!rig_.start_dsl())
                fail("the DSL simulator does not start");
            ++rig_.loops_;
            rig_.settle();
        } else if (who == "cfg") {
            restart_cfg();
        } else {
            count_requests();
            // After SIGKILL no exit status is checked; after SIGTERM the daemon must exit with 0.
            // In both cases a new daemon is started.
            if (s["sig"] == "KILL") {
                rig_.kill_daemon();
            } else if (int st = rig_.stop_daemon(); st != 0) {
                fail("coex_manager ended with " + std::to_string(st) + " at SIGTERM");
                return;
            }
            start_daemon();
        }
    }
}

Verdict CRun::run(const Json &steps) {
    std::string why;
    // The namespace comes first, so everything the rig prepares lands on the private /var and IPC.
    if (!own_namespace(&why) || !rig_.prepare(&why))
        return Verdict::fail(why);
    const Json &setup = steps.at(0);
    saved_ = setup.value("saved", false);
    const std::string order = setup.value("order", "together");
    int at = setup.value("at", 10);
    if (!rig_.start_dsl() || !rig_.start_cfg())
        return Verdict::fail("the simulators do not start");
    rig_.dsl(std::string("dip ") + kRemote + " 100 400 20");
    if (saved_)
        rig_.cfg(std::string("saved ") + kLocal + " " + kBand);
    // together and adapters_later start the powerline simulator now, the latter without adapters;
    // plc_later starts it "at" seconds after the daemon.
    if (order != "plc_later")
        up(order == "adapters_later" ? "no_adapters" : "two_adapters");
    if (failure_.empty() && start_daemon() && order != "together") {
        wait(at);
        if (order == "plc_later")
            up("two_adapters");
        else if (!rig_.add_adapters())
            fail("the adapters cannot be added");
    }
    // Stops at the first failure, checking after each step.
    for (step_no_ = 1; step_no_ < steps.size() && failure_.empty(); ++step_no_) {
        step(steps[step_no_]);
        if (failure_.empty())
            check(false);
    }
    if (failure_.empty()) {
        // The quiet end: the peers fresh, every wait over.
        count_requests();
        // A fresh powerline simulator drops any held or faulted confirmations before the quiet
        // wait.
        if (rig_.plc_sim.running() && !rig_.stop_plc())
            fail("the powerline simulator did not end");
        up("two_adapters");
        wait(kQuietS);
        if (failure_.empty())
            check(true);
    }
    // The daemon must still end with 0 at SIGTERM.
    if (failure_.empty() && rig_.daemon.running() && rig_.stop_daemon() != 0)
        fail("coex_manager did not end at SIGTERM");
    dsl_shared_memory_interface_unregister(block_);
    block_ = nullptr;
    // Only leftover processes reported as not ending fail the run.
    for (const std::string &p : rig_.finish())
        if (p.find("did not end") != std::string::npos)
            fail(p);
    return failure_.empty() ? Verdict::pass() : Verdict::fail(failure_);
}

} // namespace

int main(int argc, char **argv) {
    campaign::Area area;
    area.name = "coex";
    area.generate = generate;
    // A new CRun for each sequence, so no state from one sequence carries into the next.
    area.run = [](const Json &steps) { return CRun().run(steps); };
    area.simplify = simplify;
    area.timeout_s = 240;
    return campaign::main(area, argc, argv);
}
