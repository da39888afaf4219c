// The discovery responder in process: the reply, the address change, the
// autoload moved once, and each refusal.
#include <gtest/gtest.h>

#include <cstring>

#include "core/loader.h"
#include "net/tests/net_fixture.h"
#include "store/env.h"

namespace nettest {
namespace {

using namespace olm;

// The fixture drives the responder through whole Ethernet frames and checks each reply's UDP
// header and checksum before a test looks at the payload.
class Discovery : public NetTest {
protected:
    // The reply's discovery payload, or nothing.
    Bytes reply_to(const Bytes &request, const Ip &dest = {255, 255, 255, 255}) {
        auto out = exchange(discovery_frame(request, dest));
        // Zero frames or more than one both count as no reply.
        if (out.size() != 1)
            return {};
        const Bytes &r = out[0];
        EXPECT_EQ(be16(r, 34), 5035);
        EXPECT_EQ(be16(r, 36), 5035);
        EXPECT_EQ(be16(r, 38), 8 + 16);
        // The pseudo-header takes the reply's IPv4 source address from offsets 26 to 29 (14
        // Ethernet + 12) and the peer as destination; a correct UDP checksum over header and
        // payload then sums to 0.
        EXPECT_EQ(checksum(r, 34, 24, pseudo({r[26], r[27], r[28], r[29]}, PEER_IP, 17, 24)), 0);
        // The 16 payload bytes follow the 8-byte UDP header at offset 42.
        return Bytes(r.begin() + 42, r.begin() + 58);
    }

    // The autoload timer's due time, or -1 when none is queued.
    static int64_t autoload_due() {
        int64_t due = -1;
        msg_buffer *b = timer_Queue.head;
        // Walks the queue's linked list for `count` entries; if several autoload timers were
        // queued, the last one's due time wins.
        for (uint16_t i = 0; i < timer_Queue.count; i++, b = b->next)
            if (b->code == TIMER_AUTOBOOT)
                due = b->due;
        return due;
    }

    // Advancing in quarter-millisecond steps stops the clock just past `ms`, which is why the due
    // times below allow one millisecond of slack.
    void at_ms(uint32_t ms) {
        while (timer_now_ms() < ms)
            sim::clock_advance_ticks(sim::TICKS_PER_MS / 4);
    }
};

TEST_F(Discovery, RequestWithoutAddressGetsTheAddressInReversedOctetsAndKeepsIt) {
    Bytes reply = reply_to(discovery_request(1, {}));
    // Bytes 8 to 11 carry the current address with its octets reversed: 1, 77, 168, 192 is
    // 192.168.77.1.
    EXPECT_EQ(reply, (Bytes{7, 0, 0x12, 1, 2, 0, 0, 0, 1, 77, 168, 192, 0, 0, 0, 0}));
    EXPECT_EQ(sys_getenv("my_ipaddress"), nullptr);
    EXPECT_EQ(store_test::console(), "");
}

TEST_F(Discovery, NewAddressIsTakenStoredAnnouncedAndAlreadyInTheReply) {
    // Sent to the subnet broadcast, not the all-ones address, and still answered.
    Bytes reply = reply_to(discovery_request(1, {10, 0, 0, 7}), {192, 168, 77, 255});
    EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 12), (Bytes{7, 0, 0, 10}));
    EXPECT_STREQ(sys_getenv("my_ipaddress"), "10.0.0.7");
    EXPECT_EQ(store_test::console(), "<set IP-Address to 10.0.0.7>\r\n");
    uint32_t expected;
    std::memcpy(&expected, (Ip{10, 0, 0, 7}).data(), 4);
    // The address is held in network order, so its bytes match the dotted form as written.
    EXPECT_EQ(net_state.my_ip, expected);
}

TEST_F(Discovery, AddressWithAnOctetOf255IsNotTaken) {
    for (Ip a : {Ip{10, 0, 0, 255}, Ip{255, 1, 2, 3}, Ip{255, 255, 255, 255}}) {
        Bytes reply = reply_to(discovery_request(1, a));
        EXPECT_EQ(Bytes(reply.begin() + 8, reply.begin() + 12), (Bytes{1, 77, 168, 192}));
    }
    EXPECT_EQ(sys_getenv("my_ipaddress"), nullptr);
    EXPECT_EQ(store_test::console(), "");
}

TEST_F(Discovery, RefusedDatagramsSayWhyAndGetNoReply) {
    Bytes bad_sum = discovery_frame(discovery_request(1, {}));
    // Offset 14 + 20 + 6 is the UDP checksum field; flipping one bit makes the sum wrong.
    bad_sum[14 + 20 + 6] ^= 0x10;
    Bytes no_sum = discovery_frame(discovery_request(1, {}));
    Bytes eleven = discovery_request(1, {});
    eleven.resize(11);
    // A zero checksum means absent in UDP, yet it is refused the same way.
    no_sum[14 + 20 + 6] = no_sum[14 + 20 + 7] = 0;
    const struct {
        const char *name;
        Bytes frame;
        const char *console;
    } cases[] = {
        {"checksum", bad_sum, "[autodetect_Handler] checksum error\r\n"},
        {"no checksum", no_sum, "[autodetect_Handler] checksum error\r\n"},
        {"tag", discovery_frame(discovery_request(1, {}, {7, 0x00, 0x12, 0x02})),
         "[autodetect_Handler] kestrin Version error\r\n"},
        {"kind", discovery_frame(discovery_request(2, {})), "[autodetect_Handler] no\r\n"},
        {"other port", discovery_frame(discovery_request(1, {}), {255, 255, 255, 255}, 5035, 5036),
         ""},
        {"eleven bytes", discovery_frame(eleven), ""},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(exchange(c.frame).empty()) << c.name;
        EXPECT_EQ(store_test::console(), c.console) << c.name;
    }
    EXPECT_EQ(autoload_due(), -1) << "a refused request moves no timer";
    // Every buffer a refused frame used has been given back; only queued timers still hold one.
    EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT - timer_Queue.count);
}

TEST_F(Discovery, FirstRequestMovesTheAutoloadTenSecondsOnLaterOnesDoNot) {
    at_ms(1000);
    timer_post(0, TIMER_AUTOBOOT, timer_now_ms() + AUTOBOOT_DELAY_MS);
    at_ms(9000);
    reply_to(discovery_request(1, {}));
    int64_t due = autoload_due();
    // 9000 plus the ten seconds of the first request gives 19000, not the earlier due time.
    EXPECT_GE(due, 19000);
    EXPECT_LE(due, 19001);
    at_ms(16000);
    reply_to(discovery_request(1, {}));
    EXPECT_EQ(autoload_due(), due);
    // The later request neither moves the timer nor queues a second one.
    EXPECT_EQ(timer_Queue.count, 1);
}

TEST_F(Discovery, FirstRequestArmsAnAutoloadThatWasNotArmed) {
    at_ms(2000);
    reply_to(discovery_request(1, {}));
    int64_t due = autoload_due();
    EXPECT_GE(due, 12000);
    EXPECT_LE(due, 12001);
}

TEST_F(Discovery, DatagramToTheLoadersOwnAddressIsAnsweredToo) {
    EXPECT_FALSE(reply_to(discovery_request(1, {}), LOADER_IP).empty());
}

} // namespace
} // namespace nettest
