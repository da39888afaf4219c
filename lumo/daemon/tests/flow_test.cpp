// lumod as a process with threaded plug-ins: peers that do not read stall
// nobody else and are closed after the send time-out; an abort ends a long
// bulk-in; and the daemon stops in order on a signal or a stop command.
#include "daemon_fixture.h"
#include "plugins/descriptors.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace lumotest;
using std::chrono::milliseconds;

// User and system time a process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream f(numbered("/proc/", pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    // From the state (field 3) on: utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::atol(field.c_str());
        if (i == 15)
            stime = std::atol(field.c_str());
    }
    return utime + stime;
}

using Threads = DaemonTest;

TEST_F(Threads, PeersBeyondTheDescriptorLimitNeitherSpinTheLoopNorKeepLumoctlOut) {
    ASSERT_TRUE(ask(control(0x0101, 1))) << "the test's control client is in before the limit";
    const pid_t pid = daemon.pid();
    // Room for two more descriptors, for six network peers.
    const std::set<int> held = descriptors_of(pid);
    rlim_t limit = 0;
    for (int room = 0; room < 2; ++limit)
        if (!held.count(static_cast<int>(limit)))
            ++room;
    rlimit was{};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &was), 0);
    rlimit lowered{limit, was.rlim_max};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(peers.tcp(numbered("p", i), "127.0.0.2"));
    ASSERT_TRUE(holds(pid, held.size() + 2));

    const long before = cpu_ticks(pid);
    const auto spent = std::chrono::seconds(2);
    std::this_thread::sleep_for(spent);
    const long ticks = sysconf(_SC_CLK_TCK) * spent.count();
    EXPECT_LT(cpu_ticks(pid) - before, ticks / 5) << "the loop spins on the listener";
    std::string log = daemon.log();
    const std::string refusing = "out of descriptors (Too many open files): refusing connections";
    size_t first = log.find(refusing);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(refusing, first + 1), std::string::npos) << "logged once:\n" << log;

    // Meanwhile lumoctl is served at once, through the descriptor the
    // control socket keeps for itself, and again after it (the descriptor
    // is taken back); once a peer goes, it still is.
    for (int round = 0; round < 2; ++round) {
        auto ctl = run_lumoctl({"-a"});
        EXPECT_EQ(ctl.status, 0) << ctl.out;
        EXPECT_NE(ctl.out.find("LUMO Device List empty!"), std::string::npos) << ctl.out;
        ASSERT_TRUE(holds(pid, held.size() + 2));
    }
    peers.close("p0");
    ASSERT_TRUE(holds(pid, held.size() + 1));
    auto ctl = run_lumoctl({"-a"});
    EXPECT_EQ(ctl.status, 0) << ctl.out;
}

TEST_F(Threads, IdleConnectionsAreCappedPerPeerAndInAllAndBoundForTheirFirstMessage) {
    const pid_t pid = daemon.pid();
    const size_t base = descriptors_of(pid).size();
    // A thousand idle connections from one host: it keeps 16 of them.
    ASSERT_EQ(peers.cmd("idle flood 127.0.0.2 1000"), "ok 1000");
    ASSERT_TRUE(holds(pid, base + 16)) << descriptors_of(pid).size() - base;
    auto ctl = run_lumoctl({"-a"});
    EXPECT_EQ(ctl.status, 0) << ctl.out;
    EXPECT_NE(ctl.out.find("LUMO Device List empty!"), std::string::npos) << ctl.out;
    EXPECT_TRUE(daemon.wait_log("Too many connections without a device: refusing more."));

    // Seven more hosts: 128 in all, and the next one gets none.
    for (int host = 3; host <= 10; ++host)
        ASSERT_EQ(
            peers.cmd("idle " + numbered("h", host) + "_ " + numbered("127.0.0.", host) + " 16"),
            "ok 16");
    ASSERT_TRUE(holds(pid, base + 128)) << descriptors_of(pid).size() - base;
    EXPECT_TRUE(peers.closed("h10_0")) << "beyond the cap in all";
    ctl = run_lumoctl({"-a"});
    EXPECT_EQ(ctl.status, 0) << ctl.out;

    // A connection that sent its first message is no longer bound in time
    // (it waits for its device); the others are closed after 10 s.
    ASSERT_TRUE(peers.send("h3_0", open_request(1)));
    ASSERT_TRUE(settle());
    step_clock(milliseconds(9999));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(holds(pid, base + 128));
    step_clock(milliseconds(1));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(holds(pid, base + 1)) << descriptors_of(pid).size() - base;
    EXPECT_TRUE(peers.closed("h4_0"));
    EXPECT_FALSE(peers.closed("h3_0", 100)) << "the waiting one stays";
}

