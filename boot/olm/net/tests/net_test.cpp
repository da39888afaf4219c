// The network layer in process: checksums, ARP, IPv4 reception with its
// bounds, ICMP echo, the start from the environment and the parsers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/tests/net_fixture.h"
#include "store/env.h"

namespace nettest {
namespace {

using namespace olm;

// Uses at(), so an offset past the end of a short frame throws instead of reading beyond it.
Ip ip_at(const Bytes &f, size_t at) { return {f.at(at), f.at(at + 1), f.at(at + 2), f.at(at + 3)}; }
// Copies six bytes from the given offset, e.g. 0 for the Ethernet destination, 6 for the source
// and 22 or 32 for the ARP sender and target hardware addresses.
Mac mac_at(const Bytes &f, size_t at) {
    Mac m;
    std::copy(f.begin() + long(at), f.begin() + long(at) + 6, m.begin());
    return m;
}
// Packs the four bytes in the order they appear in the frame, which is the form that
// net_state.my_ip and arp_cache[].ip hold and arp_resolve takes.
uint32_t raw(const Ip &ip) {
    uint32_t v;
    std::memcpy(&v, ip.data(), 4);
    return v;
}

// The lengths include zero, odd ones (1, 19, 1473) that leave a trailing single byte, and the 20
// of a bare IPv4 header.
TEST(IpChecksum, AgreesWithAnIndependentSumAndGivesZeroOverDataHoldingIt) {
    for (size_t n : {0u, 1u, 2u, 19u, 20u, 1473u}) {
        Bytes data = pattern(n + 2, uint8_t(n));
        // Two leading bytes are reserved and zeroed, so the sum over the whole buffer equals the
        // sum over the n data bytes.
        data[0] = data[1] = 0; // the checksum field
        uint16_t mine = ip_checksum(data.data(), uint32_t(data.size()), nullptr);
        // Stored as it comes, the memory bytes are the big-endian checksum.
        std::memcpy(data.data(), &mine, 2);
        // The stored field, read big-endian, must equal the independent sum of the n bytes after
        // it.
        EXPECT_EQ(be16(data, 0), checksum(Bytes(data.begin() + 2, data.end()), 0, n)) << n;
        // One's-complement property: summing data that already holds its own checksum yields zero.
        EXPECT_EQ(ip_checksum(data.data(), uint32_t(data.size()), nullptr), 0) << n;
    }
    // Pseudo-header for protocol 17 with a length of 9, added through the third argument of
    // ip_checksum just as checksum takes it as its fourth.
    Bytes ph = pseudo(PEER_IP, LOADER_IP, 17, 9);
    Bytes u = pattern(9);
    uint16_t with = ip_checksum(u.data(), 9, ph.data());
    uint8_t bytes[2];
    // The result's first memory byte is the high byte of the big-endian checksum.
    std::memcpy(bytes, &with, 2);
    EXPECT_EQ(uint16_t(bytes[0] << 8 | bytes[1]), checksum(u, 0, 9, ph));
}

// Separate fixture name so the layer's tests group apart from the start-up tests below.
class Net : public NetTest {};

TEST_F(Net, ArpRequestForTheLoaderGetsAReplyPaddedWithZerosAndTeachesTheCache) {
    auto out = exchange(
        ether(BROADCAST_MAC, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER_IP, Mac{}, LOADER_IP)));
    ASSERT_EQ(out.size(), 1u);
    const Bytes &r = out[0];
    // 14 header bytes plus 28 ARP bytes make 42, padded to the 60-byte Ethernet minimum.
    ASSERT_EQ(r.size(), 60u);
    EXPECT_EQ(mac_at(r, 0), PEER_MAC);
    EXPECT_EQ(mac_at(r, 6), LOADER_MAC);
    EXPECT_EQ(be16(r, 12), 0x0806);
    // Hardware type 1, protocol 0x0800, address lengths 6 and 4, opcode 2 for a reply.
    EXPECT_EQ(Bytes(r.begin() + 14, r.begin() + 22), (Bytes{0, 1, 8, 0, 6, 4, 0, 2}));
    EXPECT_EQ(mac_at(r, 22), LOADER_MAC);
    EXPECT_EQ(ip_at(r, 28), LOADER_IP);
    EXPECT_EQ(mac_at(r, 32), PEER_MAC);
    EXPECT_EQ(ip_at(r, 38), PEER_IP);
    // SetUp fills every buffer with 0xA5, so any nonzero padding byte here would come from an
    // earlier use of the buffer.
    EXPECT_EQ(Bytes(r.begin() + 42, r.end()), Bytes(18, 0)) << "padding carries old bytes";
    uint8_t mac[6];
    // The request's sender is learnt, so the peer now resolves without another ARP exchange.
    ASSERT_EQ(arp_resolve(raw(PEER_IP), mac), NET_OK);
    EXPECT_EQ(0, std::memcmp(mac, PEER_MAC.data(), 6));
    EXPECT_EQ(arp_count, 1);
    // Both the received buffer and the reply's buffer are back on the free queue.
    EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT);
}

