// The parameter dump through the logger's sink: one parameter of each id,
// line by line, and secrets that never reach any line.
#include "console_capture.h"

#include <radiodcommon/sysprt.h>
#include <radioctl/radioctl_priv.h>
#include <radioctl/radioctl_str.h>
#include <radioctl/radioctl_typeconv.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using rdc_test::SinkRecord;
using Bytes = std::vector<uint8_t>;

// Every line the sink records starts with this level tag and location. expect() adds it, so each
// case spells out only the text after it.
const std::string kPrefix = "[INF]dump_radioctl_param_list:13: ";

// Each test gets its own list and logger. SetUp must capture the console, points the logger at
// SinkRecord and clears what earlier tests left. TearDown stops the logger before destroying the
// list.
class Dump : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rdc_test::capture_console());
        sysprt_init(SinkRecord::sink);
        SinkRecord::reset();
    }
    void TearDown() override {
        sysprt_deinit();
        radioctl_param_list_destroy(list_);
    }
    // Appends one raw parameter, with the length narrowed to 16 bits. ASSERT_EQ inside a void
    // helper only leaves the helper, so a failed push still lets the test run on.
    void push(uint32_t id, const Bytes &v) {
        ASSERT_EQ(radioctl_param_list_push(&list_, static_cast<radioctl_param_id>(id),
                                           static_cast<uint16_t>(v.size()), v.data()),
                  0);
    }
    // Expected lines are kept in push order, because the dump is compared line by line.
    void expect(const std::string &line) { want_.push_back(kPrefix + line); }

    radioctl_param_list *list_ = radioctl_param_list_create();
    std::vector<std::string> want_;
};