TEST_F(Threads, WaitingConnectionsKeepNeitherAReservationsOwnerNorAnotherHostOutAndEnd) {
    uint16_t later = start_device("instant", "/proc/bus/usb/001/002");
    uint16_t first = start_device("instant", "/proc/bus/usb/001/003");
    ASSERT_TRUE(later && first);
    const pid_t pid = daemon.pid();
    const size_t base = descriptors_of(pid).size();
    // 8 hosts x 16 connections that each wait for a device: 8 of each wait.
    for (int host = 2; host <= 9; ++host) {
        const std::string name = numbered("h", host) + "_";
        ASSERT_EQ(peers.cmd("idle " + name + " " + numbered("127.0.0.", host) + " 16"), "ok 16");
        for (int i = 0; i < 16; ++i)
            ASSERT_TRUE(peers.send(numbered(name, i), open_request(1)));
    }
    ASSERT_TRUE(holds(pid, base + 64)) << descriptors_of(pid).size() - base;
    EXPECT_TRUE(daemon.wait_log("Too many connections waiting for a device: refusing more."));

    // Two more hosts each wait in the place of one of theirs and are bound by
    // the reservation made for them meanwhile.
    ASSERT_TRUE(open_device("owner", "127.0.0.20", later));
    ASSERT_TRUE(open_device("another", "127.0.0.21", first));
    ASSERT_TRUE(holds(pid, base + 65)) << descriptors_of(pid).size() - base;

    // Waiting ends after 300 s; the bound connections stay.
    ASSERT_TRUE(settle());
    step_clock(milliseconds(299999));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(holds(pid, base + 65));
    step_clock(milliseconds(1));
    ASSERT_TRUE(settle());
    EXPECT_TRUE(holds(pid, base + 2)) << descriptors_of(pid).size() - base;
    for (const char *bound : {"owner", "another"}) {
        ASSERT_TRUE(peers.send(bound, get_device_descriptor(3)));
        EXPECT_TRUE(peers.recv(bound)) << bound;
    }
}

TEST_F(Threads, PeersThatDoNotReadStallNobodyAndAreClosedAfterTheSendTimeOut) {
    uint16_t slow = start_device("delayed", "/proc/bus/usb/001/002");
    uint16_t fast = start_device("instant", "/proc/bus/usb/001/003");
    ASSERT_TRUE(slow && fast);
    ASSERT_TRUE(open_device("slow", "127.0.0.2", slow, 4096));
    ASSERT_TRUE(open_device("fast", "127.0.0.3", fast));
    // Megabytes of replies that nobody reads.
    for (uint16_t tag = 1; tag <= 8; ++tag)
        ASSERT_TRUE(peers.send("slow", bulk_in(tag, 0x81, 1u << 20)));
    ASSERT_TRUE(peers.unix_client("silent", 4096));
    auto sent = peers.cmd("flood silent " + hex(control(0x0101, 1)) + " 5");
    ASSERT_EQ(sent.rfind("sent ", 0), 0u) << sent;
    std::this_thread::sleep_for(milliseconds(200));

    // Everybody else is served at once.
    auto t0 = std::chrono::steady_clock::now();
    for (uint16_t tag = 1; tag <= 3; ++tag) {
        ASSERT_TRUE(peers.send("fast", get_device_descriptor(tag)));
        auto r = peers.recv("fast");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->length, 9 + 18);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kAnswerBound);
    auto ctl = run_lumoctl({"-a"});
    EXPECT_EQ(ctl.status, 0) << ctl.out;
    EXPECT_NE(ctl.out.find("LUMO Device List (c=0x2)"), std::string::npos) << ctl.out;
    EXPECT_FALSE(peers.hung_up("slow", 100));
    EXPECT_FALSE(peers.hung_up("silent", 100));

    // Nothing taken for the send time-out: both are reset by the loop, and
    // the device of the network client is released.
    ASSERT_TRUE(settle());
    step_clock(milliseconds(9999));
    ASSERT_TRUE(settle());
    EXPECT_FALSE(peers.hung_up("slow", 100));
    EXPECT_FALSE(peers.hung_up("silent", 100));
    step_clock(milliseconds(1));
    EXPECT_TRUE(peers.hung_up("slow"));
    EXPECT_TRUE(peers.hung_up("silent"));
    EXPECT_TRUE(wait_bound(slow, false)) << "released";
    // The socket goes first; the delayed plug-in's reset ends the release.
    EXPECT_TRUE(eventually(
        [&] {
            return upnp.action("127.0.0.9", "GetDeviceByHandle",
                               {"NewDeviceHandle=" + std::to_string(slow)})
                       .vars["Status"] == "0";
        },
        kToolBound))
        << "free again";
    ASSERT_TRUE(peers.send("fast", get_device_descriptor(9)));
    EXPECT_TRUE(peers.recv("fast"));
}