TEST_F(Net, ArpForAnotherAddressIsIgnoredUnlessItsSenderIsTheLoader) {
    const Ip other = {192, 168, 77, 9};
    EXPECT_TRUE(
        exchange(ether(BROADCAST_MAC, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER_IP, Mac{}, other)))
            .empty());
    uint8_t mac[6];
    // A request aimed at another address leaves the cache untouched.
    EXPECT_EQ(arp_resolve(raw(PEER_IP), mac), NET_NOT_FOUND);
    // A sender claiming the loader's address is learnt, and not answered.
    EXPECT_TRUE(
        exchange(ether(BROADCAST_MAC, PEER_MAC, 0x0806, arp(1, PEER_MAC, LOADER_IP, Mac{}, other)))
            .empty());
    EXPECT_EQ(arp_resolve(raw(LOADER_IP), mac), NET_OK);
    // Another hardware type is not ARP over Ethernet.
    Bytes a = arp(1, PEER_MAC, PEER_IP, Mac{}, LOADER_IP);
    // Changes the hardware type from 1 to 6, so the frame is not ARP over Ethernet.
    a[1] = 6;
    EXPECT_TRUE(exchange(ether(BROADCAST_MAC, PEER_MAC, 0x0806, a)).empty());
    // Three ARP frames went in, but only two were counted.
    EXPECT_EQ(arp_count, 2);
}

// The first loop fills every slot in order with hosts .10 to .14.
TEST_F(Net, SixthHostReplacesTheEntryAtTheArpCountModuloFive) {
    for (uint8_t h = 0; h < 5; h++) {
        Mac m = PEER_MAC;
        m[5] = uint8_t(0x10 + h);
        Ip ip = {192, 168, 77, uint8_t(10 + h)};
        exchange(ether(BROADCAST_MAC, m, 0x0806, arp(1, m, ip, Mac{}, LOADER_IP)));
    }
    for (unsigned i = 0; i < ARP_ENTRIES; i++)
        EXPECT_EQ(arp_cache[i].ip, raw(Ip{192, 168, 77, uint8_t(10 + i)}));
    // Two more ARP packets (a reply for the loader), so the count reads 7.
    exchange(ether(LOADER_MAC, PEER_MAC, 0x0806,
                   arp(2, PEER_MAC, {192, 168, 77, 10}, LOADER_MAC, LOADER_IP)));
    exchange(ether(LOADER_MAC, PEER_MAC, 0x0806,
                   arp(2, PEER_MAC, {192, 168, 77, 10}, LOADER_MAC, LOADER_IP)));
    // Five requests plus two replies.
    ASSERT_EQ(arp_count, 7);
    const Ip sixth = {192, 168, 77, 60};
    Mac m6 = PEER_MAC;
    m6[5] = 0x60;
    // The sixth host is not cached, so its ping makes an entry; 7 % 5 = 2, so it replaces slot 2,
    // which held .12.
    auto out = exchange(ping_frame(1, 1, {}, LOADER_IP, LOADER_MAC, sixth, m6));
    EXPECT_EQ(arp_cache[7 % 5].ip, raw(sixth));
    ASSERT_EQ(out.size(), 1u);
    // The reply goes to the newly learnt hardware address.
    EXPECT_EQ(mac_at(out[0], 0), m6);
}

