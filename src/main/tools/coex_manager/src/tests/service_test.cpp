// The powerline service client against the powerlined simulator, on the
// stepped loop clock.
#include <coex/plc_device.h>
#include <coex/plc_service.h>
#include <coex/setup_store.h>

#include <powerline/service_interface.h>
#include <vekcsock/csock.h>
#include <vekcsock/vekcsock_test.h>

#include <time.h>

#include <functional>
#include <memory>

#include "coex_fixture.h"

namespace {

// Three adapter MACs: the local one, its announced peer, and kOther, which serves as the unknown
// or wrong adapter.
const coex::Mac kLocal{0x00, 0x0a, 0x00, 0x00, 0x00, 0x01};
const coex::Mac kRemote{0x00, 0x0a, 0x00, 0x00, 0x00, 0x02};
const coex::Mac kOther{0x00, 0x0a, 0x00, 0x00, 0x00, 0x03};
constexpr const char *kLocalText = "00:0a:00:00:00:01";
constexpr const char *kRemoteText = "00:0a:00:00:00:02";
// The simulator writes each message it receives to this file as "rx" plus hex, and
// EachRequestHasItsByteCount reads it back.
constexpr const char *kRxLog = "/var/run/powerlined_rx.log";

using coextest::count_of;

class ServiceTest : public coextest::CoexTest {
protected:
    void SetUp() override {
        CoexTest::SetUp();
        // The loop clock starts at 1000000 ms and moves only through csock_test_clock_run or
        // csock_test_clock_step, so reconnect delays and confirmation bounds advance only when a
        // test says so.
        csock_test_clock_install(1000000);
        store.init(nullptr, false);
    }
    void TearDown() override {
        svc_.reset(); // the client goes before the simulator: no reconnect
        // Tests that never start the simulator have nothing to stop.
        if (sim.running()) {
            EXPECT_EQ(sim.stop(), 0);
        }
        csock_test_clock_restore();
        CoexTest::TearDown();
    }
    void start_sim() { ASSERT_TRUE(sim.start({POWERLINED_SIM_PATH, "--log", kRxLog})); }
    void start_connected() {
        start_sim();
        // The local adapter (local=1) and the remote each list the other as a peer, so adapter
        // data from the daemon holds both and a refresh fills two devices.
        ASSERT_EQ(sim.cmd("adapter " + std::string(kLocalText) + " local=1 peers=" + kRemoteText),
                  "ok");
        ASSERT_EQ(sim.cmd("adapter " + std::string(kRemoteText) + " peers=" + kLocalText), "ok");
        svc.connect();
        ASSERT_TRUE(pump([&] { return svc.connected(); }));
        // Registration is the first request after connecting. Checking it also drains it from the
        // simulator's record, so later requests() calls see only what follows.
        EXPECT_EQ(requests(1), " 1:13");
    }
    // Runs the loop (no clock steps) until done() or about 5 s.
    bool pump(const std::function<bool()> &done) {
        // 1000 passes of 5 ms of csock_select. The test clock isn't moved, so timers on it don't
        // fire here.
        for (int i = 0; i < 1000; ++i) {
            if (done())
                return true;
            csock_select(5);
        }
        return done();
    }
    // The simulator's record (requests or replies) once it holds n entries.
    std::string collect(const char *what, size_t n) {
        std::string all;
        // Each entry begins with a space, so counting spaces counts entries. Each query returns
        // what arrived since the last one, minus its leading command word. Results are joined
        // until n entries or 500 passes of 2 ms.
        for (int i = 0; i < 500 && count_of(all, " ") < n; ++i) {
            csock_select(2);
            std::string r = sim.cmd(what);
            all += r.substr(std::string(what).size());
        }
        return all;
    }
    std::string requests(size_t n) { return collect("requests", n); }
    std::string replies(size_t n) { return collect("replies", n); }
    // A few loop passes, for what should not happen.
    void settle() {
        // 20 short passes give local messages time to be handled before a test checks that
        // something did not happen.
        for (int i = 0; i < 20; ++i)
            csock_select(2);
    }
    void refresh() {
        bool done = false;
        // A non-forced adapter-data request: the daemon must see " 0:19" and the continuation must
        // run, which leaves the device list filled and the kind free again.
        ASSERT_TRUE(svc.request_adapter_data([&](bool) { done = true; }, false));
        ASSERT_TRUE(pump([&] { return done; }));
        ASSERT_EQ(requests(1), " 0:19");
    }