// A bound client's burst of one-byte bulk-in requests, on a device that
// answers at once and on one whose plug-in answers from its own thread.
class Burst : public DaemonTest, public ::testing::WithParamInterface<const char *> {
protected:
    void TearDown() override {} // each case ends the daemon itself
};

TEST_P(Burst, HoldsNobodyElseNorTheStopAndKeepsMemoryBounded) {
    uint16_t burst = start_device(GetParam(), "/proc/bus/usb/001/002");
    uint16_t other = start_device("instant", "/proc/bus/usb/001/003");
    uint16_t free = start_device("instant", "/proc/bus/usb/001/004");
    ASSERT_TRUE(burst && other && free);
    ASSERT_TRUE(open_device("burst", "127.0.0.2", burst, 4096));
    ASSERT_TRUE(open_device("other", "127.0.0.3", other));
    serve_beside_burst("burst", bulk_in(1, 0x81, 1), 300000, free, "other",
                       get_device_descriptor(7));
}

TEST_F(Threads, ControlClientsFloodIsServedInSlicesBesideLumoctl) {
    ASSERT_TRUE(peers.unix_client("flooder", 4096));
    // Sixteen megabytes of too short requests, nothing read.
    ASSERT_EQ(peers.cmd("burst flooder " + hex(control(0x0101, 1)) + " 2000000"), "ok");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto t0 = std::chrono::steady_clock::now();
        auto list = ask(control(0x0101, 2));
        EXPECT_TRUE(list && list->command == 0x8101 && list->status == 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kAnswerBound);
        auto ctl = run_lumoctl({"-a"});
        EXPECT_EQ(ctl.status, 0) << ctl.out;
        EXPECT_NE(ctl.out.find("LUMO Device List empty!"), std::string::npos) << ctl.out;
        peers.cmd("burstsent flooder 1000");
    }
    // Once its replies pile up it is read no further: it waits, not the loop.
    auto sent = peers.cmd("burstsent flooder 0");
    EXPECT_NE(sent.find("running"), std::string::npos) << sent;
}

INSTANTIATE_TEST_SUITE_P(Plugins, Burst, ::testing::Values("instant", "delayed"),
                         [](const auto &info) { return std::string(info.param); });