TEST_F(Net, PingIsAnsweredWithItsIdentifierSequenceAndDataAtTtl250) {
    const Bytes data = pattern(56);
    // Starting at 0xFFFF shows the identification wrapping: the first reply carries 0xFFFF and the
    // second 0.
    net_state.ip_id = 0xFFFF;
    for (uint16_t seq = 1; seq <= 2; seq++) {
        auto out = exchange(ping_frame(0xBEEF, seq, data));
        ASSERT_EQ(out.size(), 1u);
        const Bytes &r = out[0];
        // Ethernet 14, IPv4 header 20, ICMP header 8 and 56 data bytes, 98 in all.
        ASSERT_EQ(r.size(), 14u + 20 + 8 + 56);
        EXPECT_EQ(mac_at(r, 0), PEER_MAC);
        EXPECT_EQ(r[14], 0x45);
        EXPECT_EQ(be16(r, 16), 20 + 8 + 56);
        EXPECT_EQ(be16(r, 18), uint16_t(0xFFFF + seq - 1)) << "identification counts on";
        EXPECT_EQ(r[22], 250);
        // Byte 22 is the TTL and byte 23 the protocol, 1 for ICMP.
        EXPECT_EQ(r[23], 1);
        EXPECT_EQ(checksum(r, 14, 20), 0);
        EXPECT_EQ(ip_at(r, 26), LOADER_IP);
        EXPECT_EQ(ip_at(r, 30), PEER_IP);
        EXPECT_EQ(r[34], 0);
        // The ICMP sum covers header and data from offset 34 to the end.
        EXPECT_EQ(checksum(r, 34, r.size() - 34), 0);
        EXPECT_EQ(be16(r, 38), 0xBEEF);
        EXPECT_EQ(be16(r, 40), seq);
        EXPECT_EQ(Bytes(r.begin() + 42, r.end()), data);
    }
    EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT);
}

TEST_F(Net, PingsThatAreNotForTheLoaderAloneAreNotAnswered) {
    const struct {
        const char *name;
        Bytes frame;
    } cases[] = {
        {"directed broadcast", ping_frame(1, 1, {}, {192, 168, 77, 255}, BROADCAST_MAC)},
        {"broadcast", ping_frame(1, 1, {}, {255, 255, 255, 255}, BROADCAST_MAC)},
        {"another host", ping_frame(1, 1, {}, {192, 168, 77, 3})},
        {"from the loader's own address", ping_frame(1, 1, {}, LOADER_IP, LOADER_MAC, LOADER_IP)},
        {"bad ICMP checksum", ether(LOADER_MAC, PEER_MAC, 0x0800,
                                    ipv4(PEER_IP, LOADER_IP, 1, icmp_echo(8, 1, 1, {}, true)))},
        {"echo reply",
         ether(LOADER_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, LOADER_IP, 1, icmp_echo(0, 1, 1, {})))},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(exchange(c.frame).empty()) << c.name;
        // Nothing is printed for any of these either; dropping them is silent.
        EXPECT_EQ(store_test::console(), "") << c.name;
    }
    EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT);
}

