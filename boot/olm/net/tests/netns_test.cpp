// olm_sim on a TAP device against Linux's own peers: ping, arping, tcpdump,
// Python's sockets and scapy, all inside a network namespace this test makes
// for itself (the kernel end of TAP olm0 is 192.168.77.2/24), so nothing
// leaves it.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "board/board.h"
#include "board/sim/nand_chip.h"
#include "board/sim/nand_direct.h"
#include "board/sim/sim.h"
#include "core/loader.h"
#include "drivers/serial.h"
#include "olm_sim/process.h"
#include "net/tests/netns.h"
#include "peers.h"
#include "store/config.h"
#include "store/env.h"
#include "store/vrex.h"
#include "drivers/nand_mtd.h"
#include "tests/plain_kernel.h"

namespace {

// What olm_sim says when the autoload starts the kernel in slot A.
const char *const STARTED = "kernel entered at 0x80208000";
// Directory of the Python peer scripts (tcp_echo_peer.py, discovery_peer.py and the scapy peers),
// taken from OLM_NET_PEERS_DIR.
const std::string PEERS = OLM_NET_PEERS_DIR;

// Empty only once make_namespace has succeeded; it starts non-empty so that every test fails in
// SetUp if the global environment never ran.
std::string namespace_problem = "not set up";

// The loader's default MAC: the three bytes of OLM_MAC_PREFIX, high byte first, then ff:ff:01. For
// example, a prefix of 0x123456 gives "12:34:56:ff:ff:01".
std::string loader_mac() {
    // Seventeen characters plus the terminator fill the 18 bytes exactly.
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:ff:ff:01", (OLM_MAC_PREFIX >> 16) & 0xFF,
                  (OLM_MAC_PREFIX >> 8) & 0xFF, OLM_MAC_PREFIX & 0xFF);
    return text;
}

// A global environment, so the namespace is made once, before any test. Because unshare moves the
// whole test process, every olm_sim, ping or tcpdump it spawns afterwards runs inside the
// namespace too.
class NetNamespace : public ::testing::Environment {
public:
    void SetUp() override {
        // The outcome is recorded rather than asserted, so each test reports the problem through
        // its own SetUp.
        namespace_problem = nettest::make_namespace({"ping", "arping", "tcpdump"}, {"scapy.all"});
    }
};
::testing::Environment *const net_namespace = ::testing::AddGlobalTestEnvironment(new NetNamespace);

class LinuxPeers : public ::testing::Test {
protected:
    void SetUp() override {
        // An ASSERT failing in SetUp skips the test body, and so avoids commands that would fail
        // obscurely without olm0.
        ASSERT_EQ(namespace_problem, "")
            << "these tests need a network namespace of their own (unshare -n, as root) with "
               "/dev/net/tun for its TAP device";
    }

    void TearDown() override {
        // The sim is stopped before its directory is removed, because it may still have the chip
        // file open. `sim` is null when the test failed before start.
        if (sim)
            sim->stop();
        // `dir` stays empty unless prepare_chip ran, so tests without a chip remove nothing.
        if (!dir.empty())
            sh("rm -rf " + dir);
    }

