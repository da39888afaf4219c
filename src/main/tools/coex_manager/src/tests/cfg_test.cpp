// The configuration manager: load, store, silence, another transaction's answer.
#include <coex/coex_utils.h>
#include <coex/plc_device.h>
#include <coex/setup_store.h>

#include <cfgclient/cfgclient.h>
#include <lineshm/lineshm.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include "coex_fixture.h"

namespace {

// Each test gets a fresh status block registered under COEX_STATUS_KEY with a store attached, so
// load results can be read back from the block; the transaction time-out is cut to 300 ms.
class CfgTest : public coextest::CoexTest {
protected:
    void SetUp() override {
        CoexTest::SetUp();
        ASSERT_EQ(dsl_shared_memory_interface_register(COEX_STATUS_KEY, COEX_STATUS_SIZE, &shm), 0);
        store.init(shm, false);
        cm_test_set_timeout_ms(300);
    }
    // The client endpoint is closed before the simulated manager stops, and the time-out is reset
    // to 0 before the block is unregistered.
    void TearDown() override {
        utils::vek_cm_exit();
        if (mgr.running()) {
            EXPECT_EQ(mgr.stop(), 0);
        }
        cm_test_set_timeout_ms(0);
        dsl_shared_memory_interface_unregister(shm);
        CoexTest::TearDown();
    }
    void start_manager() { ASSERT_TRUE(mgr.start({CFGMGR_SIM_PATH})); }