TEST_F(Net, VlanTaggedPingIsHandledLikeTheUntaggedOne) {
    Bytes ip = ipv4(PEER_IP, LOADER_IP, 1, icmp_echo(8, 7, 9, pattern(10)));
    // Tag with TCI 0x0005 around an IPv4 echo request with identifier 7.
    auto out = exchange(vlan_ether(LOADER_MAC, PEER_MAC, 0x0005, 0x0800, ip));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(be16(out[0], 12), 0x0800) << "replies go untagged";
    // At offset 38 the identifier sits where it does in an untagged frame, which confirms the
    // reply carries no tag.
    EXPECT_EQ(be16(out[0], 38), 7);
    auto arp_out = exchange(vlan_ether(BROADCAST_MAC, PEER_MAC, 0x0005, 0x0806,
                                       arp(1, PEER_MAC, PEER_IP, Mac{}, LOADER_IP)));
    EXPECT_EQ(arp_out.size(), 1u);
}

TEST_F(Net, HeaderChecksumErrorIsReportedAndTheTcpSegmentsAreReleased) {
    IpOptions bad;
    bad.bad_checksum = true;
    // The frame's IPv4 header checksum is corrupted, so the frame is dropped before ICMP.
    EXPECT_TRUE(exchange(ether(LOADER_MAC, PEER_MAC, 0x0800,
                               ipv4(PEER_IP, LOADER_IP, 1, icmp_echo(8, 1, 1, {}), bad)))
                    .empty());
    EXPECT_EQ(store_test::console(), "ip checksum error\r\n");
    // Protocol 6 with 20 pattern bytes passes the IP checks but fails the TCP checksum.
    EXPECT_TRUE(
        exchange(ether(LOADER_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, LOADER_IP, 6, pattern(20))))
            .empty());
    EXPECT_EQ(store_test::console(), "tcp_Packet <Checksum not correct!>\r\n");
    // The failed segment does not stay queued for TCP.
    EXPECT_EQ(tcp_Queue.count, 0);
    EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT);
}

// Lengths the frame does not back are dropped before any layer reads them.
TEST_F(Net, LengthsBeyondTheFrameAreDroppedQuietly) {
    // Eight header bytes plus 32 data bytes make 40 bytes of ICMP.
    Bytes echo = icmp_echo(8, 1, 1, pattern(32));
    auto ping_with = [&](IpOptions o, size_t cut = 0) {
        Bytes f = ether(LOADER_MAC, PEER_MAC, 0x0800, ipv4(PEER_IP, LOADER_IP, 1, echo, o));
        f.resize(f.size() - cut);
        return f;
    };
    IpOptions short_header;
    // An IHL of 4 means a 16-byte header, below the IPv4 minimum of 20.
    short_header.header_words = 4;
    IpOptions long_header;
    long_header.header_words = 15;
    IpOptions total_short;
    total_short.total_length = 16;
    IpOptions total_long;
    // One byte more than the header and ICMP that the frame actually carries.
    total_long.total_length = 20 + int(echo.size()) + 1;
    IpOptions icmp_four;
    // A 20-byte header leaves only 4 bytes of ICMP, less than its 8-byte header.
    icmp_four.total_length = 24;
    Bytes arp_short =
        ether(BROADCAST_MAC, PEER_MAC, 0x0806, arp(1, PEER_MAC, PEER_IP, Mac{}, LOADER_IP));
    // One byte short of the 28-byte ARP body.
    arp_short.resize(14 + 27);
    Bytes vlan_cut = vlan_ether(LOADER_MAC, PEER_MAC, 1, 0x0800, {});
    // Keeps the addresses and the 0x8100 tag type but cuts away the TCI and the inner type, which
    // need 18 bytes.
    vlan_cut.resize(16);
    Bytes discovery = discovery_frame(discovery_request(1, {}));
    Bytes udp_cut = discovery;
    // The UDP length is the IPv4 total length less its header: 4 bytes.
    put16(udp_cut, 16, 24);
    // The header checksum at offset 24 is zeroed and recomputed so the frame passes the IPv4
    // checks and only the UDP length is short.
    udp_cut[24] = udp_cut[25] = 0;
    put16(udp_cut, 24, checksum(udp_cut, 14, 20));
    const struct {
        const char *name;
        Bytes frame;
    } cases[] = {
        {"empty frame", {}},
        {"Ethernet header cut", Bytes(13, 0)},
        {"tag cut", vlan_cut},
        {"header below 20 bytes", ping_with(short_header)},
        {"header longer than the frame", ping_with(long_header, 40 + echo.size() - 20)},
        {"IPv4 header cut", ping_with({}, echo.size() + 1)},
        {"total below the header", ping_with(total_short)},
        {"total beyond the frame", ping_with(total_long)},
        {"ICMP of four bytes", ping_with(icmp_four)},
        {"ARP cut", arp_short},
        {"UDP of four bytes", udp_cut},
        {"unknown type", ether(LOADER_MAC, PEER_MAC, 0x86DD, pattern(60))},
    };
    // Each case must send nothing, print nothing and return every buffer.
    for (const auto &c : cases) {
        EXPECT_TRUE(exchange(c.frame).empty()) << c.name;
        EXPECT_EQ(store_test::console(), "") << c.name;
        EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT) << c.name;
    }
}