    // A chip file whose environment holds `name` = `value`, with a plain
    // kernel in slot A when asked; olm_sim starts on it.
    void prepare_chip(const char *name, const char *value, bool kernel = false) {
        // mkdtemp rewrites the XXXXXX in this buffer in place; the result becomes the chip's
        // directory.
        char tmpl[] = "/tmp/olm_netns_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        chip_path = dir + "/nand.bin";
        olm::sim::console_start_in_memory();
        std::string error;
        auto chip = olm::sim::NandChip::open_file(chip_path, true, 96, &error);
        ASSERT_NE(chip, nullptr) << error;
        // The chip is attached in this process only so that EnvInit, sys_setenv and nand_write
        // below reach the file. It is detached at the end, before olm_sim opens the same file.
        olm::sim::nand_attach(chip.get());
        // The default config rows must be in loader_state before EnvInit builds the environment
        // from them.
        std::memcpy(olm::loader_state.rows, olm::config_default_rows,
                    sizeof olm::config_default_rows);
        olm::EnvInit();
        ASSERT_EQ(olm::sys_setenv(name, value), 0);
        if (kernel) {
            // Load and entry addresses are both 0x80208000, which is the address STARTED expects
            // olm_sim to report.
            std::vector<uint8_t> page = plain_kernel::image(0x80208000, {1, 2, 3, 4}, 0x80208000);
            // The image is padded with 0xFF to one full page, so nand_write covers the page and
            // its return must equal the page size.
            page.resize(olm::sim::NandChip::PAGE_SIZE, 0xFF);
            ASSERT_EQ(olm::nand_write(0xB00000, page.data(), uint32_t(page.size())),
                      int(page.size()));
        }
        olm::vrex_attach_device(nullptr);
        olm::sim::nand_attach(nullptr);
    }

    // olm_sim on the virtual clock with its Ethernet on olm0, up to its
    // prompt.
    void start(std::vector<std::string> extra = {}) {
        // The TAP option is appended last, after any caller options such as --nand.
        extra.push_back("--tap=olm0");
        // On the virtual clock the loader's time moves only through sim->advance, which the
        // autoload test depends on.
        sim = std::make_unique<OlmSimProcess>(OlmSimProcess::virtual_clock(extra));
        ASSERT_TRUE(sim->wait_for("Olm_Vek >")) << sim->output() << sim->errors();
    }

    // olm_tcp_echo on the host clock with its Ethernet on olm0, up to its
    // prompt; its echo port 7007 is open from the first poll.
    void start_echo(std::vector<std::string> extra = {}) {
        extra.push_back("--tap=olm0");
        sim = std::make_unique<OlmSimProcess>(extra, OLM_TCP_ECHO_PATH);
        ASSERT_TRUE(sim->wait_for("Olm_Vek >")) << sim->output() << sim->errors();
    }

    // Echoes `size` bytes through Linux's TCP; gives the peer's verdict.
    static std::string echo(size_t size, unsigned seed) {
        // Only the peer's printed verdict is returned; its exit status is dropped, so callers
        // compare the text.
        return hgtest::run_python(PEERS + "/tcp_echo_peer.py",
                                  {std::to_string(size), std::to_string(seed)})
            .out;
    }

    // The free buffers olm_tcp_echo reported when its connection `n`
    // closed, once it has.
    int free_after_close(int n) {
        // The mark matches tcp_echo's "<echo closed %u, %u buffers free>". For example, "<echo
        // closed 2, 57 buffers free>" makes atoi read 57 from just past "<echo closed 2, ".
        std::string mark = "<echo closed " + std::to_string(n) + ", ";
        // Returns -1 if that connection's close never appears in time.
        if (!sim->wait_for(mark))
            return -1;
        const std::string &out = sim->output();
        return std::atoi(out.c_str() + out.find(mark) + mark.size());
    }

    static testproc::Ran sh(const std::string &cmd) {
        return testproc::run_shell(cmd, testproc::Errors::Merged);
    }

    static hgtest::RunResult discovery(const std::string &args) {
        std::vector<std::string> argv;
        std::istringstream in(args);
        for (std::string a; in >> a;)
            argv.push_back(a);
        return hgtest::run_python(PEERS + "/discovery_peer.py", argv);
    }

    // Null until start or start_echo runs; TearDown checks for that.
    std::unique_ptr<OlmSimProcess> sim;
    std::string dir, chip_path;
};