// Gives the n low bytes of v, least significant first: le(0x1234, 2) gives {0x34, 0x12}.
Bytes le(uint64_t v, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A length-prefixed text whose field is filled up without a terminating zero.
Bytes text8(const std::string &t) {
    // For "home" this gives {4, 'h', 'o', 'm', 'e', 'X', ...} over 34 bytes. The padding makes any
    // read past the length show up as X in the text.
    Bytes b(34, 'X');
    b[0] = static_cast<uint8_t>(t.size());
    std::memcpy(&b[1], t.data(), t.size());
    return b;
}

Bytes text16(const std::string &t) {
    // A 16-bit little-endian length sits in bytes 0 and 1 (the high byte is 0), the text starts at
    // byte 2, and 'Y' pads the record to 132 bytes.
    Bytes b(132, 'Y');
    b[0] = static_cast<uint8_t>(t.size());
    b[1] = 0;
    std::memcpy(&b[2], t.data(), t.size());
    return b;
}

Bytes secret_field(const std::string &s) {
    // A one-byte length, then the secret from byte 1, zero-padded to 66 bytes.
    Bytes b(66, 0);
    b[0] = static_cast<uint8_t>(s.size());
    std::memcpy(&b[1], s.data(), s.size());
    return b;
}

Bytes radius(uint32_t index, uint8_t version, Bytes addr, uint16_t port,
             const std::string &secret) {
    // The layout, traced from the offsets: the index as 4 little-endian bytes at 0, the IP version
    // at 4, 16 address bytes from 5, the port at 21, the secret length at 23 and the secret from
    // 25, in a 154-byte record. An empty addr leaves the address bytes zero.
    Bytes b(154, 0);
    std::memcpy(&b[0], le(index, 4).data(), 4);
    b[4] = version;
    if (!addr.empty())
        std::memcpy(&b[5], addr.data(), addr.size());
    std::memcpy(&b[21], le(port, 2).data(), 2);
    std::memcpy(&b[23], le(secret.size(), 2).data(), 2);
    std::memcpy(&b[25], secret.data(), secret.size());
    return b;
}

// Each push is followed by the line or lines it must produce. The whole list is dumped once at the
// end, and the sequence must match in order and count.
TEST_F(Dump, OneParameterOfEachIdGivesTheTextsLineByLine) {
    // A role list of two 32-bit ids prints a header line and then one line per id, each ending in
    // a space.
    push(3, cat({le(1, 4), le(2, 4)}));
    expect("role_list: ");
    expect("1 ");
    expect("2 ");
    const std::pair<uint32_t, const char *> bytes[] = {
        {5, "enabled"},
        {6, "configured"},
        {7, "force_off"},
        {12, "auto_settings"},
        {13, "autochannel_plus"},
        {15, "station_opmode"},
        {16, "power_level"},
        {22, "owe_transition_active"},
        {27, "wps_enabled"},
        {28, "wps_mode"},
        {34, "wps_setup_locked_state"},
        {35, "wps_setup_lock"},
        {36, "wps_cfg_state"},
        {44, "quality"},
        {49, "timeout_active"},
        {51, "bridge_mode"},
        {53, "network_type"},
        {65, "venue_type"},
        {66, "venue_group"},
        {67, "access_network_type"},
        {68, "internet_access"},
        {69, "asra"},
        {70, "esr"},
        {71, "uesa"},
        {77, "ipaddr_type_availability"},
        {80, "dgaf"},
        {84, "autochannel_plus_11a"},
    };
    // Byte-valued parameters get two bytes, the id and 0xEE. Only the id may appear, which shows
    // that only one byte is read.
    for (auto [id, name] : bytes) {
        push(id, {static_cast<uint8_t>(id), 0xEE});
        expect(std::string(name) + " = " + std::to_string(id));
    }
    const std::pair<uint32_t, const char *> shorts[] = {{26, "wps_version"},
                                                        {32, "wps_cfg_methods_supported"},
                                                        {33, "wps_cfg_methods_enabled"},
                                                        {37, "wps_last_cfg_error"},
                                                        {50, "timeout_minutes"}};
    for (auto [id, name] : shorts) {
        // 16-bit values of 0xF000 + id print unsigned: id 26 gives 61466.
        push(id, le(0xF000 + id, 2));
        expect(std::string(name) + " = " + std::to_string(0xF000 + id));
    }
    // rssi and noise read the same 16 bits as signed, so 0xFFC4 prints as -60.
    push(38, le(static_cast<uint16_t>(-60), 2));
    expect("rssi = -60");
    push(45, le(static_cast<uint16_t>(-95), 2));
    expect("noise = -95");
    const std::pair<uint32_t, const char *> words[] = {{10, "channel"},
                                                       {25, "owe_transition_role"},
                                                       {39, "time_age"},
                                                       {40, "time_blocked"},
                                                       {43, "frequency"},
                                                       {54, "max_clients"},
                                                       {55, "min_client_rssi"},
                                                       {56, "max_client_login_time"},
                                                       {57, "max_client_idle_time"},
                                                       {58, "client_traffic"},
                                                       {83, "access_control_max_clients"},
                                                       {133, "mlo_link_id"},
                                                       {134, "mlo_modes_supported"}};
    for (auto [id, name] : words) {
        push(id, le(100000 + id, 4));
        expect(std::string(name) + " = " + std::to_string(100000 + id));
    }
    // Capabilities print as eight uppercase hex digits.
    push(42, le(0x00ABCDEF, 4));
    expect("capabilities = 00ABCDEF");
    // Mode, width, type, security, band, feature and sub-band values are compared with the
    // library's own string helpers, so these texts follow those helpers rather than being fixed
    // here.
    push(8, le(0x38, 4));
    expect(std::string("wlan_mode = ") + radioctl_str_wlan_mode(0x38));
    push(9, le(4, 2));
    expect(std::string("channel_width = ") + radioctl_str_channel_width(4));
    push(14, {3});
    expect(std::string("station_type = ") + radioctl_str_station_type(3));
    push(21, {6});
    expect(std::string("security = ") + radioctl_str_security(6));
    push(41, {2});
    expect(std::string("radio_band = ") + radioctl_str_radio_band(2));
    push(48, le(0x100000009ull, 8));
    expect(std::string("features = ") + radioctl_str_features(0x100000009ull));
    push(93, {2});
    expect(std::string("protected management frames = ") + radioctl_str_pmf_mode(2));
    push(95, {2});
    expect(std::string("radio_sub_band = ") + radioctl_str_radio_sub_band(2));
    // The words are sent as 36, 48, 40 and printed as lowest 36, primary 40, highest 48, so the
    // wire order is lowest, highest, primary.
    push(11, cat({le(36, 4), le(48, 4), le(40, 4)}));
    expect("channel_ex = lowest: 36, primary: 40, highest: 48");
    // Keys and WPS passwords show only their length. The key line uses "key: " where the others
    // use " = ".
    push(17, secret_field("password"));
    expect("key: <secret>, (len: 8)");
    push(30, secret_field("12345670"));
    expect("wps_device_password = <secret>, (len: 8)");
    const std::pair<uint32_t, const char *> texts8[] = {{19, "ssid"},
                                                        {29, "wps_devicename"},
                                                        {63, "roaming_consortium"},
                                                        {73, "nai_realm_list"},
                                                        {74, "cellular_network_list"},
                                                        {75, "domain_name_list"},
                                                        {76, "network_authentication_type"}};
    for (auto [id, name] : texts8) {
        // Only the first len bytes are quoted, so the 'X' padding must not appear.
        push(id, text8("home"));
        expect(std::string(name) + " = \"home\"");
    }
    const std::pair<uint32_t, const char *> texts16[] = {{60, "operator_friendly_name"},
                                                         {61, "home_realm"},
                                                         {64, "venue_name"},
                                                         {72, "roaming_consortium_list"},
                                                         {78, "connection_capability"},
                                                         {79, "wan_metrics"}};
    for (auto [id, name] : texts16) {
        push(id, text16("realm"));
        expect(std::string(name) + " = \"realm\"");
    }
    // This SSID prints without quotes.
    push(24, text8("owe1"));
    expect("owe_transition_ssid = owe1");
    // The record is two flag bytes, a 32-bit count and two 6-byte MACs. The first byte (1) prints
    // as enabled and the second (2) as the access type, followed by one indexed line per MAC in
    // uppercase hex.
    push(20, cat({{1, 2}, le(2, 4), {1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 14, 15}}));
    expect(std::string("mac_list = type: ") + radioctl_str_mac_access_type(2) +
           ", enabled: 1, number of entries: 2");
    expect("[0]: 01:02:03:04:05:06");
    expect("[1]: 0A:0B:0C:0D:0E:0F");
    const std::pair<uint32_t, const char *> macs[] = {
        {23, "owe_transition_bssid"}, {47, "wds_master_mac"}, {62, "hessid"}, {125, "mac"}};
    for (auto [id, name] : macs) {
        // The last byte is the id, and each expectation formats it the same way: 125 gives "7D".
        push(id, {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, static_cast<uint8_t>(id)});
        char m[8];
        std::snprintf(m, sizeof m, "%02X", id);
        expect(std::string(name) + " = AA:BB:CC:DD:EE:" + m);
    }
    Bytes uuid(16);
    for (int i = 0; i < 16; i++)
        uuid[i] = static_cast<uint8_t>(i);
    push(31, uuid);
    // The sixteen bytes print as uppercase hex in groups of 8-4-4-4-12 digits.
    expect("wps_uuid = 00010203-0405-0607-0809-0A0B0C0D0E0F");
    // Both address versions print through the address text, with IPv6 shortened to 2001:db8::1.
    // The secret is never printed, whatever its length.
    push(81, radius(1, 4, {192, 0, 2, 1}, 1812, "radsecret"));
    expect("radius_server = index: 1, addr: 192.0.2.1, port: 1812, secret: <secret>");
    push(82, radius(2, 6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 1813, "x"));
    expect("radius_server = index: 2, addr: 2001:db8::1, port: 1813, secret: <secret>");
    // The first byte is tx and the second rx.
    push(86, {2, 3});
    expect("mimo_streams = tx: 2, rx: 3");
    const std::pair<uint32_t, const char *> rates[] = {
        {87, "avg_tx_rate"}, {88, "avg_rx_rate"}, {89, "max_tx_rate"}, {90, "max_rx_rate"}};
    for (auto [id, name] : rates) {
        // Rates print in whole MBit/s: 1000 * id + 999 divided by 1000 drops the 999, so 87999
        // prints as 87.
        push(id, le(1000 * id + 999, 4));
        expect(std::string(name) + " = " + std::to_string(id) + "MBit/s");
    }
    // A 1 in the third of four bytes reads as yes, and all zeros read as no.
    push(91, {0, 0, 1, 0});
    expect("connected = yes");
    push(91, {0, 0, 0, 0});
    expect("connected = no");
    push(92, {1});
    expect("auto update = yes");
    push(94, {42});
    expect("medium channel load = 42%");
    // Two 32-bit frequencies in kHz and a 16-bit width appear in the text; the last two bytes do
    // not.
    push(129, cat({le(5180000, 4), le(5210000, 4), le(4, 2), le(0, 2)}));
    expect(std::string("channel_info = primary: 5180000 kHz, center: 5210000 kHz, width: ") +
           radioctl_str_channel_width(4));
    // Id 132, and id 1000 with an empty value, fall to the unknown line that shows the id.
    push(132, le(3, 2));
    expect("Unknown param of type '132'");
    push(1000, {});
    expect("Unknown param of type '1000'");
    // A 2-byte channel is reported with its size instead of being read as a 4-byte word.
    push(10, {1, 2});
    expect("channel = <too short: 2 bytes>");
    // 2 flag bytes, 4 count bytes and one 6-byte MAC make 12 bytes, too few for the 3 entries the
    // count claims.
    push(20, cat({{1, 2}, le(3, 4), {1, 2, 3, 4, 5, 6}}));
    expect("mac_list = <too short: 12 bytes for 3 entries>");

    dump_radioctl_param_list(list_);
    EXPECT_EQ(SinkRecord::messages(), want_);
}

TEST_F(Dump, NullListAndAnAddressThatCannotBeShown) {
    // A null list logs a single line.
    dump_radioctl_param_list(nullptr);
    ASSERT_EQ(SinkRecord::messages().size(), 1u);
    EXPECT_EQ(SinkRecord::messages()[0], kPrefix + "Empty param_list.");
    SinkRecord::reset();
    // Version 5 is neither IPv4 nor IPv6, so the address prints as "---". The index, the port and
    // the hidden secret still appear.
    push(81, radius(3, 5, {}, 1, "s"));
    dump_radioctl_param_list(list_);
    ASSERT_FALSE(SinkRecord::messages().empty());
    EXPECT_EQ(SinkRecord::messages().back(),
              kPrefix + "radius_server = index: 3, addr: ---, port: 1, secret: <secret>");
}

// Every four-character piece of each secret, searched in every line.
void expect_no_secret(const std::vector<std::string> &lines,
                      const std::vector<std::string> &secrets) {
    // Matching pieces instead of whole secrets also catches a leak of part of one. A 10-character
    // secret gives 7 pieces, for i = 0 to 6.
    for (const auto &line : lines)
        for (const auto &s : secrets)
            for (size_t i = 0; i + 4 <= s.size(); i++)
                EXPECT_EQ(line.find(s.substr(i, 4)), std::string::npos)
                    << "\"" << s.substr(i, 4) << "\" in: " << line;
}

// Each secret first goes into a whole record. The second RADIUS server has version 7 and no
// address.
TEST_F(Dump, PlantedSecretsReachNoLineOfTheDumpOrTheConversion) {
    const std::vector<std::string> secrets = {"Qz7kKx9pWv", "Jm4tRr8yLc", "Hb2nVf6qZd",
                                              "Pw3sGt5uMe"};
    push(17, secret_field(secrets[0]));
    push(30, secret_field(secrets[1]));
    push(81, radius(1, 4, {10, 0, 0, 1}, 1812, secrets[2]));
    push(82, radius(2, 7, {}, 1813, secrets[3]));
    // Cut short: logged as too short, in the dump and by the conversion.
    Bytes cut = secret_field(secrets[0]);
    // The cut records still hold their whole secret: 40 bytes keep the length byte and all 10
    // secret bytes of the key field, 150 bytes keep the RADIUS secret at bytes 25 to 34, and 12
    // bytes keep the WPS password at bytes 1 to 10. Any line quoting raw bytes would therefore
    // show it.
    cut.resize(40);
    push(17, cut);
    Bytes rcut = radius(1, 6, {}, 1, secrets[2]);
    rcut.resize(150);
    push(81, rcut);
    Bytes wcut = secret_field(secrets[1]);
    wcut.resize(12);
    push(30, wcut);

    // The list is dumped, converted to RPC params and back, then dumped again, so the search
    // covers both the dump and the conversion.
    dump_radioctl_param_list(list_);
    uint32_t count = 0;
    radioctl_rpc_param *params = nullptr;
    radioctl_typeconv_paramlist(list_, &count, &params);
    // Seven parameters were pushed, but only the four whole records come through the conversion.
    EXPECT_EQ(count, 4u);
    radioctl_param_list *back = radioctl_typeconv_sync_result_get_param_list(count, params);
    dump_radioctl_param_list(back);
    radioctl_param_list_destroy(back);
    radioctl_typeconv_paramlist_release(count, params);

    const auto &lines = SinkRecord::messages();
    // At least four parameters in each of the two dumps, plus at least one line for each of the
    // three cut records.
    EXPECT_GE(lines.size(), 2u * 4u + 3u);
    expect_no_secret(lines, secrets);
}

} // namespace