TEST_F(Net, IcmpQueueHoldsAFewRequestsAndDropsTheRest) {
    for (uint16_t i = 0; i < 10; i++)
        receive(ping_frame(1, i, {}));
    // A single pass of IP reception moves all ten frames, so the cap on the ICMP queue shows
    // before any reply is made.
    ip_receive_task();
    EXPECT_EQ(icmp_Queue.count, ICMP_QUEUE_MAX);
    for (int i = 0; i < 10; i++)
        pass();
    auto out = sent();
    ASSERT_EQ(out.size(), ICMP_QUEUE_MAX);
    // The earliest requests are kept in order; the later ones are dropped and their buffers freed.
    for (uint16_t i = 0; i < ICMP_QUEUE_MAX; i++)
        EXPECT_EQ(be16(out[i], 40), i);
    EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT);
}

TEST_F(Net, SendingToAnUnknownAddressAsksArpAndGivesTheBufferBack) {
    msg_buffer *b;
    uint8_t *p = net_alloc_packet(&b, 34);
    std::memcpy(p, "data", 4);
    uint32_t retries = b->retries;
    // With no cache entry the send fails, counts a retry and prints the message checked below.
    EXPECT_EQ(ip_send(b, raw(PEER_IP), 17, 4), NET_NOT_RESOLVED);
    EXPECT_EQ(b->retries, retries + 1);
    EXPECT_EQ(store_test::console(), "<ARP_RESOLUTION failed>\r\n");
    auto out = sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(mac_at(out[0], 0), BROADCAST_MAC);
    // Byte 20 (14 + 6) is the ARP opcode: 1, a request broadcast for the peer.
    EXPECT_EQ(be16(out[0], 20), 1);
    EXPECT_EQ(mac_at(out[0], 32), Mac{});
    EXPECT_EQ(ip_at(out[0], 38), PEER_IP);
    // The caller's buffer is released as well as the request's.
    EXPECT_EQ(free_buffers(), MSG_BUFFER_COUNT);
}