TEST_F(LinuxPeers, PingIsAnsweredWithItsIdentifierSequenceAndDataAtTtl250) {
    start();
    // -p fills every request with the pattern, and -W 2 bounds the wait per reply. All three
    // replies must come back with TTL 250.
    auto r = sh("ping -n -c 3 -i 0.2 -W 2 -p 5aa5c33c 192.168.77.1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("3 packets transmitted, 3 received"), std::string::npos) << r.out;
    for (const char *seq : {"icmp_seq=1 ttl=250", "icmp_seq=2 ttl=250", "icmp_seq=3 ttl=250"})
        EXPECT_NE(r.out.find(seq), std::string::npos) << r.out;
    // ping checks the data it gets back and says so when it differs.
    EXPECT_EQ(r.out.find("wrong data"), std::string::npos) << r.out;
    // A payload of 1472 bytes plus the 8-byte ICMP header makes 1480, matching "1480 bytes" below;
    // with the 20-byte IP header that is a 1500-byte packet. -M do forbids fragmentation, so the
    // reply has to come back whole.
    auto big = sh("ping -n -c 2 -i 0.2 -W 2 -s 1472 -M do 192.168.77.1");
    EXPECT_EQ(big.status, 0) << big.out;
    EXPECT_NE(big.out.find("1480 bytes from 192.168.77.1: icmp_seq=2 ttl=250"), std::string::npos)
        << big.out;
}

TEST_F(LinuxPeers, BroadcastPingIsNotAnswered) {
    start();
    // -b lets ping send to the /24's directed broadcast; zero replies are expected.
    auto r = sh("ping -n -b -c 2 -i 0.2 -W 1 192.168.77.255");
    EXPECT_NE(r.out.find("2 packets transmitted, 0 received"), std::string::npos) << r.out;
}

TEST_F(LinuxPeers, ArpingGetsTheDefaultMacAddressInAMinimumFrame) {
    start();
    // 60 bytes: an ARP reply of 42 bytes padded to the minimum frame size.
    auto r = sh("arping -c 2 -i olm0 192.168.77.1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("60 bytes from " + loader_mac() + " (192.168.77.1)"), std::string::npos)
        << r.out;
}

TEST_F(LinuxPeers, TcpdumpSeesSixtyByteFramesAndIdentificationsCountingOn) {
    start();
    // Flushing the neighbour cache forces a fresh ARP request, so the four frames tcpdump waits
    // for (-c 4) are one ARP reply and three echo replies.
    sh("ip neigh flush dev olm0");
    testproc::Options piped;
    piped.in = testproc::Stream::Null;
    piped.out = piped.err = testproc::Stream::Pipe;
    auto dump = testproc::Process::spawn(
        {"tcpdump", "-i", "olm0", "-n", "-e", "-v", "-l", "-c", "4", "ether", "src", loader_mac()},
        piped);
    // tcpdump announces itself on stderr. Pinging before that line appears could let frames pass
    // before the capture starts.
    ASSERT_TRUE(dump.wait_for_errors("listening on olm0")) << dump.errors();
    auto ping = sh("ping -n -c 3 -i 0.2 -W 2 192.168.77.1");
    EXPECT_EQ(ping.status, 0) << ping.out;
    EXPECT_EQ(dump.wait(testproc::milliseconds(10000)), 0) << dump.errors();
    const std::string &out = dump.output();
    // The ARP reply: 42 bytes padded to the 60 of a minimum frame.
    EXPECT_TRUE(std::regex_search(out, std::regex("ethertype ARP \\(0x0806\\), length 60: .*Reply "
                                                  "192.168.77.1 is-at " +
                                                  loader_mac())))
        << out;
    std::vector<unsigned> ids;
    // Captures the IP identification of each echo reply. Consecutive ids must differ by one modulo
    // 2^16, so 65535 followed by 0 also passes.
    std::regex id_re("ttl 250, id ([0-9]+),");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), id_re);
         it != std::sregex_iterator(); ++it)
        ids.push_back(unsigned(std::stoul((*it)[1])));
    ASSERT_EQ(ids.size(), 3u) << out;
    EXPECT_EQ(ids[1], (ids[0] + 1) & 0xFFFF) << out;
    EXPECT_EQ(ids[2], (ids[1] + 1) & 0xFFFF) << out;
}