TEST_F(Threads, AbortAfterTheFirstReplyOfALongBulkInAnswersAtMostOneMoreReplyCancelled) {
    uint16_t h = start_device("delayed", "/proc/bus/usb/001/002");
    ASSERT_NE(h, 0);
    ASSERT_TRUE(open_device("net", "127.0.0.2", h));
    // 0x84 takes the cancel, 0x85 refuses it and delivers the chunk.
    for (uint8_t ep : {uint8_t{0x84}, uint8_t{0x85}}) {
        SCOPED_TRACE(ep);
        ASSERT_TRUE(peers.send("net", bulk_in(1, ep, 1u << 20)));
        auto first = peers.recv("net");
        ASSERT_TRUE(first);
        EXPECT_EQ(first->tag, 1);
        EXPECT_EQ(first->status, 1);
        EXPECT_EQ(first->length, 9 + 8192);
        ASSERT_TRUE(peers.send("net", msg(0x0407, 2, 0, {ep})));
        ASSERT_TRUE(peers.send("net", bulk_in(3, ep, 100)));
        int more = 0;
        bool aborted = false;
        for (;;) {
            auto r = peers.recv("net");
            ASSERT_TRUE(r) << "the request behind the abort was not answered";
            if (r->tag == 1) {
                ++more;
                EXPECT_EQ(r->status, 0x12);
                EXPECT_EQ(r->length, 9);
            } else if (r->tag == 2) {
                EXPECT_EQ(r->status, 0);
                aborted = true;
            } else {
                EXPECT_EQ(r->tag, 3);
                EXPECT_EQ(r->length, 9 + 100);
                break;
            }
        }
        EXPECT_TRUE(aborted);
        EXPECT_LE(more, 1);
        EXPECT_TRUE(peers.quiet("net"));
    }
}

class Stop : public DaemonTest {
protected:
    void TearDown() override {} // each case ends the daemon itself
};

TEST_F(Stop, SignalWithAnOpenedDeviceResetsReleasesUnplugsAndEndsWithZero) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        if (sig == SIGINT) {
            ASSERT_TRUE(daemon.start());
            ASSERT_TRUE(upnp.published());
            ctl_open = false;
        }
        uint16_t h = start_device("delayed", "/proc/bus/usb/001/002");
        ASSERT_NE(h, 0);
        ASSERT_TRUE(open_device("net", "127.0.0.2", h));
        ASSERT_TRUE(peers.send("net", bulk_in(1, 0x81, 1u << 20)));
        daemon.signal(sig);
        EXPECT_TRUE(peers.closed("net"));
        EXPECT_EQ(daemon.wait(), 0) << daemon.log();
        std::string log = daemon.log();
        size_t reset = log.find("]]: reset"), unplugged = log.find("]]: unplugged");
        EXPECT_NE(reset, std::string::npos) << log;
        EXPECT_NE(unplugged, std::string::npos) << log;
        EXPECT_LT(reset, unplugged);
        EXPECT_FALSE(upnp.published(milliseconds(0))) << "the device is withdrawn at the end";
        peers.close("net");
        peers.close("ctl");
    }
}