TEST(ParseIpv4, FourNumbersFromZeroTo254ByBlanksCommasOrDots) {
    const struct {
        const char *text;
        int ok;
        uint32_t value;
    } cases[] = {
        {"192.168.77.1", 1, 0xC0A84D01},
        {"192,168,77,1", 1, 0xC0A84D01},
        {"192 168 77 1", 1, 0xC0A84D01},
        {"192, 168, 77, 1", 1, 0xC0A84D01},
        {"0xC0.0xA8.0x4D.0x01", 1, 0xC0A84D01},
        {"10..0.0.1", 1, 0x0A000001},
        {"0.0.0.0", 1, 0},
        {"000000192.168.77.1", 1, 0xC0A84D01},
        {"192.168.1.255", 0, 0},
        {"192.168.77", 0, 0},
        {"192.168.77.1.5", 0, 0},
        {"192.168.77.", 0, 0},
        {"192.168.77.x", 0, 0},
        {"192.168.77.-1", 0, 0},
        {"4294967297.1.1.1", 0, 0},
        {"0x101.1.1.1", 0, 0},
        {"", 0, 0},
        {"1.1.1.1                         ", 0, 0},
    };
    for (const auto &c : cases) {
        // Preset so that a failure need not write it; the value is checked only on success.
        uint32_t v = 0xDEAD;
        EXPECT_EQ(parse_ipv4(c.text, &v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

class NetStart : public NetTest {};

TEST_F(NetStart, MacVariableNeedsSixHexNumbersAtTheirPlaces) {
    const struct {
        const char *text;
        int ok;
        Mac mac;
    } cases[] = {
        {"00:11:22:AA:bb:cc", 1, {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
        {"00 11 22 33 44 55", 1, {0, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"00,11,22,33,44,5", 1, {0, 0x11, 0x22, 0x33, 0x44, 0x05}},
        {"00:11:22:33:44", 0, {}},
        {"00:11:22:33:44:", 0, {}},
        {"00:11:22:33:4g:55", 0, {}},
        {"", 0, {}},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(sys_setenv("maca", c.text), 0) << c.text;
        uint8_t mac[6] = {};
        EXPECT_EQ(parse_mac_variable("maca", mac), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(0, std::memcmp(mac, c.mac.data(), 6)) << c.text;
        }
    }
    sys_unsetenv("maca");
    uint8_t mac[6];
    // An unset variable fails like a malformed one.
    EXPECT_EQ(parse_mac_variable("maca", mac), 0);
}

TEST_F(NetStart, AddressFromTheEnvironmentOrTheDefaultWrittenBack) {
    const struct {
        const char *stored; // none: unset
        int result;
        Ip ip;
    } cases[] = {
        {"192.168.1.20", 0, {192, 168, 1, 20}},
        {"192,168,1,20", 0, {192, 168, 1, 20}},
        {"192 168 1 20", 0, {192, 168, 1, 20}},
        {"192.168.1.255", 1, LOADER_IP},
        {"192.168.1", 1, LOADER_IP},
        {nullptr, 1, LOADER_IP},
    };
    for (const auto &c : cases) {
        if (c.stored)
            ASSERT_EQ(sys_setenv("my_ipaddress", c.stored), 0);
        else
            sys_unsetenv("my_ipaddress");
        // A valid address returns 0 and stays as stored; a bad or missing one returns 1, and the
        // default is used and written back as text.
        EXPECT_EQ(net_init(), c.result) << (c.stored ? c.stored : "unset");
        EXPECT_EQ(net_state.my_ip, raw(c.ip));
        EXPECT_STREQ(sys_getenv("my_ipaddress"), c.result ? "192.168.77.1" : c.stored);
    }
    error_set_pending(0);
    sys_setenv("my_ipaddress", "1.2.3");
    // A malformed stored address at start-up leaves pending error 7.
    network_start();
    EXPECT_EQ(error_pending(), 7u);
    error_set_pending(0);
}

TEST_F(NetStart, MacFromMacaOrTheDefaultOfTheBuildsPrefix) {
    sys_setenv("maca", "02:03:04:05:06:07");
    net_init();
    EXPECT_EQ(Mac(std::to_array(net_state.my_mac)), (Mac{2, 3, 4, 5, 6, 7}));
    sys_setenv("maca", "02:03:04");
    net_init();
    // A maca of three parts is refused: the default takes the low three bytes of OLM_MAC_PREFIX,
    // then FF FF 01.
    const Mac expected = {uint8_t(OLM_MAC_PREFIX >> 16),
                          uint8_t(OLM_MAC_PREFIX >> 8),
                          uint8_t(OLM_MAC_PREFIX),
                          0xFF,
                          0xFF,
                          0x01};
    EXPECT_EQ(Mac(std::to_array(net_state.my_mac)), expected);
}

} // namespace
} // namespace nettest