TEST_F(LinuxPeers, FramesOnlyScapyMakesAreHandledOrDroppedAsTheyShould) {
    start();
    // The peer is given the loader's MAC so it can address its hand-built frames without ARP.
    auto r = hgtest::run_python(PEERS + "/scapy_peer.py", {loader_mac()});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *c :
         {"plain ping ok", "802.1Q tagged ping ok", "bad header checksum ok",
          "bad ICMP checksum ok", "header length 16 ok", "header length 60 beyond the frame ok",
          "total length beyond the frame ok", "IPv4 header cut ok",
          "TCP to the directed broadcast ok", "still answering ok", "six hosts ok"})
        EXPECT_NE(r.out.find(c), std::string::npos) << c << "\n" << r.out;
    // settle lets olm_sim's console output arrive before it is searched.
    sim->settle();
    EXPECT_NE(sim->output().find("ip checksum error"), std::string::npos) << sim->output();
}

// Segments to a port nobody listens on (FIN, data, no flags, stray ACKs) are
// each refused to their sender, as tcpdump sees the frames: no frame of the
// loader goes to 0.0.0.0 or the zero MAC, and the console says nothing.
TEST_F(LinuxPeers, ClosedPortRefusesEachSegmentToItsSenderAndSaysNothing) {
    start();
    testproc::Options piped;
    piped.in = testproc::Stream::Null;
    piped.out = piped.err = testproc::Stream::Pipe;
    // Without -c this tcpdump runs until the SIGINT further down.
    auto dump = testproc::Process::spawn(
        {"tcpdump", "-i", "olm0", "-n", "-e", "-l", "ether", "src", loader_mac()}, piped);
    ASSERT_TRUE(dump.wait_for_errors("listening on olm0")) << dump.errors();
    auto r = hgtest::run_python(PEERS + "/tcp_refusal_peer.py", {loader_mac()});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *c : {"FIN ok", "data without flags ok", "no flags ok", "PSH with data ok",
                          "stray ACKs reset at their acknowledgement ok"})
        EXPECT_NE(r.out.find(c), std::string::npos) << c << "\n" << r.out;
    // The resets tcpdump has printed: one for each of the 104 segments.
    auto resets = [&dump] {
        // Each reply sent from port 9 to the peer at .44 is located, and counted when the next
        // "Flags [" after it reads "Flags [R". Advancing `at` by one moves the search past the
        // match just found.
        size_t n = 0;
        for (size_t at = 0;
             (at = dump.output().find("192.168.77.1.9 > 192.168.77.44.", at)) != std::string::npos;
             at++)
            n += dump.output().compare(dump.output().find("Flags [", at), 8, "Flags [R") == 0;
        return n;
    };
    // Waits up to about 50 times 100 ms for all 104 resets. Waiting for text that never appears
    // serves only as a pause while output accumulates.
    for (int i = 0; i < 50 && resets() < 104; i++)
        dump.wait_for("no such text", testproc::milliseconds(100));
    // SIGINT makes tcpdump flush what it has and exit, so `out` is complete once wait returns.
    dump.signal(SIGINT);
    dump.wait();
    const std::string &out = dump.output();
    EXPECT_EQ(resets(), 104u) << out;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(line.find("> 00:00:00:00:00:00"), std::string::npos) << line;
        EXPECT_EQ(line.find("> 0.0.0.0"), std::string::npos) << line;
    }
    sim->settle();
    EXPECT_EQ(sim->output().find("tcp_check_ack"), std::string::npos) << sim->output();
    EXPECT_EQ(sim->output().find("ARP_RESOLUTION"), std::string::npos) << sim->output();
}

