// The support channel of coex_manager: the -S client, the shell as a peer,
// texts that are not the request, writers without readers, readers slower
// than the report and readers that leave, a second start, and the report of
// a scripted setup against its golden text.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace {

using coextest::count_of;
using coextest::exists;
using coextest::file_text;
using coextest::kAckPipe;
using coextest::kCmdPipe;

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        out.push_back(l);
    return out;
}

class Support : public coextest::DaemonTest {
protected:
    void SetUp() override {
        DaemonTest::SetUp();
        start_sims();
    }
    // The simulator with this many adapters in all (the local one first).
    void many_adapters(int n) {
        for (int i = 3; i <= n; ++i) {
            char mac[32];
            std::snprintf(mac, sizeof mac, "00:0a:00:00:00:%02x", i);
            plc(std::string("adapter ") + mac + " peers=" + coextest::kLocal);
        }
    }
    void write_cmd(const std::string &text) {
        int fd = open(kCmdPipe, O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    // A report longer than a one-page pipe asked for by a reader with such a
    // pipe: the reader's descriptor.
    int ask_big_report() {
        many_adapters(16);
        start_daemon();
        advance(4);
        int fd = open_small_reader();
        write_cmd("supportdata");
        return fd;
    }
    // A reader of the acknowledge FIFO with a one-page pipe.
    int open_small_reader() {
        int fd = open(kAckPipe, O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(fcntl(fd, F_SETPIPE_SZ, 4096), 4096);
        return fd;
    }
    // Reads what is there: false once the writer has closed.
    bool read_some(int fd, std::string &into, size_t most) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return true;
        char buf[4096];
        ssize_t n = read(fd, buf, std::min(most, sizeof buf));
        if (n > 0)
            into.append(buf, static_cast<size_t>(n));
        return n != 0;
    }
};

TEST_F(Support, TheClientPrintsTheReport) {
    start_daemon();
    advance(4); // the adapters are known
    int st = -1;
    std::string r = support(&st);
    EXPECT_EQ(st, 0);
    auto l = lines_of(r);
    ASSERT_GE(l.size(), 8u) << r;
    EXPECT_EQ(l[0], "coex_manager v2.0 - Thresh Snr 80 Snrl 4 12 0 Crc 0 - Mptd 40");
    EXPECT_EQ(l[1].rfind("Info Cnt: Setups 1 CmdStart 0 CmdStop 0 ", 0), 0u) << l[1];
    EXPECT_EQ(l[2], "Crnt Set 0, Last Set 0, UiCtrl stopped, DisDelta 3")
        << "from the start to the first confirmation";
    EXPECT_EQ(l[3], "");
    EXPECT_EQ(l[4].rfind("Set 0 Dur ", 0), 0u);
    EXPECT_EQ(count_of(r, "\nDev "), 2u);
    EXPECT_EQ(log().find("[-S]"), std::string::npos) << log();
}

TEST_F(Support, TwoClientsAtOnceEachGetTheWholeReport) {
    start_daemon();
    advance(4);
    // Both clients are under way before the daemon reads its FIFO: the first
    // has asked, the second has asked too or waits its turn.
    daemon.signal(SIGSTOP);
    int fifo = open(kCmdPipe, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fifo, 0);
    auto queued = [fifo] {
        int n = 0;
        return ioctl(fifo, FIONREAD, &n) == 0 ? n : -1;
    };
    auto holds_cmd_fifo = [](pid_t pid) {
        std::string dir = "/proc/" + std::to_string(pid) + "/fd";
        DIR *d = opendir(dir.c_str());
        bool found = false;
        while (dirent *e = d ? readdir(d) : nullptr) {
            char target[256] = {};
            std::string link = dir + "/" + e->d_name;
            found = found || (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
                              std::string(target) == kCmdPipe);
        }
        if (d)
            closedir(d);
        return found;
    };
    // Ends as soon as it holds, and says so: what it waits for can be a
    // moment (a client that waits its turn holds the FIFO only while it
    // looks). The room is for a client started under the emulator on a
    // loaded machine (5 s were once too few on two cores).
    auto wait_for = [](const std::function<bool()> &f) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            if (f())
                return true;
            usleep(1000);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    };
    testproc::Options o;
    o.in = testproc::Stream::Null;
    o.out = testproc::Stream::Pipe;
    testproc::Process a = testproc::Process::spawn({COEX_MANAGER_PATH, "-S"}, o);
    ASSERT_TRUE(a.started());
    EXPECT_TRUE(wait_for([&] { return queued() == 11; }));
    testproc::Process b = testproc::Process::spawn({COEX_MANAGER_PATH, "-S"}, o);
    ASSERT_TRUE(b.started());
    EXPECT_TRUE(wait_for([&] { return queued() == 22 || holds_cmd_fifo(b.pid()); }));
    close(fifo);
    daemon.signal(SIGCONT);
    for (int i = 0; i < 400 && (a.running() || b.running()); ++i)
        advance(0.1);
    ASSERT_EQ(end_of(a, 5000), 0);
    ASSERT_EQ(end_of(b, 5000), 0);
    a.read_to_end();
    b.read_to_end();
    for (const std::string &r : {a.output(), b.output()}) {
        EXPECT_EQ(r.rfind("coex_manager v2.0 - Thresh Snr 80", 0), 0u) << r;
        EXPECT_EQ(count_of(r, "\nDev "), 2u) << r;
        EXPECT_EQ(r.back(), '\n');
    }
    EXPECT_EQ(a.output(), b.output());
    EXPECT_EQ(log().find("[-S]"), std::string::npos) << log();
}

TEST_F(Support, TheShellIsAPeer) {
    start_daemon();
    testproc::Options o;
    o.in = testproc::Stream::Null;
    o.out = testproc::Stream::Pipe;
    testproc::Process sh = testproc::Process::spawn(
        {"/bin/sh", "-c", std::string("printf supportdata > ") + kCmdPipe + "; cat " + kAckPipe},
        o);
    ASSERT_TRUE(sh.started());
    for (int i = 0; i < 100 && sh.running(); ++i)
        advance(0.1);
    ASSERT_EQ(end_of(sh, 5000), 0);
    sh.read_to_end();
    std::string r = sh.output();
    EXPECT_EQ(r.rfind("coex_manager v2.0 - Thresh Snr 80", 0), 0u) << r;
    EXPECT_NE(r.find("\nSet 0 Dur "), std::string::npos);
    EXPECT_EQ(r.back(), '\n');
}

TEST_F(Support, TheRequestWithALineEndGivesNoReport) {
    start_daemon();
    int fd = open_small_reader();
    write_cmd("supportdata\n");
    advance(6);
    std::string got;
    EXPECT_TRUE(read_some(fd, got, 4096));
    EXPECT_EQ(got, "");
    write_cmd("supportdata");
    advance(0.2);
    while (read_some(fd, got, 4096) && got.size() < 10)
        advance(0.1);
    EXPECT_EQ(got.rfind("coex_manager v2.0", 0), 0u);
    close(fd);
}

TEST_F(Support, ARequestWithoutAReaderLeavesTheScheduleRunning) {
    start_daemon();
    write_cmd("supportdata");
    advance(3.5);
    EXPECT_NE(plc_sim.cmd("requests").find(" 0:19"), std::string::npos)
        << "the 3-s adapter refresh went out while the report waited for a reader";
    advance(61);
    EXPECT_NE(cfg_sim.cmd("sets").find("settings/coex_ctrl load"), std::string::npos);
    EXPECT_EQ(count_of(log(), "[coex_manager main][ERR]Error creating supportdata.\n"), 1u)
        << "given up after the client's 5 s";
    EXPECT_TRUE(daemon.running());
    int st = -1;
    EXPECT_EQ(support(&st).rfind("coex_manager v2.0", 0), 0u);
}

TEST_F(Support, AReportLargerThanThePipeReachesASlowReaderWhole) {
    int fd = ask_big_report();
    std::string got;
    int steps = 0;
    while (read_some(fd, got, 512) && steps++ < 400)
        advance(0.1);
    close(fd);
    EXPECT_GT(got.size(), 4096u);
    auto l = lines_of(got);
    ASSERT_EQ(l.size(), 23u) << got; // 3 heads, blank, set, info, 16 adapters, measurement
    EXPECT_EQ(count_of(got, "\nDev "), 16u);
    EXPECT_EQ(l.back().rfind("Ind 0x0000 ", 0), 0u);
    EXPECT_EQ(got.back(), '\n');
}

TEST_F(Support, AReaderLeavingMidReportDoesNotEndTheDaemon) {
    int fd = ask_big_report();
    std::string got;
    advance(0.1);
    read_some(fd, got, 100);
    close(fd);
    advance(2);
    EXPECT_TRUE(daemon.running());
    int st = -1;
    std::string r = support(&st);
    EXPECT_EQ(count_of(r, "\nDev "), 16u) << "the next client gets a whole report";
}

TEST_F(Support, ASecondStartLeavesTheFirstDaemonsFifos) {
    start_daemon();
    EXPECT_EQ(testproc::run({COEX_MANAGER_PATH}).status, 1);
    EXPECT_NE(log().find("[coex_manager main][ERR]Can't create supportdata pipes\n"),
              std::string::npos);
    EXPECT_TRUE(exists(kCmdPipe));
    EXPECT_TRUE(exists(kAckPipe));
    int st = -1;
    EXPECT_EQ(support(&st).rfind("coex_manager v2.0", 0), 0u);
}

TEST_F(Support, TheReportOfAScriptedSetupMatchesItsGoldenText) {
    dsl(std::string("dip ") + coextest::kRemote + " 100 400 20");
    dsl("crc 7 3");
    dsl("mad -12");
    dsl("mpd 1 2 3 4 5");
    // The line data change only when the test writes them, so no measurement
    // depends on how fast the DSL simulator answers a refresh.
    dsl("hold 1");
    start_daemon({"-T", "70", "-U", "3", "-V", "10", "-W", "1", "-X", "2"});
    to_monitoring();
    send("coex_ctrl start");
    advance(1);
    dsl("hold 1"); // written during the remote adapter's traffic
    advance(199);
    std::string r = support();
    auto got = lines_of(r);
    auto want = lines_of(file_text(COEX_TEST_DIR "/report_golden.txt"));
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i)
        EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < want.size() ? want[i] : "(none)")
            << "line " << i + 1;
    if (::testing::Test::HasFailure())
        std::ofstream("/tmp/coex_report_got.txt") << r; // to look at, or to take as the new text
}

} // namespace
