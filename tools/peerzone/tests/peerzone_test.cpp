// peerzone as a process against the network stand-in, whose fixture and call
// log live at their fixed paths inside this test's private /var/tmp.
#include <testproc/process.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Compared whole with what peerzone prints on standard error for bad arguments.
const std::string kUsage = "check for source (homenet or internet) of peer of a tcp connection\n"
                           "use:  peerzone <own-ip> <own_port> <peer-ip> <peer_port>\n"
                           " eg.: peerzone 192.168.77.1 21 1.2.3.4 33444\n"
                           "exit code: 1 - homenet  2 - internet  else - FAIL\n";
// The cases expect peers in these two prefixes to be home network and all others internet.
const std::string kHome = "home 192.168.77.0/24\nhome 10.0.0.0/8\n";
constexpr const char *kCalls = "/var/tmp/netzone.calls";

testproc::Ran peerzone(const std::vector<std::string> &args, const std::string &fixture = kHome) {
    EXPECT_TRUE(testproc::put_file("/var/tmp/netzone.fixture", fixture));
    // Removing the call log makes calls() show only this run's calls.
    unlink(kCalls);
    std::vector<std::string> argv = {PEERZONE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::run(argv);
}

// A missing log reads as "", which the bad-argument cases rely on.
std::string calls() {
    std::ifstream in(kCalls);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "0021" reads as port 21, since leading zeros are digits; 65535 is the largest port accepted.
TEST(Peerzone, PeerInAHomePrefixIsHomeNetworkElseInternet) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const Case cases[] = {
        {{"192.168.77.1", "21", "192.168.77.20", "33444"}, 1},
        {{"192.168.77.1", "21", "10.200.1.1", "1"}, 1},
        {{"192.168.77.1", "21", "1.2.3.4", "33444"}, 2},
        {{"192.168.77.1", "65535", "192.168.78.1", "65535"}, 2},
        {{"192.168.77.1", "0021", "192.168.77.2", "80"}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[2] + ":" + c.args[3]);
        auto r = peerzone(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

// usage() returns -1, and an exit status keeps only the low 8 bits, so -1 arrives as 255.
// parse_port takes only decimal digits and stops once the value passes 65535, so "+21", " 21" and
// 2^32 + 21 are refused.
TEST(Peerzone, BadArgumentsPrintTheUsageAndEndWith255) {
    using Args = std::vector<std::string>;
    const Args cases[] = {
        {},
        {"192.168.77.1", "21", "1.2.3.4"},
        {"192.168.77.1", "21", "1.2.3.4", "33444", "x"},
        {"192.168.77.1", "0", "1.2.3.4", "33444"},
        {"192.168.77.1", "21", "1.2.3.4", "0"},
        {"192.168.77.1", "65536", "1.2.3.4", "33444"},
        {"192.168.77.1", "21", "1.2.3.4", "65536"},
        {"192.168.77.1", "21x", "1.2.3.4", "33444"},
        {"192.168.77.1", "-1", "1.2.3.4", "33444"},
        {"192.168.77.1", "+21", "1.2.3.4", "33444"},
        {"192.168.77.1", " 21", "1.2.3.4", "33444"},
        {"192.168.77.1", "", "1.2.3.4", "33444"},
        {"192.168.77.1", "4294967317", "1.2.3.4", "33444"}, // 21 modulo 2^32
        {"192.168.77", "21", "1.2.3.4", "33444"},
        {"192.168.77.1", "21", "1.2.3.256", "33444"},
        {"192.168.77.1", "21", "host", "33444"},
    };
    for (const Args &a : cases) {
        std::string shown;
        for (const auto &w : a)
            shown += "'" + w + "' ";
        SCOPED_TRACE(shown);
        auto r = peerzone(a);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, kUsage);
        // Every refusal comes before dsldstat_init, so no call is logged.
        EXPECT_EQ(calls(), "") << "nothing asked of the network";
    }
}

// A failing dsldstat_init ends the run with 2 at once, so the log holds that call and no
// netlink_init.
TEST(Peerzone, FailingDslStatusEndsWith2BeforeNetlink) {
    auto r =
        peerzone({"192.168.77.1", "21", "192.168.77.20", "33444"}, kHome + "dsldstat_init -1\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(calls(), "dsldstat_init -> -1\n");
}

TEST(Peerzone, AsksWithTheGivenAddressesAndPortsAndRunsTheLoopUntilNetlinkHasExited) {
    for (int rounds : {1, 3, 7}) {
        SCOPED_TRACE(rounds);
        auto r = peerzone({"192.168.77.1", "21", "1.2.3.4", "33444"},
                          kHome + "exit_rounds " + std::to_string(rounds) + "\n");
        EXPECT_EQ(r.status, 2);
        // Calls are expected in this order, with the addresses and ports as given.
        std::string expected = "dsldstat_init -> 0\nnetlink_init 0\n"
                               "is_tcpconn_peer_within_internet 192.168.77.1:21 1.2.3.4:33444\n"
                               "netlink_exit\n";
        // One shutdown line per round means peerzone must keep calling csock_select until
        // netlink_is_exit_complete, whatever the count.
        for (int i = 0; i < rounds; ++i)
            expected += "netlink shutdown round\n";
        EXPECT_EQ(calls(), expected);
    }
}

// peerzone writes no answer to standard output, so a full or closed one changes neither status 1
// nor 2, and standard error stays empty.
TEST(Peerzone, TheAnswerIsTheStatusWhereverStandardOutputGoes) {
    using testproc::Output;
    EXPECT_TRUE(testproc::put_file("/var/tmp/netzone.fixture", kHome));
    for (Output to : {Output::Pipe, Output::Full, Output::Closed}) {
        SCOPED_TRACE(static_cast<int>(to));
        auto home = testproc::run_output_to(
            to, {PEERZONE_PATH, "192.168.77.1", "21", "192.168.77.20", "33444"});
        EXPECT_EQ(home.status, 1);
        auto internet =
            testproc::run_output_to(to, {PEERZONE_PATH, "192.168.77.1", "21", "1.2.3.4", "80"});
        EXPECT_EQ(internet.status, 2);
        EXPECT_EQ(home.err + internet.err, "");
    }
}

} // namespace