TEST_F(LinuxPeers, DiscoveryRequestIsAnsweredWithTheAddressAndCanChangeIt) {
    start();
    auto r = discovery("1 0.0.0.0");
    EXPECT_EQ(r.out, "0700120102000000014da8c000000000 192.168.77.1 5035\n");
    r = discovery("1 192.168.77.9");
    EXPECT_EQ(r.out, "0700120102000000094da8c000000000 192.168.77.9 5035\n");
    // The console must confirm the new address before the ping, or the ping could race the change.
    ASSERT_TRUE(sim->wait_for("<set IP-Address to 192.168.77.9>")) << sim->output();
    auto ping = sh("ping -n -c 1 -W 2 192.168.77.9");
    EXPECT_EQ(ping.status, 0) << ping.out;
    auto old = sh("ping -n -c 1 -W 1 192.168.77.1");
    EXPECT_NE(old.status, 0) << old.out;
}

TEST_F(LinuxPeers, DiscoveryRefusalsAreReportedAndUnanswered) {
    start();
    // Each case is the argument list for the discovery peer plus the console text expected. A null
    // means no autodetect_Handler line at all.
    const struct {
        const char *args;
        const char *console; // nothing: no message
    } cases[] = {
        {"2 0.0.0.0", "[autodetect_Handler] no"},
        {"1 0.0.0.0 07001202", "[autodetect_Handler] kestrin Version error"},
        {"1 0.0.0.0 07001201 11", nullptr},
    };
    for (const auto &c : cases) {
        // Only console output produced after this point is judged, so messages from earlier cases
        // do not count.
        size_t before = sim->output().size();
        // A late answer would only let this pass, so a short wait is safe.
        auto r = discovery(std::string("--wait=1 ") + c.args);
        // The peer prints "none" when no reply arrives within its wait.
        EXPECT_EQ(r.out, "none\n") << c.args;
        sim->settle();
        std::string said = sim->output().substr(before);
        if (c.console)
            EXPECT_NE(said.find(c.console), std::string::npos) << c.args << ": " << said;
        else
            EXPECT_EQ(said.find("autodetect_Handler"), std::string::npos) << c.args << ": " << said;
    }
    // An address the next start would refuse is not taken; the reply still
    // comes, with the address kept.
    auto r = discovery("1 10.0.0.255");
    EXPECT_EQ(r.out, "0700120102000000014da8c000000000 192.168.77.1 5035\n");
    EXPECT_EQ(sim->output().find("<set IP-Address"), std::string::npos);
}

TEST_F(LinuxPeers, OnlyTheFirstDiscoveryRequestMovesTheAutoloadTenSecondsOn) {
    prepare_chip("autoload", "yes", true);
    start({"--nand=" + chip_path});
    // Armed at the prompt, due 10 s (of the loader's clock, 10.16 s of the
    // counter's) later.
    sim->advance(8000);
    ASSERT_NE(discovery("1 0.0.0.0").out, "none\n");
    sim->advance(3000);
    sim->settle();
    EXPECT_EQ(sim->errors().find(STARTED), std::string::npos) << sim->errors();
    sim->advance(4000);
    ASSERT_NE(discovery("1 0.0.0.0").out, "none\n");
    sim->advance(2500);
    sim->settle();
    EXPECT_EQ(sim->errors().find(STARTED), std::string::npos) << sim->errors();
    sim->advance(1500);
    // Starting the kernel ends olm_sim; both the exit status and the STARTED line on stderr are
    // checked.
    EXPECT_EQ(sim->exit_status(), 66) << sim->output() << sim->errors();
    EXPECT_NE(sim->errors().find(STARTED), std::string::npos) << sim->errors();
}

TEST_F(LinuxPeers, LinuxTcpEchoesOneMiBIntactThroughLossDuplicationAndReordering) {
    // Seeded impairment of the loader's Ethernet, so loss, duplication and reordering repeat the
    // same way each run. 1 << 20 is the 1048576 bytes named in the verdict.
    start_echo({"--net-impair=loss=1,dup=1,reorder=2,seed=11"});
    EXPECT_EQ(echo(1 << 20, 5), "echoed 1048576 intact\n");
}