    hgtest::LinePeer sim;
    plc::CDeviceList devices;
    setup_store::CSetupStore store;
    // svc_ is held through a unique_ptr so TearDown can destroy it before the simulator stops. It
    // is built from devices and store, which are declared above it so they exist first and go
    // last.
    std::unique_ptr<plc::CService> svc_ = std::make_unique<plc::CService>(devices, &store);
    plc::CService &svc = *svc_;
};

TEST_F(ServiceTest, EachRequestHasItsByteCount) {
    start_connected();
    const std::vector<SCoexBand> two{{1800000, 5, 18000000, 5}, {18000000, 5, 30000000, 5}};
    struct Req {
        std::function<bool()> send;
        const char *seen; // message:length at the daemon
    };
    // Back-off lengths grow by 10 bytes per band: 19 with no band, 29 for one, 39 for two and 139
    // for twelve across these tests.
    std::vector<Req> reqs = {
        {[&] { return svc.request_adapter_data(nullptr, false); }, " 0:19"},
        {[&] { return svc.set_prescaler_backoff(kLocal, two, nullptr); }, " 28:39"},
        {[&] { return svc.set_prescaler_backoff(kLocal, {}, nullptr); }, " 28:19"},
        {[&] { return svc.set_generate_traffic(kRemote, 150, 13, nullptr); }, " 29:18"},
        {[&] { return svc.get_generate_traffic(nullptr); }, " 30:8"},
        {[&] { return svc.set_min_psd_index(kLocal, 4); }, " 7:20"},
        {[&] { return svc.set_coupling(kLocal, COEX_COUPLING_ALTERNATE); }, " 5:17"},
        {[&] { return svc.reset(kLocal, 1); }, " 6:17"},
    };
    for (const Req &r : reqs) {
        ASSERT_TRUE(r.send()) << r.seen;
        EXPECT_EQ(requests(1), r.seen);
        settle(); // the confirmation clears the pending kind
    }
    std::string rx = coextest::log_text();
    std::ifstream f(kRxLog);
    std::string log((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(log.rfind("rx 00010001000000", 0), 0u) << log; // register, then the rest
    EXPECT_NE(log.find("001c000100000027002d000a00000001020000"), std::string::npos) << log;
}

TEST_F(ServiceTest, TwoMessagesInOneReadAreBothHandled) {
    start_connected();
    // "mode pair" makes the simulator deliver the next two indications in one write. Both must be
    // answered with result 0, in the order sent.
    ASSERT_EQ(sim.cmd("mode pair"), "ok");
    ASSERT_EQ(sim.cmd("ind update 00:0a:00:00:00:09"), "ok");
    ASSERT_EQ(sim.cmd("ind addremove 00:0a:00:00:00:09 1"), "ok");
    EXPECT_EQ(replies(2), " 3:0 2:0");
}

TEST_F(ServiceTest, AMessageSentByteByByteIsHandledOnce) {
    start_connected();
    // "mode bytes" makes the simulator send one byte at a time. The reassembled confirmation must
    // reach the continuation exactly once (settle shows no second call) and fill the devices and,
    // through the store, dev[1].
    ASSERT_EQ(sim.cmd("mode bytes"), "ok");
    int calls = 0;
    ASSERT_TRUE(svc.request_adapter_data([&](bool) { ++calls; }, false));
    ASSERT_TRUE(pump([&] { return calls > 0; }));
    settle();
    EXPECT_EQ(calls, 1);
    ASSERT_EQ(devices.count(), 2u);
    EXPECT_EQ(devices.first_local()->mac, kLocal);
    EXPECT_EQ(devices.find(kRemote)->status.stat, COEX_DEV_ACTIVE_AND_LINK);
    EXPECT_EQ(store.current().dev[1].stat, COEX_DEV_ACTIVE_AND_LINK);
}

TEST_F(ServiceTest, AnUnknownIndicationIsAnsweredWithResult101) {
    start_connected();
    // An indication the client doesn't know is answered with result 101, not dropped.
    ASSERT_EQ(sim.cmd("ind raw 99"), "ok");
    EXPECT_EQ(replies(1), " 99:101");
}

struct BadInputCase {
    const char *name;
    const char *hex; // what the daemon sends
    const char *line;
};
class BadInputTest : public ServiceTest, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(BadInputTest, TheConnectionIsClosedAndMadeAgain) {
    start_connected();
    // Each frame makes the client log the named event and drop the connection. After the 5000 ms
    // delay it reconnects, registers again and serves a refresh, so a bad frame doesn't leave the
    // client stuck.
    ASSERT_EQ(sim.cmd(std::string("send ") + GetParam().hex), "ok");
    ASSERT_TRUE(pump([&] { return !svc.connected(); }));
    EXPECT_NE(
        coextest::log_text().find(std::string("[coex_manager plcservice][ERR]") + GetParam().line),
        std::string::npos);
    csock_test_clock_run(5000);
    ASSERT_TRUE(pump([&] { return svc.connected(); }));
    EXPECT_EQ(requests(1), " 1:13");
    refresh();
}

INSTANTIATE_TEST_SUITE_P(
    Messages, BadInputTest,
    ::testing::Values(BadInputCase{"TooLong", "0000010100011388", "EventMessageTooLong\n"},
                      BadInputCase{"BadVersion", "000001020001000e0000000000000000",
                                   "EventClientProtocolViolation\n"},
                      BadInputCase{"ShortConfirmation", "0000010100010008",
                                   "EventClientProtocolViolation\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceTest, TheAdapterCountFollowsTheIndications) {
    start_connected();
    // The count is -1 until adapter data arrives. An add/remove indication with 1 adds ...09 (3)
    // and with 0 removes it (2), each answered with result 0.
    EXPECT_EQ(svc.adapter_count(), -1);
    refresh();
    EXPECT_EQ(svc.adapter_count(), 2);
    ASSERT_EQ(sim.cmd("ind addremove 00:0a:00:00:00:09 1"), "ok");
    ASSERT_EQ(replies(1), " 2:0");
    EXPECT_EQ(svc.adapter_count(), 3);
    ASSERT_EQ(sim.cmd("ind addremove 00:0a:00:00:00:09 0"), "ok");
    ASSERT_EQ(replies(1), " 2:0");
    EXPECT_EQ(svc.adapter_count(), 2);
}

TEST_F(ServiceTest, NoDaemonAtStartThenANewAttemptEvery5Seconds) {
    const std::string failed = "[coex_manager plcservice][ERR]connect_to_powerlined failed\n";
    // With no simulator each attempt fails and logs once. The retry timer is 5000 ms: nothing at
    // 4999, a second failure at 5000, a third 5000 ms later.
    svc.connect();
    ASSERT_TRUE(pump([&] { return count_of(coextest::log_text(), failed) == 1; }));
    csock_test_clock_run(4999);
    settle();
    EXPECT_EQ(count_of(coextest::log_text(), failed), 1u);
    csock_test_clock_run(1);
    ASSERT_TRUE(pump([&] { return count_of(coextest::log_text(), failed) == 2; }));
    csock_test_clock_run(5000);
    ASSERT_TRUE(pump([&] { return count_of(coextest::log_text(), failed) == 3; }));
    // Once the simulator runs, the next attempt 5000 ms later connects without a fourth failure
    // line and registers.
    start_sim();
    csock_test_clock_run(5000);
    ASSERT_TRUE(pump([&] { return svc.connected(); }));
    EXPECT_EQ(count_of(coextest::log_text(), failed), 3u);
    EXPECT_EQ(requests(1), " 1:13");
}

TEST_F(ServiceTest, ALostConnectionIsReestablishedAfter5Seconds) {
    start_connected();
    // "drop" closes the connection from the simulator side. The client notices, stays disconnected
    // at 4999 ms and reconnects at 5000.
    ASSERT_EQ(sim.cmd("drop"), "ok");
    ASSERT_TRUE(pump([&] { return !svc.connected(); }));
    csock_test_clock_run(4999);
    settle();
    EXPECT_FALSE(svc.connected());
    csock_test_clock_run(1);
    ASSERT_TRUE(pump([&] { return svc.connected(); }));
    EXPECT_EQ(sim.cmd("clients"), "clients 1 2");
}

TEST_F(ServiceTest, ASecondBackOffIsRefusedWhileOneIsPending) {
    start_connected();
    refresh();
    // The next back-off confirmation is withheld, so the first request stays pending. The device
    // refuses the second and logs; only the first, one band at 29 bytes, reaches the daemon.
    ASSERT_EQ(sim.cmd("result backoff silent"), "ok");
    plc::CDevice *local = devices.find(kLocal);
    const std::vector<SCoexBand> one{{1800000, 5, 18000000, 5}};
    EXPECT_EQ(local->set_prescaler_backoff(svc, one, nullptr), 0);
    EXPECT_EQ(local->set_prescaler_backoff(svc, one, nullptr), 1);
    EXPECT_NE(coextest::log_text().find("[coex_manager plcdevice][ERR]Error while "
                                        "send_set_prescaler_backoff\n"),
              std::string::npos);
    EXPECT_EQ(requests(1), " 28:29");
}

TEST_F(ServiceTest, ADisconnectEndsEveryPendingOperationAndEachKindIsAcceptedAgain) {
    start_connected();
    refresh();
    // Each kind is made silent, so all four requests are still pending when the connection drops.
    for (const char *kind : {"data", "backoff", "settraffic", "gettraffic"})
        ASSERT_EQ(sim.cmd(std::string("result ") + kind + " silent"), "ok");
    plc::CDevice *local = devices.find(kLocal);
    // Each starting value is the opposite of the failure form its continuation receives, so a
    // change proves it ran: set_traffic starts true and macs starts non-empty.
    bool data = false, set_traffic = true, get_traffic = false;
    int backoff = -1;
    std::vector<coex::Mac> macs{kOther};
    ASSERT_TRUE(svc.request_adapter_data([&](bool fresh) { data = !fresh; }, false));
    ASSERT_EQ(local->set_prescaler_backoff(svc, std::vector<SCoexBand>{{1800000, 5, 18000000, 5}},
                                           [&](ECoexErrCode r) { backoff = r; }),
              0);
    ASSERT_TRUE(svc.set_generate_traffic(kRemote, 150, 13, [&](bool ok) { set_traffic = ok; }));
    ASSERT_TRUE(svc.get_generate_traffic([&](const std::vector<coex::Mac> &m) {
        get_traffic = true;
        macs = m;
    }));
    ASSERT_EQ(requests(4), " 0:19 28:29 29:18 30:8");
    ASSERT_EQ(sim.cmd("drop"), "ok");
    ASSERT_TRUE(pump([&] { return !svc.connected(); }));
    // On disconnect each pending continuation hears a failure: stale data, COEX_ERR_UNKNOWN for
    // the back-off, false for set-traffic and an empty list for get-traffic. The local adapter's
    // uk goes to 1 and pre_state to 3.
    EXPECT_TRUE(data);
    EXPECT_EQ(backoff, COEX_ERR_UNKNOWN);
    EXPECT_FALSE(set_traffic);
    EXPECT_TRUE(get_traffic);
    EXPECT_TRUE(macs.empty());
    EXPECT_EQ(local->status.uk, 1u);
    EXPECT_EQ(local->status.pre_state, 3);
    csock_test_clock_run(5000);
    ASSERT_TRUE(pump([&] { return svc.connected(); }));
    // After reconnecting, each kind accepts a request again, so the drop left none marked pending.
    EXPECT_TRUE(svc.request_adapter_data(nullptr, false));
    EXPECT_TRUE(svc.set_prescaler_backoff(kLocal, {}, nullptr));
    EXPECT_TRUE(svc.set_generate_traffic(kRemote, 150, 13, nullptr));
    EXPECT_TRUE(svc.get_generate_traffic(nullptr));
}

// A request whose confirmation never comes, and how its continuation hears
// the failure: set to 1 for the failure, 0 for a confirmation.
struct SilentCase {
    const char *kind; // the simulator's name of the confirmation
    // The kind whose bound confirm_timeout_s gives.
    plc::CService::EKind ekind;
    const char *seen; // message:length at the daemon
    // The handler name the timeout log line carries.
    const char *handler;
    // Makes one request of the kind and reports through the int; returns whether it was accepted.
    std::function<bool(plc::CService &, int &)> send;
    // A request of the kind made while one waits joins it (else refused).
    bool joins = false;
};
class SilentTest : public ServiceTest, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentTest, TheWaitEndsAtItsBoundWithAFailureAndTheKindTakesRequestsAgain) {
    const SilentCase &c = GetParam();
    start_connected();
    refresh();
    // The simulator's traffic list names the remote before any request is made.
    ASSERT_EQ(sim.cmd(std::string("traffic ") + kRemoteText), "ok");
    ASSERT_EQ(sim.cmd(std::string("result ") + c.kind + " silent"), "ok");
    int heard = -1, refused = -1;
    ASSERT_TRUE(c.send(svc, heard));
    EXPECT_EQ(requests(1), c.seen);
    // Bound traced: after bound×1000 − 1 ms the request still waits. One more millisecond ends it
    // with the failure value 1 and one log line naming the handler and the bound in seconds.
    const unsigned bound = plc::CService::confirm_timeout_s(c.ekind);
    csock_test_clock_run(bound * 1000 - 1);
    settle();
    EXPECT_EQ(heard, -1);
    // A data request made now joins the waiting one, is accepted, and later hears 1 too. For the
    // other kinds it is refused, and its continuation never runs, so refused stays -1.
    EXPECT_EQ(c.send(svc, refused), c.joins) << "one of the kind waits";
    csock_test_clock_run(1);
    ASSERT_TRUE(pump([&] { return heard >= 0; }));
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(refused, c.joins ? 1 : -1) << "a joined request ends with the one it joined";
    EXPECT_EQ(count_of(coextest::log_text(), std::string("[coex_manager plcservice][ERR]") +
                                                 c.handler + ": no confirmation within " +
                                                 std::to_string(bound) + " s\n"),
              1u)
        << coextest::log_text();
    int again = -1;
    // The silent result covered only one request. The resent one therefore goes to the daemon anew
    // with the same message and length, is confirmed, and hears 0.
    ASSERT_TRUE(c.send(svc, again));
    EXPECT_EQ(requests(1), c.seen) << "sent again; a joined request sends nothing";
    ASSERT_TRUE(pump([&] { return again >= 0; }));
    EXPECT_EQ(again, 0);
    EXPECT_EQ(refused, c.joins ? 1 : -1);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SilentTest,
    ::testing::Values(
        SilentCase{"data", plc::CService::EKind::Data, " 0:19", "on_cnf_get_adapter_data",
                   [](plc::CService &svc, int &heard) {
                       // Stale data is the failure form here, so heard becomes 1. Each lambda
                       // below maps its kind's failure form to 1 the same way.
                       return svc.request_adapter_data([&heard](bool fresh) { heard = !fresh; },
                                                       false);
                   },
                   true},
        // Longer than config sync's collect 60 s after the request.
        SilentCase{"backoff", plc::CService::EKind::BackOff, " 28:19",
                   "on_cnf_set_prescaler_backoff",
                   [](plc::CService &svc, int &heard) {
                       return svc.set_prescaler_backoff(
                           kLocal, {}, [&heard](ECoexErrCode r) { heard = r == COEX_ERR_UNKNOWN; });
                   }},
        SilentCase{"settraffic", plc::CService::EKind::SetTraffic, " 29:18",
                   "on_cnf_set_generate_traffic",
                   [](plc::CService &svc, int &heard) {
                       return svc.set_generate_traffic(kRemote, 150, 13,
                                                       [&heard](bool ok) { heard = !ok; });
                   }},
        SilentCase{"gettraffic", plc::CService::EKind::GetTraffic, " 30:8",
                   "on_cnf_get_generate_traffic",
                   [](plc::CService &svc, int &heard) {
                       return svc.get_generate_traffic(
                           [&heard](const std::vector<coex::Mac> &macs) { heard = macs.empty(); });
                   }}),
    [](const auto &info) { return std::string(info.param.kind); });

TEST_F(ServiceTest, AReleasedRequestsLateConfirmationIsIgnoredAndLoggedOnce) {
    start_connected();
    refresh();
    using K = plc::CService::EKind;
    // Two silent results, one per back-off request below. The test sends both confirmations
    // itself.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(sim.cmd("result backoff silent"), "ok");
    int first = -1, second = -1;
    ASSERT_TRUE(svc.set_prescaler_backoff(kLocal, {}, [&](ECoexErrCode r) { first = r; }));
    EXPECT_EQ(requests(1), " 28:19");
    // Releasing for another adapter leaves the request waiting. Releasing for kLocal ends it
    // without calling its continuation (first stays -1), so a new request is accepted and sent.
    svc.release_backoff(kRemote);
    EXPECT_TRUE(svc.pending(K::BackOff)) << "it waits for another adapter's";
    svc.release_backoff(kLocal);
    EXPECT_FALSE(svc.pending(K::BackOff));
    ASSERT_TRUE(svc.set_prescaler_backoff(kLocal, {}, [&](ECoexErrCode r) { second = r; }));
    EXPECT_EQ(requests(1), " 28:19");
    // The first request's confirmation (tag 0), late, while the second waits.
    ASSERT_EQ(sim.cmd("send 001c01010000000e000000000000"), "ok");
    const std::string late = "[coex_manager plcservice][ERR]on_cnf_set_prescaler_backoff: "
                             "confirmation of tag 0 ignored, no request waits for it\n";
    // The late confirmation is logged once and neither continuation runs. The second request still
    // waits, and no "Success" line shows the result was never mapped.
    ASSERT_TRUE(pump([&] { return count_of(coextest::log_text(), late) == 1; }));
    EXPECT_EQ(first, -1);
    EXPECT_EQ(second, -1);
    EXPECT_TRUE(svc.pending(K::BackOff));
    EXPECT_EQ(coextest::log_text().find("Success"), std::string::npos) << "not taken as a result";
    // The second's (tag 1).
    ASSERT_EQ(sim.cmd("send 001c01010001000e000000000000"), "ok");
    ASSERT_TRUE(pump([&] { return second >= 0; }));
    EXPECT_EQ(second, COEX_ERR_OK);
    EXPECT_EQ(first, -1);
    // Once the second request is confirmed nothing waits, so a full kConfirmTimeoutS passes
    // without a timeout line.
    csock_test_clock_run(plc::kConfirmTimeoutS * 1000);
    settle();
    EXPECT_EQ(count_of(coextest::log_text(), "no confirmation"), 0u) << "nothing waits any more";
    EXPECT_EQ(count_of(coextest::log_text(), late), 1u);
}

// A refresh while one waits joins it and a forced one is sent anyway: each
// continuation hears an answer, the later answer serving the earlier request
// and the one joined to it too; a late earlier answer is ignored then.
TEST_F(ServiceTest, AForcedRefreshIsSentAnywayAndTheLaterAnswerServesAll) {
    start_connected();
    // "hold" keeps the first answer until "answer data". The second non-forced request joins the
    // first, and the forced third is sent anyway. Its answer serves all three with fresh data and
    // frees the kind. The held answer then arrives late and is logged once.
    ASSERT_EQ(sim.cmd("result data hold"), "ok");
    int first = -1, joined = -1, second = -1;
    ASSERT_TRUE(svc.request_adapter_data([&](bool fresh) { first = fresh; }, false));
    ASSERT_TRUE(svc.request_adapter_data([&](bool fresh) { joined = fresh; }, false));
    ASSERT_TRUE(svc.request_adapter_data([&](bool fresh) { second = fresh; }, true));
    ASSERT_TRUE(pump([&] { return second >= 0; }));
    EXPECT_EQ(second, 1);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(joined, 1);
    EXPECT_FALSE(svc.pending(plc::CService::EKind::Data));
    ASSERT_EQ(requests(2), " 0:19 0:19");
    ASSERT_EQ(sim.cmd("answer data"), "ok");
    const std::string late = "[coex_manager plcservice][ERR]on_cnf_get_adapter_data: "
                             "confirmation of tag 1 ignored, no request waits for it\n";
    ASSERT_TRUE(pump([&] { return count_of(coextest::log_text(), late) == 1; }));
    csock_test_clock_run(plc::kConfirmTimeoutS * 1000);
    settle();
    EXPECT_EQ(count_of(coextest::log_text(), "no confirmation"), 0u) << coextest::log_text();
}

TEST_F(ServiceTest, AnEarlierAnswerServesOnlyItsOwnRequestTheLaterOneWaitsForItsBound) {
    start_connected();
    // The first request's answer is held and the second's withheld entirely; 10000 ms pass between
    // the two requests.
    ASSERT_EQ(sim.cmd("result data hold"), "ok");
    ASSERT_EQ(sim.cmd("result data silent"), "ok");
    int first = -1, second = -1;
    ASSERT_TRUE(svc.request_adapter_data([&](bool fresh) { first = fresh; }, false));
    csock_test_clock_run(10000);
    ASSERT_TRUE(svc.request_adapter_data([&](bool fresh) { second = fresh; }, true));
    ASSERT_EQ(requests(2), " 0:19 0:19");
    ASSERT_EQ(sim.cmd("answer data"), "ok");
    // The held answer serves only the first request. The second stays pending with its bound
    // counted from its own sending. There is nothing at kConfirmTimeoutS×1000 − 1 ms after the
    // answer, and 1 ms later it ends stale (0).
    ASSERT_TRUE(pump([&] { return first >= 0; }));
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, -1);
    EXPECT_TRUE(svc.pending(plc::CService::EKind::Data));
    csock_test_clock_run(plc::kConfirmTimeoutS * 1000 - 1);
    settle();
    EXPECT_EQ(second, -1);
    csock_test_clock_run(1);
    ASSERT_TRUE(pump([&] { return second >= 0; }));
    EXPECT_EQ(second, 0);
    EXPECT_FALSE(svc.pending(plc::CService::EKind::Data));
}

// Confirmations nobody waits for, in a flood: one line per kind and minute,
// the rest counted in one line.
TEST_F(ServiceTest, AFloodOfIgnoredConfirmationsGivesABoundedLog) {
    namespace SI = ServiceInterface;
    std::vector<uint8_t> flood;
    // 50000 confirmations per kind, with tags cycling through 1000..1006, none of them awaited.
    for (int i = 0; i < 50000; ++i)
        for (uint16_t m : {SI::MsgGetAdapterData, SI::MsgSetPrescalerBackOff}) {
            SI::Bytes b = SI::MakeConfirmation(m, static_cast<uint16_t>(1000 + i % 7), 0, 0, {});
            flood.insert(flood.end(), b.begin(), b.end());
        }
    // Fed in 1024-byte pieces, as reads would deliver them, so a message can straddle two pieces.
    for (size_t at = 0; at < flood.size(); at += 1024) // as the connection reads
        svc.on_bytes(
            std::span<const uint8_t>(flood).subspan(at, std::min<size_t>(1024, flood.size() - at)));
    std::string log = coextest::log_text();
    // Of the 100000 ignored confirmations, only the first of each kind (tag 1000) is logged in
    // full. The other 49999 per kind are counted, which keeps the log under 400 bytes.
    EXPECT_LT(log.size(), 400u) << log;
    EXPECT_EQ(count_of(log, "on_cnf_get_adapter_data: confirmation of tag 1000 ignored"), 1u);
    EXPECT_EQ(count_of(log, "on_cnf_set_prescaler_backoff: confirmation of tag 1000 ignored"), 1u);
    // A minute later the next one is logged with the count of those between.
    csock_test_clock_step(60000);
    // 60000 ms later the next ignored data confirmation first logs the 49999 counted, then itself
    // with tag 7.
    SI::Bytes one = SI::MakeConfirmation(SI::MsgGetAdapterData, 7, 0, 0, {});
    svc.on_bytes(one);
    log = coextest::log_text();
    EXPECT_NE(log.find("[coex_manager plcservice][ERR]on_cnf_get_adapter_data: 49999 more "
                       "confirmations ignored\n[coex_manager plcservice][ERR]"
                       "on_cnf_get_adapter_data: confirmation of tag 7 ignored"),
              std::string::npos)
        << log;
    // The other kind's count comes with its next confirmation that is taken.
    svc.expect_confirmation(plc::CService::EKind::BackOff, 3);
    SI::Bytes taken = SI::MakeConfirmation(SI::MsgSetPrescalerBackOff, 3, 0, 0, {});
    svc.on_bytes(taken);
    EXPECT_EQ(count_of(coextest::log_text(),
                       "on_cnf_set_prescaler_backoff: 49999 more confirmations ignored\n"),
              1u)
        << coextest::log_text();
}

TEST_F(ServiceTest, TheRefreshIntervalRunsFromThePreviousRequestToTheLatestConfirmation) {
    start_connected();
    refresh();
    // Interval traced: the previous request at T and the latest confirmation at T+7000, with the
    // loop clock stepped only here, give 7000 ms.
    csock_test_clock_step(7000);
    refresh();
    EXPECT_EQ(svc.refresh_interval_ms(), 7000u);
}

struct MappingCase {
    int result;
    ECoexErrCode code;
    const char *line;
};
class BackOffMappingTest : public coextest::CoexTest,
                           public ::testing::WithParamInterface<MappingCase> {};

TEST_P(BackOffMappingTest, ACommandResultGivesItsCodeAndLogLine) {
    // With no simulator, backoff_result maps a daemon result and an extended result to a code and
    // one log line. The extended result appears only in the lines for 1 and 380, as 8 hex digits.
    EXPECT_EQ(plc::backoff_result(GetParam().result, 0x1234), GetParam().code);
    EXPECT_EQ(coextest::log_text(),
              std::string("[coex_manager plcservice][ERR]on_cnf_set_prescaler_backoff ") +
                  GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Results, BackOffMappingTest,
    ::testing::Values(MappingCase{0, COEX_ERR_OK, "Success\n"},
                      MappingCase{373, COEX_ERR_ERROR, "PBOInvalidCouplingType\n"},
                      MappingCase{374, COEX_ERR_ERROR, "PBOInvalidBandDescriptors\n"},
                      MappingCase{375, COEX_ERR_TRY_AGAIN, "PBOTryAgain\n"},
                      MappingCase{376, COEX_ERR_ERROR, "PBOInvalidNumberOfBands\n"},
                      MappingCase{377, COEX_ERR_PREV_ONGOING, "PBOPreviousRequestOngoing\n"},
                      MappingCase{378, COEX_ERR_PREV_RESTORED, "PBOPreviousBackOffRestored\n"},
                      MappingCase{379, COEX_ERR_ERROR, "PBORequestFailed\n"},
                      MappingCase{1, COEX_ERR_UNKNOWN, "result 1 extResult=0x00001234 Failure\n"},
                      MappingCase{380, COEX_ERR_UNKNOWN,
                                  "result 380 extResult=0x00001234 Unknown\n"}));

struct ConfirmCase {
    const char *result;
    ECoexErrCode code;
    // sc, er, uk, ta, pb and po each count one outcome; in every case exactly one of them becomes
    // 1.
    uint32_t sc, er, uk, ta, pb, po;
    int32_t pre_state;
    uint8_t tries;
};
class BackOffConfirmTest : public ServiceTest, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(BackOffConfirmTest, TheDaemonsResultReachesTheAdapter) {
    const ConfirmCase &c = GetParam();
    start_connected();
    refresh();
    ASSERT_EQ(sim.cmd(std::string("result backoff ") + c.result), "ok");
    plc::CDevice *local = devices.find(kLocal);
    int got = -1;
    ASSERT_EQ(local->set_prescaler_backoff(svc, std::vector<SCoexBand>{{1800000, 5, 18000000, 5}},
                                           [&](ECoexErrCode r) { got = r; }),
              0);
    ASSERT_TRUE(pump([&] { return got >= 0; }));
    EXPECT_EQ(got, c.code);
    const SCoexDevStatus &s = local->status;
    EXPECT_EQ(s.sc, c.sc);
    EXPECT_EQ(s.er, c.er);
    EXPECT_EQ(s.uk, c.uk);
    EXPECT_EQ(s.ta, c.ta);
    EXPECT_EQ(s.pb, c.pb);
    EXPECT_EQ(s.po, c.po);
    EXPECT_EQ(s.pre_state, c.pre_state);
    EXPECT_EQ(s.pre_num_try_ag, c.tries);
    // take_last_result hands over the latest code once; a second call gives COEX_ERR_UNKNOWN.
    EXPECT_EQ(local->take_last_result(), c.code);
    EXPECT_EQ(local->take_last_result(), COEX_ERR_UNKNOWN);
}

INSTANTIATE_TEST_SUITE_P(
    Results, BackOffConfirmTest,
    ::testing::Values(ConfirmCase{"0", COEX_ERR_OK, 1, 0, 0, 0, 0, 0, 1, 3},
                      ConfirmCase{"373", COEX_ERR_ERROR, 0, 1, 0, 0, 0, 0, 3, 3},
                      ConfirmCase{"375", COEX_ERR_TRY_AGAIN, 0, 0, 0, 1, 0, 0, 0, 2},
                      ConfirmCase{"377", COEX_ERR_PREV_ONGOING, 0, 0, 0, 0, 0, 1, 0, 2},
                      ConfirmCase{"378", COEX_ERR_PREV_RESTORED, 0, 0, 0, 0, 1, 0, 3, 3},
                      ConfirmCase{"2", COEX_ERR_UNKNOWN, 0, 0, 1, 0, 0, 0, 3, 3}));

TEST_F(ServiceTest, ThreeTryAgainResultsUseUpTheTries) {
    start_connected();
    refresh();
    plc::CDevice *local = devices.find(kLocal);
    // Each round scripts another 375. Three in a row take the tries from 3 to 0, after which
    // pre_state becomes 3 and the device logs that it gave up.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(sim.cmd("result backoff 375"), "ok");
        int got = -1;
        ASSERT_EQ(local->set_prescaler_backoff(svc, std::vector<SCoexBand>{},
                                               [&](ECoexErrCode r) { got = r; }),
                  0);
        ASSERT_TRUE(pump([&] { return got >= 0; }));
    }
    EXPECT_EQ(local->status.pre_num_try_ag, 0);
    EXPECT_EQ(local->status.pre_state, 3);
    EXPECT_NE(coextest::log_text().find("[coex_manager plcdevice][ERR]Too many tries: Could not "
                                        "set prescaler back-off for device 00:0a:00:00:00:01\n"),
              std::string::npos);
}

TEST_F(ServiceTest, AConfirmedBackOffOfTwelveBandsKeepsTheFirstEight) {
    start_connected();
    refresh();
    std::vector<SCoexBand> twelve;
    for (uint32_t k = 0; k < 12; ++k)
        twelve.push_back(SCoexBand{2000000 + k * 1000000, 5, 2400000 + k * 1000000, 6});
    plc::CDevice *local = devices.find(kLocal);
    bool done = false;
    ASSERT_EQ(local->set_prescaler_backoff(svc, twelve, [&](ECoexErrCode) { done = true; }), 0);
    ASSERT_TRUE(pump([&] { return done; }));
    // All twelve bands are sent: 19 + 12×10 = 139 bytes, and the simulator lists twelve. The
    // adapter's status keeps only the first COEX_BANDS.
    EXPECT_EQ(requests(1), " 28:139");
    for (uint32_t k = 0; k < COEX_BANDS; ++k) {
        EXPECT_EQ(uint32_t(local->status.psd[k].start), 2000000 + k * 1000000);
        EXPECT_EQ(local->status.psd[k].att_stop, 6);
    }
    std::string bands = sim.cmd("bands");
    EXPECT_EQ(count_of(bands, " "), 12u) << bands;
}

struct TrafficCase {
    const char *name;
    const char *script; // the simulator's traffic result
    bool failure;
};
class TrafficTest : public ServiceTest, public ::testing::WithParamInterface<TrafficCase> {};

TEST_P(TrafficTest, SuccessOnlyWhenExactlyTheTargetReceived) {
    start_connected();
    refresh();
    ASSERT_EQ(sim.cmd(GetParam().script), "ok");
    int failure = -1;
    // generate_traffic sends set-traffic, then get-traffic. It reports success (false) only when
    // the returned list is exactly the target; two MACs, a wrong one, none, or a failed result all
    // report failure.
    plc::generate_traffic(svc, devices.find(kLocal), devices.find(kRemote), 150, 13,
                          [&](bool f) { failure = f; });
    ASSERT_TRUE(pump([&] { return failure >= 0; }));
    EXPECT_EQ(failure, GetParam().failure ? 1 : 0);
    EXPECT_EQ(requests(2), " 29:18 30:8");
}

INSTANTIATE_TEST_SUITE_P(
    Results, TrafficTest,
    ::testing::Values(TrafficCase{"OneMacTheTarget", "traffic 00:0a:00:00:00:02", false},
                      TrafficCase{"TwoMacsOneTheTarget",
                                  "traffic 00:0a:00:00:00:02,00:0a:00:00:00:03", true},
                      TrafficCase{"TheWrongMac", "traffic 00:0a:00:00:00:03", true},
                      TrafficCase{"NoMac", "traffic none", true},
                      TrafficCase{"AFailedResult", "result gettraffic 1", true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ServiceTest, TrafficBetweenOneAdapterOrFromAnUnknownOneFailsAtOnce) {
    start_connected();
    refresh();
    plc::CDevice *unknown = devices.find_or_add(kOther);
    std::vector<int> results;
    // Using one adapter as both ends, or a source never announced in adapter data, fails at once:
    // both results are in before the loop runs.
    plc::generate_traffic(svc, devices.find(kLocal), devices.find(kLocal), 1, 2,
                          [&](bool f) { results.push_back(f); });
    plc::generate_traffic(svc, unknown, devices.find(kRemote), 1, 2,
                          [&](bool f) { results.push_back(f); });
    EXPECT_EQ(results, (std::vector<int>{1, 1}));
}

} // namespace