TEST_F(Stop, StopDaemonCommandUnplugsEveryDeviceAndEndsWithZero) {
    ASSERT_NE(start_device("delayed", "/proc/bus/usb/001/002"), 0);
    ASSERT_NE(start_device("instant", "/proc/bus/usb/001/003"), 0);
    auto r = ask(msg(0x0202, 0x77, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 0x8202);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(daemon.wait(), 0) << daemon.log();
    EXPECT_NE(daemon.log().find("]]: unplugged"), std::string::npos);
}

TEST_F(Stop, SignalWhileAThreadedPluginPlugsEndsAfterThePlugWithZero) {
    ASSERT_TRUE(peers.unix_client("ctl"));
    ctl_open = true;
    ASSERT_TRUE(peers.send(
        "ctl", start_request(1, {plugin_file("delayed"), "/proc/bus/usb/001/slowplug"})));
    // The signal comes while the plug is under way (300 ms), or after it.
    ASSERT_TRUE(daemon.wait_log("]]: plugging"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.log();
    std::string log = daemon.log();
    size_t plugged = log.find("]]: plugged"), unplugged = log.find("]]: unplugged");
    EXPECT_NE(plugged, std::string::npos) << log;
    EXPECT_NE(unplugged, std::string::npos) << log;
    EXPECT_LT(plugged, unplugged);
}

// ---- stops while a device's release is still with the plug-in ----

// What stops the device: after its network client has left, the daemon's
// stop or one stop command; or two stop commands while it is bound.
enum class Trigger { SignalAfterLeave, StopAfterLeave, TwoStops };

struct ReleaseCase {
    const char *name;
    Trigger trigger;
};

void PrintTo(const ReleaseCase &c, std::ostream *os) { *os << c.name; }

class StopDuringRelease : public DaemonTest, public ::testing::WithParamInterface<ReleaseCase> {
protected:
    void TearDown() override {} // each case ends the daemon itself

    void expect_event(uint16_t type, uint16_t handle) {
        auto e = peers.recv("ev");
        ASSERT_TRUE(e) << "no event " << type;
        Bytes body;
        put16(body, type);
        put16(body, handle);
        EXPECT_EQ(e->length, 12);
        EXPECT_EQ(e->command, 0x4103);
        EXPECT_EQ(e->tag, 0x0E0E);
        EXPECT_EQ(hex(e->body), hex(body)) << "event type and handle";
    }

    void stop_device(uint16_t handle) {
        auto r = ask(control16(0x0205, 0x55, handle));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->command, 0x8205);
        EXPECT_EQ(r->status, 0);
    }
};

TEST_P(StopDuringRelease, DeviceIsResetReleasedAndUnpluggedAndTheDaemonEndsWithZero) {
    const Trigger trigger = GetParam().trigger;
    ASSERT_TRUE(peers.unix_client("ev"));
    ASSERT_TRUE(peers.send("ev", control16(0x0103, 0x0E0E, 3)));
    auto registered = peers.recv("ev");
    ASSERT_TRUE(registered && registered->command == 0x8103);
    uint16_t h = start_device("delayed", "/proc/bus/usb/001/002");
    ASSERT_NE(h, 0);
    ASSERT_NO_FATAL_FAILURE(expect_event(1, h)); // plugged
    ASSERT_TRUE(open_device("net", "127.0.0.2", h));
    ASSERT_NO_FATAL_FAILURE(expect_event(2, h)); // opened

    // A backlog in the plug-in: the slow chunk holds up what follows it, and
    // the reset of the release comes last.
    ASSERT_TRUE(peers.send("net", bulk_in(1, TEST_SLOW_EP, 64)));
    ASSERT_TRUE(peers.send("net", bulk_in(2, 0x81, 1u << 20)));
    ASSERT_TRUE(peers.send("net", bulk_in(3, 0x82, 64)));
    ASSERT_TRUE(peers.send("net", msg(0x0402, 4, 0, {0x02, 1, 2, 3})));
    if (trigger == Trigger::TwoStops) {
        stop_device(h);
        stop_device(h);
        EXPECT_TRUE(peers.closed("net"));
    } else {
        peers.close("net");
        ASSERT_TRUE(wait_bound(h, false)) << "the daemon saw the client leave";
        if (trigger == Trigger::SignalAfterLeave)
            daemon.signal(SIGTERM);
        else
            stop_device(h);
    }
    if (trigger == Trigger::SignalAfterLeave) {
        EXPECT_TRUE(peers.closed("ev")) << "the stop closes the control clients";
    } else {
        EXPECT_NO_FATAL_FAILURE(expect_event(2, h)); // released
        EXPECT_NO_FATAL_FAILURE(expect_event(1, h)); // unplugged
        auto r = ask(msg(0x0202, 0x99, 0));
        EXPECT_TRUE(r && r->command == 0x8202 && r->status == 0);
    }
    EXPECT_EQ(daemon.wait(milliseconds(10000)), 0) << daemon.log();
    std::string log = daemon.log();
    size_t reset = log.find("]]: reset"), unplugged = log.find("]]: unplugged");
    EXPECT_NE(reset, std::string::npos) << log;
    EXPECT_NE(unplugged, std::string::npos) << log;
    EXPECT_LT(reset, unplugged) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Triggers, StopDuringRelease,
    ::testing::Values(ReleaseCase{"ClientLeavesThenSignal", Trigger::SignalAfterLeave},
                      ReleaseCase{"ClientLeavesThenOneStopDevice", Trigger::StopAfterLeave},
                      ReleaseCase{"TwoStopDeviceWhileBound", Trigger::TwoStops}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