TEST_F(LinuxPeers, SynAckCarriesOnlyMss1440AndWindow23040) {
    start_echo();
    testproc::Options piped;
    piped.in = testproc::Stream::Null;
    piped.out = piped.err = testproc::Stream::Pipe;
    // tcp[13] is the flags byte; masking with 0x12 and requiring 0x12 selects segments with both
    // SYN and ACK set, and -c 1 stops after the first.
    auto dump = testproc::Process::spawn({"tcpdump", "-i", "olm0", "-n", "-v", "-l", "-c", "1",
                                          "tcp[13] & 0x12 == 0x12 and src host 192.168.77.1"},
                                         piped);
    ASSERT_TRUE(dump.wait_for_errors("listening on olm0")) << dump.errors();
    EXPECT_EQ(echo(1000, 1), "echoed 1000 intact\n");
    EXPECT_EQ(dump.wait(testproc::milliseconds(10000)), 0) << dump.errors();
    const std::string &out = dump.output();
    EXPECT_NE(out.find("Flags [S.]"), std::string::npos) << out;
    // The options list must hold only the MSS of 1440, with a window of 23040.
    EXPECT_NE(out.find("win 23040, options [mss 1440], length 0"), std::string::npos) << out;
}

TEST_F(LinuxPeers, ScapySessionWithGapsOverlapsAndOneByteRunsKeepsTheStreamAndThePool) {
    start_echo();
    EXPECT_EQ(echo(3000, 2), "echoed 3000 intact\n");
    // Free buffers when the plain echo's connection 1 closes, the reference for connection 2.
    int baseline = free_after_close(1);
    // Across 2^32 on the way.
    auto r = hgtest::run_python(PEERS + "/tcp_scapy_peer.py", {loader_mac(), "0xFFFFFF00"});
    EXPECT_EQ(r.status, 0) << r.out;
    for (const char *c :
         {"handshake ok", "gap acknowledged with the old number ok", "gap filled ok", "overlap ok",
          "duplicate acknowledgements ok", "bad checksum unanswered ok",
          "one-byte run acknowledged ok", "stream after the run ok", "reset ok"})
        EXPECT_NE(r.out.find(c), std::string::npos) << c << "\n" << r.out;
    EXPECT_TRUE(sim->wait_for("tcp_Packet <Checksum not correct!>")) << sim->output();
    // The error display's two timers take turns with one buffer more or less.
    EXPECT_GE(free_after_close(2) + 1, baseline) << sim->output();
}

TEST_F(LinuxPeers, DiscoveryKeepsTheAddressWhileAConnectionIsOpen) {
    start_echo();
    testproc::Options piped;
    // Piped stdin lets close_input end the holder: its sys.stdin.read() returns, and it closes the
    // socket.
    piped.in = piped.out = testproc::Stream::Pipe;
    piped.err = testproc::Stream::Pipe;
    // A connection held open by a Python peer until its input ends.
    auto holder = testproc::Process::spawn(
        {PYTHON3, "-c",
         "import socket,sys\ns=socket.create_connection(('192.168.77.1',7007))\n"
         "print('open',flush=True)\nsys.stdin.read()\ns.close()"},
        piped);
    // "open" is printed only after create_connection succeeds, so the connection exists before
    // discovery runs.
    ASSERT_TRUE(holder.wait_for("open")) << holder.errors();
    // While the connection is open, the request for .9 is answered with the address kept at .1.
    EXPECT_EQ(discovery("1 192.168.77.9").out,
              "0700120102000000014da8c000000000 192.168.77.1 5035\n");
    holder.close_input();
    EXPECT_EQ(holder.wait(testproc::milliseconds(10000)), 0);
    // The holder's connection is echo connection 1; waiting for its close ensures the address
    // change below is not refused again.
    ASSERT_GT(free_after_close(1), 0) << sim->output();
    EXPECT_EQ(discovery("1 192.168.77.9").out,
              "0700120102000000094da8c000000000 192.168.77.9 5035\n");
}

} // namespace
