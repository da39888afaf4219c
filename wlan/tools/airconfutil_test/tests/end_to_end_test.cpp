// airconfutil_test as a process against radiod_sim over the real sockets: every
// mode compared with its golden file, the option errors, a missing daemon, the
// daemon's request log, the raw radio environment buffer read by an independent
// Python struct reader, a foreign libtirpc client, and the scan time under a
// wall clock moved by faketime.
//
// AIRCONFUTIL_GOLDEN_UPDATE=1 rewrites the golden files from what the tool printed.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <rpc/rpc.h>

#include <radiod_sim/process.h>
#include <testproc/process.h>

#include "reference.h"

namespace {

using radiod_sim_test::Daemon;
using radiod_sim_test::read_file;

// Paths supplied by the build.
const std::string kTool = AIRCONFUTIL_TEST_PATH;
const std::string kTests = TESTS_DIR;
const std::string kPython = PYTHON3;

std::string scenario(const std::string &name) { return kTests + "/scenarios/" + name + ".json"; }

struct Case {
    const char *name; // golden file tests/golden/NAME.txt
    std::vector<std::string> args;
    int status;
    std::string err = ""; // standard error, the program named airconfutil_test
};

// The scan time line depends on the machine's uptime: it is checked here and
// left in the golden file as a placeholder. Returns the output so normalised.
std::string checked_scan_time(const std::string &out, time_t wall_now, uint32_t scan_seconds) {
    // Matches ctime's layout, for example "Sat Feb  3 04:05:06 2001".
    static const std::regex line("Last Scan Time: ([A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]{2} "
                                 "[0-9:]{8} [0-9]{4})\n");
    std::smatch m;
    if (!std::regex_search(out, m, line))
        return out;
    struct tm tm {};
    EXPECT_NE(strptime(m[1].str().c_str(), "%a %b %d %H:%M:%S %Y", &tm), nullptr) << m[1];
    // timegm matches the tool's ctime only because SetUp sets TZ to UTC, which the spawned tool
    // inherits.
    time_t shown = timegm(&tm);
    struct sysinfo info {};
    sysinfo(&info);
    // Mirrors the tool's own sum of boot time plus scan seconds. The 3-second tolerance absorbs
    // the gap between the tool's clock reads and these.
    time_t expect = wall_now - info.uptime + scan_seconds;
    EXPECT_LE(std::labs(static_cast<long>(shown - expect)), 3L) << m[1];
    // The checked time is replaced with a fixed placeholder so the golden file does not depend on
    // the machine's uptime.
    return m.prefix().str() + "Last Scan Time: <checked>\n" + m.suffix().str();
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The daemon's socket and the dump file both live under /var/tmp, so a shared one would
        // mix runs.
        ASSERT_TRUE(radiod_sim_test::private_var_tmp())
            << "/var/tmp is not a private tmpfs: run this test under test/isolate";
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // Runs the cases, a few at a time (each is a process of its own; the
    // daemon serves them side by side), and compares each output with its
    // golden file.
    static void run_cases(const std::vector<Case> &cases, uint32_t scan_seconds = 0,
                          time_t wall_offset = 0) {
        // Set in the environment, this makes each output be written as its golden file just before
        // the comparison, which then passes.
        const bool update = std::getenv("AIRCONFUTIL_GOLDEN_UPDATE") != nullptr;
        // Each batch of six processes is spawned before any is read, so the daemon serves them
        // concurrently.
        constexpr std::size_t kAtOnce = 6;
        for (std::size_t first = 0; first < cases.size(); first += kAtOnce) {
            std::vector<testproc::Process> procs;
            const std::size_t last = std::min(cases.size(), first + kAtOnce);
            for (std::size_t i = first; i < last; ++i) {
                std::vector<std::string> argv{kTool};
                argv.insert(argv.end(), cases[i].args.begin(), cases[i].args.end());
                testproc::Options o;
                o.in = testproc::Stream::Null;
                o.out = testproc::Stream::Pipe;
                o.err = testproc::Stream::Pipe;
                procs.push_back(testproc::Process::spawn(argv, o));
            }
            for (std::size_t i = first; i < last; ++i) {
                const Case &c = cases[i];
                testproc::Process &p = procs[i - first];
                p.read_to_end();
                // wait() returns the exit status. The tool's -1 shows here as 255.
                EXPECT_EQ(p.wait(), c.status) << c.name;
                // The program names itself as it was called.
                EXPECT_EQ(std::regex_replace(p.errors(), std::regex(kTool), "airconfutil_test"),
                          c.err)
                    << c.name;
                std::string out =
                    checked_scan_time(p.output(), time(nullptr) + wall_offset, scan_seconds);
                out = std::regex_replace(out, std::regex(kTool), "airconfutil_test");
                std::string golden = kTests + "/golden/" + c.name + ".txt";
                if (update) {
                    EXPECT_TRUE(testproc::put_file(golden, out));
                }
                EXPECT_EQ(out, read_file(golden)) << c.name;
            }
        }
    }
};

// Every rejected argument exits 255. Only -h exits 0, and only an unknown option writes to
// standard error, through getopt.
TEST_F(EndToEnd, OptionErrorsAndUsage) {
    run_cases({
        {"usage_h", {"-h"}, 0},
        {"usage_no_mode", {}, 255},
        {"usage_mode_13", {"-x", "13"}, 255},
        {"usage_mode_text", {"-x", "five"}, 255},
        {"usage_m_rejected", {"-x", "5", "-m", "1", "-i", "wlan0"}, 255},
        {"usage_p_rejected", {"-p", "1", "-x", "5", "-i", "wlan0"}, 255},
        {"usage_unknown_option",
         {"-x", "5", "-q"},
         255,
         "airconfutil_test: invalid option -- 'q'\n"},
        {"mode_1", {"-x", "1", "-i", "wlan0"}, 255},
        {"mode_7", {"-x", "7"}, 255},
        {"sta_tbl_without_iface", {"-x", "5"}, 255},
        {"chan_list_without_band", {"-x", "12"}, 255},
        {"chan_list_band_6", {"-x", "12", "-b", "6"}, 255},
        {"repeater_mode_4", {"-x", "6", "-r", "4"}, 255},
    });
}

TEST_F(EndToEnd, EveryModeAgainstTheSimulatedDaemon) {
    Daemon d(scenario("home"));
    ASSERT_TRUE(d.up());
    // 4711 is the scan time in seconds since boot that each radio-environment output is checked
    // against.
    run_cases(
        {
            {"scan", {"-x", "2", "-i", "wlan1"}, 0},
            {"scan_no_role", {"-x", "2", "-i", "nosuch"}, 0},
            {"scan_new", {"-x", "4", "-i", "wlan0*"}, 0},
            {"radio_env_wlan0", {"-x", "3", "-i", "wlan0"}, 0},
            {"radio_env_no_role", {"-x", "3", "-i", "nosuch"}, 0},
            {"sta_tbl_wlan0", {"-x", "5", "-i", "wlan0"}, 0},
            {"sta_tbl_seventy_stations", {"-x", "5", "-i", "wlan1"}, 0},
            {"sta_tbl_no_stations", {"-x", "5", "-i", "wlan2"}, 0},
            {"sta_tbl_no_role", {"-x", "5", "-i", "nosuch"}, 0},
            {"repeater_mode_2", {"-x", "6", "-r", "2"}, 0},
            {"statistics_wlan0", {"-x", "8", "-i", "wlan0"}, 0},
            {"statistics_no_role", {"-x", "8", "-i", "nosuch"}, 0},
            {"airtime_wifi0", {"-x", "9", "-i", "wifi0"}, 0},
            {"airtime_no_radio", {"-x", "9", "-i", "nosuch"}, 0},
            {"sta_disconnect", {"-x", "10", "-i", "wlan0", "-s", "02:00:00:00:00:02"}, 0},
            {"sta_auth_1", {"-x", "11", "-i", "wlan0", "-s", "aa:bb:cc:dd:ee:ff", "-a", "1"}, 0},
            {"sta_auth_0", {"-x", "11", "-i", "wlan0", "-s", "02:00:00:00:00:03", "-a", "0"}, 0},
            {"sta_disconnect_bad_mac", {"-x", "10", "-i", "wlan0", "-s", "1ff:2:3"}, 0},
            {"chan_list_2_4", {"-x", "12", "-b", "2.4"}, 0},
            {"chan_list_5_0_two_radios", {"-x", "12", "-b", "5.0"}, 0},
        },
        4711);
    // The radio environment of the 5 GHz interface, scanned a bit later.
    run_cases({{"radio_env_wlan1", {"-x", "3", "-i", "wlan1"}, 0}}, 4720);
    EXPECT_EQ(d.stop(), 0);

    // What the daemon was asked: station states 1, 2, 3 for the three station
    // modes (the unreadable address as zeros), and the airtime words unchanged.
    std::string log = d.log();
    // Station modes 10 and 11 both reach the daemon as set_station_state. The all-zero address
    // comes from the bad -s text "1ff:2:3".
    for (const char *line : {"set_station_state tid=3 role=10 mac=02:00:00:00:00:02 state=1 ",
                             "set_station_state tid=3 role=10 mac=aa:bb:cc:dd:ee:ff state=2 ",
                             "set_station_state tid=3 role=10 mac=02:00:00:00:00:03 state=3 ",
                             "set_station_state tid=3 role=10 mac=00:00:00:00:00:00 state=1 ",
                             "env_get_radio_load tid=5 radio=1 words=0,1,30 "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // No airtime request for radio 2 was logged: the unknown "nosuch" radio never got that far.
    EXPECT_EQ(log.find("radio=2 words"), std::string::npos);
}

// The golden files hold the output when the scenario offers more channels than the tool's room of
// 60.
TEST_F(EndToEnd, ChannelListLargerThanTheToolsRoom) {
    Daemon d(scenario("crowded"));
    ASSERT_TRUE(d.up());
    run_cases({
        {"chan_list_too_small", {"-x", "12", "-b", "5.0"}, 0},
        {"chan_list_2_4_crowded", {"-x", "12", "-b", "2.4"}, 0},
    });
}

TEST_F(EndToEnd, NoDaemon) {
    // Every request fails, yet the status is 0, because run returns 0 whatever the request's
    // result. repeater_mode_default exercises mode 1 when -r is absent.
    run_cases({
        {"no_daemon_radio_env", {"-x", "3", "-i", "wlan0"}, 0},
        {"no_daemon_sta_tbl", {"-x", "5", "-i", "wlan0"}, 0},
        {"no_daemon_statistics", {"-x", "8", "-i", "wlan0"}, 0},
        {"no_daemon_chan_list", {"-x", "12", "-b", "2.4"}, 0},
        {"no_daemon_scan", {"-x", "2", "-i", "wlan0"}, 0},
        {"no_daemon_sta_auth", {"-x", "11", "-i", "wlan0", "-s", "02:00:00:00:00:01"}, 0},
        {"repeater_mode_default", {"-x", "6"}, 0},
    });
}

TEST_F(EndToEnd, ReportThatCannotBeWrittenIsAFailureWithAWriteError) {
    Daemon d(scenario("home"));
    ASSERT_TRUE(d.up());
    struct Mode {
        const char *name;
        std::vector<std::string> args;
        // The usage text and the request results are lost alike, giving 1. An option error keeps
        // the 255 it already had.
        int status; // where the report is lost
    };
    const Mode modes[] = {
        {"usage", {"-h"}, 1},
        {"an option error keeps its status", {"-x", "13"}, 255},
        {"scan", {"-x", "2", "-i", "wlan1"}, 1},
        {"radio environment", {"-x", "3", "-i", "wlan0"}, 1},
        {"station table", {"-x", "5", "-i", "wlan0"}, 1},
        {"repeater mode", {"-x", "6", "-r", "2"}, 1},
        {"statistics", {"-x", "8", "-i", "wlan0"}, 1},
        {"airtime", {"-x", "9", "-i", "wifi0"}, 1},
        {"station state", {"-x", "10", "-i", "wlan0", "-s", "02:00:00:00:00:07"}, 1},
        {"channel list", {"-x", "12", "-b", "2.4"}, 1},
    };
    using testproc::Output;
    for (const Mode &m : modes) {
        for (Output to : {Output::Full, Output::Closed, Output::Widowed}) {
            SCOPED_TRACE(std::string(m.name) + ", output " + std::to_string(static_cast<int>(to)));
            std::vector<std::string> argv{kTool};
            argv.insert(argv.end(), m.args.begin(), m.args.end());
            // Each mode runs under all three output setups, and each must leave a write error on
            // standard error.
            testproc::Ran r = testproc::run_output_to(to, argv);
            EXPECT_EQ(r.status, m.status);
            EXPECT_NE(r.err.find("write error: "), std::string::npos) << r.err;
        }
    }
    // With its output closed the tool still reached the daemon on a
    // descriptor of its own, and printed nothing into the connection.
    EXPECT_EQ(d.stop(), 0);
    std::string log = d.log();
    std::size_t n = 0;
    // The disconnect for ...:07 must appear once for each of the three output setups. That proves
    // the request went out even with standard output closed.
    for (std::size_t at = 0;
         (at = log.find("set_station_state tid=3 role=10 mac=02:00:00:00:00:07 state=1 ", at)) !=
         std::string::npos;
         ++at)
        ++n;
    EXPECT_EQ(n, 3u) << log;
}

TEST_F(EndToEnd, RadioEnvironmentBufferMatchesAnIndependentReader) {
    ASSERT_EQ(access(kPython.c_str(), X_OK), 0) << kPython << " is needed (scripts/deps)";
    Daemon d(scenario("spans"));
    ASSERT_TRUE(d.up());
    for (const char *iface : {"wlan5", "wlan6"}) {
        // The dump tool writes the raw buffer that the Python reader then checks against the
        // scenario's description.
        testproc::Ran dump = testproc::run({RADIO_ENV_DUMP_PATH, iface, "/var/tmp/env.bin"});
        ASSERT_EQ(dump.status, 0) << dump.err;
        testproc::Ran py = testproc::run({kPython, kTests + "/radio_env_reader.py",
                                          scenario("spans"), iface, "/var/tmp/env.bin"});
        EXPECT_EQ(py.status, 0) << iface << "\n" << py.out << py.err;
        EXPECT_EQ(py.out, "ok 30 entries\n") << iface;
    }
}

TEST_F(EndToEnd, WallClockSteppedBackShowsTheScanTimeOnIt) {
    ASSERT_EQ(access(FAKETIME_LIB, R_OK), 0) << FAKETIME_LIB << ": install faketime (scripts/deps)";
    Daemon d(scenario("home"));
    ASSERT_TRUE(d.up());
    // 2001-02-03 04:05:06 UTC; the library's own clock is the monotonic one.
    const time_t fake_now = 981173106;
    // The current value is kept so it can be restored after the run.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    setenv("LD_PRELOAD", FAKETIME_LIB, 1);
    setenv("FAKETIME", "@2001-02-03 04:05:06", 1);
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
    // The preloaded library comes before the sanitizer's runtime.
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(),
           1);
    // The offset moves the test's wall clock onto the faked one, so checked_scan_time computes the
    // same boot time the tool does.
    run_cases({{"radio_env_wlan0", {"-x", "3", "-i", "wlan0"}, 0}}, 4711, fake_now - time(nullptr));
    // The environment is restored so processes spawned by later tests run on the real clock.
    unsetenv("LD_PRELOAD");
    unsetenv("FAKETIME");
    unsetenv("FAKETIME_DONT_FAKE_MONOTONIC");
    if (asan.empty())
        unsetenv("ASAN_OPTIONS");
    else
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
}

// ---- A foreign client --------------------------------------------------------------------

template <class F>
xdrproc_t xp(F f) {
    // clnt_call takes this generic procedure type, so each typed XDR routine is converted through
    // a plain function pointer.
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

TEST_F(EndToEnd, ForeignLibtirpcClientGetsTheScenariosRoles) {
    Daemon d(scenario("home"));
    ASSERT_TRUE(d.up());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, "/var/tmp/radioctl_sync.socket");
    netbuf nb{sizeof a, sizeof a, &a};
    // A libtirpc stream client on the daemon's Unix socket, built without the tool's library.
    CLIENT *cl = clnt_vc_create(fd, &nb, 0x20000099, 1, 0, 0);
    ASSERT_NE(cl, nullptr) << clnt_spcreateerror("foreign client");
    g_radioctl_arg_cfg_get_roles arg{};
    arg.head.value = 0;
    arg.head.transaction_id = 0x1234567890ull;
    g_radioctl_arg_cb_cfg_get_roles res{};
    timeval tv{10, 0};
    ASSERT_EQ(clnt_call(cl, 10, xp(xdr_g_radioctl_arg_cfg_get_roles),
                        reinterpret_cast<char *>(&arg), xp(xdr_g_radioctl_arg_cb_cfg_get_roles),
                        reinterpret_cast<char *>(&res), tv),
              RPC_SUCCESS);
    // The 64-bit transaction id comes back unchanged in the reply.
    EXPECT_EQ(res.head.transaction_id, 0x1234567890ull);
    EXPECT_EQ(res.status, 0);
    struct Want {
        int id;
        const char *ifname, *radio;
        int band, radio_id;
    } want[] = {{10, "wlan0", "wifi0", 1, 1},
                {11, "wlan1", "wifi1", 2, 2},
                {12, "wlan2", "wifi2", 2, 3},
                {13, "wlan3", "wifi3", 4, 4}};
    // Roles are expected in this order, each with its interface, radio, band and radio id.
    ASSERT_EQ(res.roles.roles_len, 4u);
    for (unsigned i = 0; i < 4; ++i) {
        const g_radioctl_rpc_role &r = res.roles.roles_val[i];
        EXPECT_EQ(r.id, want[i].id);
        EXPECT_STREQ(r.name1, want[i].ifname);
        EXPECT_STREQ(r.name2, want[i].radio);
        EXPECT_EQ(r.value4, want[i].band);
        EXPECT_EQ(r.value5, want[i].radio_id);
    }
    // Frees the role array that XDR allocated while decoding the reply.
    clnt_freeres(cl, xp(xdr_g_radioctl_arg_cb_cfg_get_roles), reinterpret_cast<char *>(&res));
    clnt_destroy(cl);
    close(fd);
    // The daemon's log shows the transaction id's low 32 bits, 0x34567890, which is 878082192.
    EXPECT_NE(d.log().find("request sync cfg_get_roles tid=878082192 -> status 0x00000000"),
              std::string::npos)
        << d.log();
}

} // namespace