    dsl_shm_if *shm = nullptr;
    setup_store::CSetupStore store;
    plc::CDeviceList devices;
    hgtest::LinePeer mgr;
};

// No manager is started. Init still gives 0 but load fails on send; the second init returns 1 and
// writes the one logged error.
TEST_F(CfgTest, ConnectingNeedsNoRunningManager) {
    EXPECT_EQ(utils::vek_cm_init(), 0);
    EXPECT_STREQ(cm_commgetname(), "extern");
    EXPECT_EQ(utils::vek_cm_load(), 1) << "no manager: the send fails";
    EXPECT_EQ(utils::vek_cm_init(), 1) << "one endpoint per process";
    EXPECT_EQ(coextest::log_text(), "[coex_manager utils][ERR]cm_comminit failed\n");
}

TEST_F(CfgTest, LoadWritesTheSavedConfigurationsIntoTheBlock) {
    start_manager();
    // Each saved entry is a MAC followed by bands written as start:att_start:stop:att_stop; the
    // second entry has no bands.
    ASSERT_EQ(mgr.cmd("saved 00:0a:00:00:00:01 1800000:5:18000000:6 20000000:3:30000000:4"), "ok");
    ASSERT_EQ(mgr.cmd("saved 00:0a:00:00:00:02"), "ok");
    ASSERT_EQ(utils::vek_cm_init(), 0);
    EXPECT_EQ(utils::vek_cm_load(), 0);
    // The manager records the sets it was asked for, which shows the configuration groups a load
    // reads.
    EXPECT_EQ(mgr.cmd("sets"), "sets [coex_group sar settings/coex_ctrl load]");
    const SCoexStatusBlock *b = store.block();
    EXPECT_EQ(b->saved[0].mac[5], 1);
    EXPECT_EQ(uint32_t(b->saved[0].band[1].stop), 30000000u);
    EXPECT_EQ(b->saved[0].band[1].att_stop, 4);
    EXPECT_EQ(b->saved[1].mac[5], 2);
    // Only two entries were saved, so the third slot keeps an all-zero MAC.
    EXPECT_TRUE(utils::mac_is_zero(b->saved[2].mac));
}

TEST_F(CfgTest, StoreKeepsTheCurrentAdaptersMacsAndBands) {
    start_manager();
    plc::CDevice *d = devices.find_or_add({0x00, 0x0a, 0x00, 0x00, 0x00, 0x07});
    d->status.psd[0] = SCoexBand{1800000, 10, 18000000, 10};
    // get_next moves to the next slot before publish copies the device list into it, so the store
    // call reads what publish wrote.
    store.get_next();
    ASSERT_TRUE(store.publish(devices, "finalize"));
    ASSERT_EQ(utils::vek_cm_init(), 0);
    EXPECT_EQ(utils::vek_cm_store(), 0);
    EXPECT_EQ(mgr.cmd("stored"), "stored 00:0a:00:00:00:07,1800000:10:18000000:10");
    // What was stored comes back with the next load.
    EXPECT_EQ(utils::vek_cm_load(), 0);
    EXPECT_EQ(store.block()->saved[0].mac[5], 7);
    EXPECT_EQ(store.block()->saved[0].band[0].att_start, 10);
}

TEST_F(CfgTest, AnUnansweredTransactionFailsWithinTheTimeOut) {
    start_manager();
    // The manager leaves one transaction unanswered, so the load must fail at about the 300 ms
    // time-out; the bounds leave room for scheduling.
    ASSERT_EQ(mgr.cmd("silent 1"), "ok");
    ASSERT_EQ(utils::vek_cm_init(), 0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(utils::vek_cm_load(), 1);
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
            .count();
    EXPECT_GE(ms, 250);
    EXPECT_LT(ms, 2000);
    EXPECT_EQ(utils::vek_cm_load(), 0) << "the next transaction is answered";
}

TEST_F(CfgTest, AnotherTransactionsAnswerIsIgnored) {
    start_manager();
    // The answer of another transaction (status 1) comes first, then ours.
    ASSERT_EQ(mgr.cmd("foreign 1"), "ok");
    ASSERT_EQ(utils::vek_cm_init(), 0);
    EXPECT_EQ(utils::vek_cm_load(), 0);
}

TEST_F(CfgTest, AFailedStatusGivesOne) {
    start_manager();
    ASSERT_EQ(mgr.cmd("status 3"), "ok");
    ASSERT_EQ(utils::vek_cm_init(), 0);
    EXPECT_EQ(utils::vek_cm_store(), 1);
}

TEST_F(CfgTest, MessagesFromAnyoneButTheManagerAreDropped) {
    start_manager();
    ASSERT_EQ(mgr.cmd("silent 1"), "ok");
    ASSERT_EQ(utils::vek_cm_init(), 0);
    // A stranger answers the transaction the client is about to start.
    std::string endpoint = std::string(CM_ENDPOINT_DIR) + "/extern." + std::to_string(getpid());
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", endpoint.c_str());
    std::string trans = "extern." + std::to_string(getpid()) + ".";
    // The transaction texts count up from 1 per process: answer the next few.
    for (int n = 1; n <= 4; ++n) {
        std::string text =
            "status=0\ntrans=" + trans + std::to_string(n) + "\ntranstype=2\ntype=10\n";
        sendto(fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }
    close(fd);
    // The forged status=0 answers are dropped and the silent manager never answers, so the load
    // still fails.
    EXPECT_EQ(utils::vek_cm_load(), 1);
}

// A text must consist of key=value lines, each ending in a newline, with a type and no repeated or
// unknown key; an embedded NUL is rejected.
TEST(CfgMessages, TheParserTakesOnlyWellFormedMessages) {
    struct Case {
        std::string text;
        bool ok;
    };
    for (const Case &c : std::vector<Case>{{"type=10\ntrans=a\n", true},
                                           {"type=10\n", true},
                                           {"trans=a\n", false},
                                           {"type=10", false},
                                           {"type=10\nbogus=1\n", false},
                                           {"type=10\ntype=11\n", false},
                                           {"type10\n", false},
                                           {std::string("type=1\0\n", 8), false},
                                           {"", false}}) {
        cm_msg *m = cm_msg_parse(c.text.data(), static_cast<unsigned>(c.text.size()));
        EXPECT_EQ(m != nullptr, c.ok) << c.text;
        msg_free(m);
    }
    // A value holding a newline would break the one-field-per-line format, so no set is built.
    EXPECT_EQ(msgr_makeTransSet("a", "b", "c", "key", "two\nlines"), nullptr);
}

} // namespace
