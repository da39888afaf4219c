// The watchdog registration stand-in: fed from the select loop on its clock.
#include <vekwdt/vekwdt.h>

#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string kFile = "/var/run/vekwdt/prog";

// Returns an empty string when the file does not exist.
std::string text(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Watchdog : public ::testing::Test {
protected:
    // Installs the test clock, so the feed timer runs on it.
    void SetUp() override { csock_test_clock_install(1000); }
    void TearDown() override {
        watchdog_csock_release();
        csock_test_clock_restore();
    }
};

TEST_F(Watchdog, TheLoopFeedsItEveryTenSecondsUntilReleased) {
    ASSERT_EQ(watchdog_csock_init("prog"), 0);
    std::string pid = std::to_string(getpid());
    // The first feed happens at registration, with count 0.
    EXPECT_EQ(text(kFile), "prog " + pid + " feeds 0\n");
    EXPECT_EQ(watchdog_csock_init("prog"), -EALREADY);
    // This run spans two whole feed periods, so the count reaches 2.
    csock_test_clock_run(25000);
    EXPECT_EQ(text(kFile), "prog " + pid + " feeds 2\n");
    watchdog_csock_release();
    struct stat st {};
    EXPECT_NE(stat(kFile.c_str(), &st), 0);
    // Release also stops the feed timer.
    EXPECT_EQ(ctimer_test_running_count(), 0u);
}

TEST_F(Watchdog, BadNamesAndAMissingWatchdogAreRefused) {
    EXPECT_EQ(watchdog_csock_init(nullptr), -EINVAL);
    EXPECT_EQ(watchdog_csock_init("../x"), -EINVAL);
    EXPECT_EQ(watchdog_csock_init(""), -EINVAL);
    rmdir("/var/run/vekwdt");
    // A file in place of the folder makes registration fail with -ENOTDIR.
    std::ofstream("/var/run/vekwdt") << "no folder";
    EXPECT_EQ(watchdog_csock_init("prog"), -ENOTDIR);
    unlink("/var/run/vekwdt");
}

} // namespace
