// Shared pieces of the coex suites: a private IPC namespace, the log file,
// and the check that no segment or semaphore set is left behind.
#pragma once

#include <coex/coex_layout.h>
#include <coex/coex_log.h>

#include <lineshm/dsl_block.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "peers.h"

namespace coextest {

constexpr const char *kLog = "/var/log/coex_manager.txt";

inline std::string log_text() {
    std::ifstream f(kLog);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Counts the occurrences of needle in hay.
inline size_t count_of(const std::string &hay, const std::string &needle) {
    size_t n = 0;
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        ++n;
    return n;
}

class CoexTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(hgtest::private_ipc(&why)) << why;
    }
    static void TearDownTestSuite() {
        EXPECT_EQ(hgtest::sysv_objects(), 0u) << "a shared memory segment or semaphore set is left";
    }

protected:
    void SetUp() override {
        std::ofstream(kLog, std::ios::trunc).close();
        ASSERT_TRUE(coex::log_open(kLog));
    }
    void TearDown() override {
        coex::log_close();
        hgtest::sysv_remove(COEX_STATUS_KEY);
        hgtest::sysv_remove(DSL_BLOCK_KEY);
    }
};

} // namespace coextest
