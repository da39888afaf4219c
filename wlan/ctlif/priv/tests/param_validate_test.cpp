// Parameter validation: one table per validator group (result, status, ids
// and trace text), the trace protocol, keys against wpa_passphrase, the
// security matrix, RADIUS server lists and the static radio and role records
// against a daemon played by the test. Runs under test/isolate with a
// private /var/tmp.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "fake_daemon.h"
#include "radioctl/radioctl_param_validate.h"

// environ is handed to posix_spawnp so that wpa_passphrase runs with the test's environment.
extern char **environ;

namespace {

using Ctx = radioctl_param_validate_context;
using rdc_test::SinkRecord;

// kNa and kNs are the two failure statuses the product-dependent checks use. In messages they
// print as 0x80000003 and 0x80000002.
constexpr int kNa = RADIOCTL_STATUS_FAIL_NOT_APPLICABLE;
constexpr int kNs = RADIOCTL_STATUS_FAIL_NOT_SUPPORTED;
// With kSkip set, validators do not consult the installed table. The "device not asked" cases
// accept values it would refuse, and the static radio test sees the fake daemon's call count
// unchanged.
constexpr uint8_t kSkip = RADIOCTL_PARAM_VALIDATE_FLAG_SKIP_DEVICE;
// kPrimary changes how a radio's frequency is judged, as the primary cases of the static radio
// test show.
constexpr uint8_t kPrimary = RADIOCTL_PARAM_VALIDATE_FLAG_PRIMARY_FREQ;
// kFrozen keeps only the begin texts in the message and leaves param_fail alone, as
// FrozenMessageTakesOnlyBeginTexts shows.
constexpr uint8_t kFrozen = RADIOCTL_PARAM_VALIDATE_FLAG_MSG_FROZEN;

// ---- Record builders -------------------------------------------------------------------------

radioctl_ssid ssid_of(const std::string &s, int len = -1) {
    // Copies at most the field's size, so a longer text is cut. len defaults to the text's size
    // but can be forced apart from it: ssid_of("home", 5) holds four bytes and claims five.
    radioctl_ssid r{};
    std::memcpy(r.ssid, s.data(), std::min(s.size(), sizeof r.ssid));
    r.len = static_cast<uint8_t>(len < 0 ? s.size() : len);
    return r;
}

// The key's length is the text size narrowed to 8 bits, so key_of("") makes an empty key.
radioctl_key key_of(const std::string &s) {
    radioctl_key k{};
    std::memcpy(k.key, s.data(), std::min(s.size(), sizeof k.key));
    k.len = static_cast<uint8_t>(s.size());
    return k;
}

// Works like ssid_of, for the generic text record.
radioctl_string text_of(const std::string &s, int len = -1) {
    radioctl_string t{};
    std::memcpy(t.str, s.data(), std::min(s.size(), sizeof t.str));
    t.len = static_cast<uint8_t>(len < 0 ? s.size() : len);
    return t;
}

// Builds an IPv4 server at 192.168.178.2. The secret's length is stored in 16 bits, and its bytes
// are cut to the field.
radioctl_cfg_radius_server server(uint32_t index, uint16_t port = 1812,
                                  const std::string &secret = "radius-secret") {
    radioctl_cfg_radius_server s{};
    s.index = index;
    s.ip.version = 4;
    const uint8_t addr[4] = {192, 168, 178, 2};
    std::memcpy(s.ip.addr, addr, 4);
    s.port = port;
    s.secret.len = static_cast<uint16_t>(secret.size());
    std::memcpy(s.secret.str, secret.data(), std::min(secret.size(), sizeof s.secret.str));
    return s;
}

// Indices run from 0 to n-1, so every list built here has unique indices, the highest being n-1.
std::vector<radioctl_cfg_radius_server> servers(uint32_t n) {
    std::vector<radioctl_cfg_radius_server> v;
    for (uint32_t i = 0; i < n; ++i)
        v.push_back(server(i));
    return v;
}

// Filter type 0 fails the role access control check, so the blacklist makes this record valid as
// it stands.
radioctl_cfg_role_config_ap ap_config() {
    radioctl_cfg_role_config_ap a{};
    a.ssid = ssid_of("home");
    a.access_control.filter_type = RADIOCTL_MAC_ACCESS_BLACKLIST;
    return a;
}

// Radio 0 is on 2.4 GHz with a fixed 2412000 kHz, which SetUp puts on its usable list.
radioctl_cfg_radio radio0() {
    radioctl_cfg_radio r{};
    r.id = 0;
    std::strcpy(r.ifname, "wifi0");
    r.hw_id = 1;
    r.mac_addr_index = 0;
    r.band = RADIOCTL_RADIO_BAND_2_4GHZ;
    r.sub_band = RADIOCTL_RADIO_SUB_BAND_FULL;
    r.frequency = 2412000;
    return r;
}

// Radio 1 on 5 GHz uses the automatic channel, which is why its frequency of 0 is accepted.
radioctl_cfg_radio radio1() {
    radioctl_cfg_radio r = radio0();
    r.id = 1;
    std::strcpy(r.ifname, "wifi1");
    r.hw_id = 2;
    r.mac_addr_index = 1;
    r.band = RADIOCTL_RADIO_BAND_5GHZ;
    r.sub_band = RADIOCTL_RADIO_SUB_BAND_LOW;
    r.auto_channel = 1;
    r.frequency = 0;
    return r;
}

// The AP role 10 on radio 0; config points at the caller's AP configuration.
radioctl_cfg_role ap_role(radioctl_cfg_role_config_ap *config) {
    radioctl_cfg_role r{};
    r.role_id = 10;
    r.radio_id = 0;
    r.mac_addr_index = 2;
    std::strcpy(r.ifname, "wlan0");
    r.opmode = RADIOCTL_ROLE_OPMODE_AP_HOME;
    r.power_level = 100;
    r.wlan_mode = RADIOCTL_WLAN_MODE_11G | RADIOCTL_WLAN_MODE_11N;
    r.channel_width = RADIOCTL_CHANNEL_WIDTH_40;
    r.security.security_mode = RADIOCTL_SECURITY_WPA2PSK;
    r.security.pmf_mode = 1;
    // A 21-character passphrase, inside the 8 to 63 characters accepted for printable keys.
    r.security.key = key_of("correct horse battery");
    // The role keeps the caller's pointer, so the configuration must outlive the role.
    r.config = config;
    return r;
}

// ---- Tables -----------------------------------------------------------------------------------

struct Case {
    // run gets a freshly reset context. result, status, fail, depend and message are what it must
    // leave behind. flags go into the context before the reset, and log is an optional text the
    // sink must hold.
    const char *name;
    std::function<int(Ctx *)> run;
    int result;
    int status;
    uint32_t fail;
    uint32_t depend;
    std::string message;
    uint8_t flags = 0;
    const char *log = nullptr; // a text the log must hold
};

// Valid: result 1, everything zero, the message as it was (empty here).
Case ok(const char *name, std::function<int(Ctx *)> run, uint8_t flags = 0) {
    return {name, std::move(run), 1, 0, 0, 0, "", flags};
}

// Each case starts from a zeroed context with its flags, a reset and an empty sink, so neither the
// message nor the log carries over between cases. SCOPED_TRACE names the case in any failure.
void run_table(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Ctx ctx{};
        ctx.flags = c.flags;
        // The reset runs after the flags are set and keeps every flag but kFrozen, so kSkip and
        // kPrimary reach the validator.
        radioctl_param_validate_context_reset(&ctx);
        SinkRecord::reset();
        EXPECT_EQ(c.run(&ctx), c.result);
        EXPECT_EQ(ctx.status, c.status);
        EXPECT_EQ(ctx.param_fail, c.fail);
        EXPECT_EQ(ctx.param_depend, c.depend);
        // Messages take one form: each validator adds "name:param_id=N"; a failing one may add
        // param_fail and param_depend parts, then ",status=0x..;" and a detail; nested validators
        // are joined by ';'. Negative statuses print as 32-bit hex: -34 as 0xffffffde and -22 as
        // 0xffffffea.
        EXPECT_EQ(std::string(ctx.message), c.message);
        if (c.log) {
            EXPECT_TRUE(SinkRecord::contains(c.log)) << "no log line with " << c.log;
        }
    }
}

class Validate : public rdc_test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        // Any table an earlier test left is removed first, because installing over one fails, as
        // OneTableAtATimeAndMissingSlotsFallBackToTheDefaults shows.
        radioctl_param_validate_deinit();
        daemon_.add_radio(radio0());
        daemon_.add_radio(radio1());
        // Usable frequencies are in kHz: radio 0 has three 2.4 GHz channels and radio 1 two 5 GHz
        // ones.
        daemon_.usable(0, {2412000, 2437000, 2462000});
        daemon_.usable(1, {5180000, 5200000});
        // These are the modes and widths the product allows per radio. The ProductDecides cases
        // trace them: width 4, for example, is allowed on radio 1 but not on radio 0.
        daemon_.allow_per_radio(RADIOCTL_PARAM_ID_WLAN_MODE,
                                {{0, {4, 12, 44}}, {1, {1, 9, 25, 57}}});
        daemon_.allow_per_radio(RADIOCTL_PARAM_ID_CHANNEL_WIDTH, {{0, {1, 2}}, {1, {1, 2, 4, 16}}});
        // Two security rules. Traced through the cases, a role with opmode 3 may use only modes 2,
        // 6, 10 and 11, so mode 8 is refused for it, and opmode 4 matches neither rule.
        daemon_.allow_for(RADIOCTL_PARAM_ID_SECURITY, {1, 2, 7, 8, 9, 10}, {0, 1},
                          {2, 5, 6, 7, 8, 9, 10, 11, 12, 13});
        daemon_.allow_for(RADIOCTL_PARAM_ID_SECURITY, {3, 6}, {0, 1}, {2, 6, 10, 11});
        // role_config_ is a fixture member, so the pointer the role keeps stays valid for the
        // whole test.
        role_config_ = ap_config();
        daemon_.add_role(ap_role(&role_config_));
        // A copy of role 10 placed on radio 7, which the daemon lacks, for the "radio gone" case.
        radioctl_cfg_role lonely = ap_role(&role_config_);
        lonely.role_id = 30;
        lonely.radio_id = 7; // a radio the daemon does not have
        daemon_.add_role(lonely);
        // A multi-link role with no radio (-1) and no configuration record.
        radioctl_cfg_role mld{};
        mld.role_id = 20;
        mld.radio_id = -1;
        std::strcpy(mld.ifname, "wlan-mld");
        mld.opmode = RADIOCTL_ROLE_OPMODE_AP_HOME_MLD;
        daemon_.add_role(mld);
        // install must succeed before any test runs.
        ASSERT_EQ(daemon_.install(), 0);
    }

    priv_test::FakeDaemon daemon_;
    radioctl_cfg_role_config_ap role_config_{};
};

// ---- Single values -------------------------------------------------------------------------

TEST_F(Validate, SingleValuesFollowTheirRanges) {
    // neg is the status part for -34 in 32-bit hex. The "always valid" validators return 1 even
    // for the null or extreme inputs shown here.
    const std::string neg = ",status=0xffffffde;";
    // The ranges, traced from the table: ACS control up to 7, device opmode 1 to 6, feature bits 0
    // to 17 (0x3ffff), country 1 to 1000, MLO mode up to 255, PMF 1 to 3, power up to 100, band 1
    // to 4, sub-band up to 3, station opmode up to 14, vendor from 1. A feature in the high word
    // prints 0x00000000 because only the low 32 bits appear, and 1 << 32 has a zero low word.
    run_table({
        ok("acs control 7", [](Ctx *c) { return radioctl_param_validate_acs_control(c, 7); }),
        {"acs control 8", [](Ctx *c) { return radioctl_param_validate_acs_control(c, 8); }, 0, -34,
         105, 0, "acs_control:param_id=105" + neg + "value(0x00000008)"},
        {"device opmode 0", [](Ctx *c) { return radioctl_param_validate_device_opmode(c, 0); }, 0,
         -34, 120, 0, "device_opmode:param_id=120" + neg + "opmode(0)"},
        ok("device opmode 6", [](Ctx *c) { return radioctl_param_validate_device_opmode(c, 6); }),
        {"device opmode 7", [](Ctx *c) { return radioctl_param_validate_device_opmode(c, 7); }, 0,
         -34, 120, 0, "device_opmode:param_id=120" + neg + "opmode(7)"},
        {"event log control 8",
         [](Ctx *c) { return radioctl_param_validate_event_log_control(c, 8); }, 0, -34, 121, 0,
         "event_log_control:param_id=121" + neg + "event_log_control(8)"},
        ok("features up to 0x3ffff",
           [](Ctx *c) { return radioctl_param_validate_feature_flags(c, 0x3ffff); }),
        {"feature bit 18", [](Ctx *c) { return radioctl_param_validate_feature_flags(c, 0x40000); },
         0, -34, 48, 0, "feature:param_id=48" + neg + "0x00040000"},
        {"feature in the high word",
         [](Ctx *c) { return radioctl_param_validate_feature_flags(c, uint64_t{1} << 32); }, 0, -34,
         48, 0, "feature:param_id=48" + neg + "0x00000000"},
        {"country number 0", [](Ctx *c) { return radioctl_param_validate_iso3166_country(c, 0); },
         0, -34, 103, 0, "country:param_id=103" + neg + "0"},
        ok("country number 1000",
           [](Ctx *c) { return radioctl_param_validate_iso3166_country(c, 1000); }),
        {"country number 1001",
         [](Ctx *c) { return radioctl_param_validate_iso3166_country(c, 1001); }, 0, -34, 103, 0,
         "country:param_id=103" + neg + "1001"},
        ok("mlo mode 255", [](Ctx *c) { return radioctl_param_validate_mlo_mode(c, 255); }),
        {"mlo mode 256", [](Ctx *c) { return radioctl_param_validate_mlo_mode(c, 256); }, 0, -34,
         134, 0, "mlo_mode:param_id=134" + neg + "256"},
        {"pmf mode 0", [](Ctx *c) { return radioctl_param_validate_pmf_mode(c, 0); }, 0, -34, 93, 0,
         "pmf_mode:param_id=93" + neg + "mode(0)"},
        ok("pmf mode 3", [](Ctx *c) { return radioctl_param_validate_pmf_mode(c, 3); }),
        {"pmf mode 4", [](Ctx *c) { return radioctl_param_validate_pmf_mode(c, 4); }, 0, -34, 93, 0,
         "pmf_mode:param_id=93" + neg + "mode(4)"},
        ok("power level 100", [](Ctx *c) { return radioctl_param_validate_power_level(c, 100); }),
        {"power level 101", [](Ctx *c) { return radioctl_param_validate_power_level(c, 101); }, 0,
         -34, 16, 0, "power_level:param_id=16" + neg + "level(101)"},
        {"radio band 0", [](Ctx *c) { return radioctl_param_validate_radio_band(c, 0); }, 0, -34,
         41, 0, "radio_band:param_id=41" + neg + "band(0)"},
        ok("radio band 3 (both lower bands)",
           [](Ctx *c) { return radioctl_param_validate_radio_band(c, 3); }),
        ok("radio band 4", [](Ctx *c) { return radioctl_param_validate_radio_band(c, 4); }),
        {"radio band 5", [](Ctx *c) { return radioctl_param_validate_radio_band(c, 5); }, 0, -34,
         41, 0, "radio_band:param_id=41" + neg + "band(5)"},
        ok("sub-band 3", [](Ctx *c) { return radioctl_param_validate_radio_sub_band(c, 3); }),
        {"sub-band 4", [](Ctx *c) { return radioctl_param_validate_radio_sub_band(c, 4); }, 0, -34,
         95, 0, "radio_sub_band:param_id=95" + neg + "sub_band(4)"},
        ok("station opmode 14",
           [](Ctx *c) { return radioctl_param_validate_station_opmode(c, 14); }),
        {"station opmode 15", [](Ctx *c) { return radioctl_param_validate_station_opmode(c, 15); },
         0, -34, 15, 0, "station_opmode:param_id=15" + neg + "15"},
        {"vendor 0", [](Ctx *c) { return radioctl_param_validate_vendor(c, 0); }, 0, -34, 104, 0,
         "vendor_id:param_id=104" + neg + "0"},
        ok("vendor 3", [](Ctx *c) { return radioctl_param_validate_vendor(c, 3); }),
        ok("always valid: country text",
           [](Ctx *c) { return radioctl_param_validate_country(c, "not checked"); }),
        ok("always valid: language",
           [](Ctx *c) { return radioctl_param_validate_language(c, nullptr); }),
        ok("always valid: HESSID",
           [](Ctx *c) { return radioctl_param_validate_hessid(c, nullptr); }),
        ok("always valid: IP address type availability",
           [](Ctx *c) { return radioctl_param_validate_ipaddr_type_availability(c, 255); }),
        ok("always valid: capabilities",
           [](Ctx *c) { return radioctl_param_validate_station_caps(c, 0xffffffffu); }),
        ok("always valid: venue group",
           [](Ctx *c) { return radioctl_param_validate_venue_group(c, 255); }),
        ok("always valid: venue type",
           [](Ctx *c) { return radioctl_param_validate_venue_type(c, 255); }),
        ok("always valid: access network type",
           [](Ctx *c) { return radioctl_param_validate_access_network_type(c, 255); }),
    });
}

TEST_F(Validate, ChipTypesBelongToTheirVendor) {
    std::vector<Case> cases;
    // The mismatch prefix carries param_depend=104 (the vendor id) as well as param_fail=106,
    // since the type fails only together with its vendor.
    const std::string mismatch = "chip_type:param_id=106,param_fail=106,param_depend=104,"
                                 "status=0x80000003;";
    // Type 27 fails with all three vendors. The lambdas copy vendor (and f below) because they run
    // only after the loop has ended.
    for (uint32_t vendor = 1; vendor <= 3; ++vendor)
        cases.push_back(
            {"type 27 fits no vendor",
             [vendor](Ctx *c) { return radioctl_param_validate_chip_type(c, 27, vendor); }, 0, kNa,
             106, 104, mismatch + "type(27): vendor(" + std::to_string(vendor) + ")"});
    // Each pair is a type and a vendor that must be accepted together.
    struct Fit {
        uint32_t type, vendor;
    } fits[] = {{1, 1},  {12, 1}, {13, 2}, {18, 2}, {19, 1},
                {20, 3}, {22, 3}, {23, 1}, {25, 2}, {34, 1}};
    for (Fit f : fits)
        cases.push_back(ok("a type with its vendor", [f](Ctx *c) {
            return radioctl_param_validate_chip_type(c, f.type, f.vendor);
        }));
    cases.push_back({"type 13 with vendor 1",
                     [](Ctx *c) { return radioctl_param_validate_chip_type(c, 13, 1); }, 0, kNa,
                     106, 104, mismatch + "type(13): vendor(1)"});
    // Types 35 and 0 fail the range check itself, so no dependency is set and the status is -34.
    cases.push_back({"type 35", [](Ctx *c) { return radioctl_param_validate_chip_type(c, 35, 1); },
                     0, -34, 106, 0, "chip_type:param_id=106,status=0xffffffde;35"});
    cases.push_back({"type 0", [](Ctx *c) { return radioctl_param_validate_chip_type(c, 0, 1); }, 0,
                     -34, 106, 0, "chip_type:param_id=106,status=0xffffffde;0"});
    // 257 is 0x101. Its low byte 1 passes, and type 1 fits vendor 1, yet 257 still fails the
    // vendor match with kNa.
    cases.push_back({"type 257 passes the byte test, fits no vendor",
                     [](Ctx *c) { return radioctl_param_validate_chip_type(c, 257, 1); }, 0, kNa,
                     106, 104, mismatch + "type(257): vendor(1)"});
    run_table(cases);
}

// ---- Texts -------------------------------------------------------------------------------------------

TEST_F(Validate, TextsPassTheStringCheck) {
    // SSIDs need 1 to 32 bytes. Keys need 8 to 63 printable characters or 64 hex digits. A bad key
    // or RADIUS secret character prints as '*', while SSIDs and texts quote it. RADIUS secrets and
    // texts of 129 characters fail with max. len(130), and texts may be empty.
    run_table({
        ok("SSID",
           [](Ctx *c) {
               radioctl_ssid s = ssid_of("home");
               return radioctl_param_validate_ssid(c, &s);
           }),
        ok("SSID of 32",
           [](Ctx *c) {
               radioctl_ssid s = ssid_of(std::string(32, 'x'));
               return radioctl_param_validate_ssid(c, &s);
           }),
        {"no SSID", [](Ctx *c) { return radioctl_param_validate_ssid(c, nullptr); }, 0, -34, 19, 0,
         "ssid:param_id=19,status=0xffffffde;NULL"},
        {"empty SSID",
         [](Ctx *c) {
             radioctl_ssid s = ssid_of("");
             return radioctl_param_validate_ssid(c, &s);
         },
         0, -34, 19, 0, "ssid:param_id=19,status=0xffffffde;len(0)"},
        {"SSID of 33",
         [](Ctx *c) {
             // ssid_of caps the copy at 32 bytes but forces len to 33, past the 32 allowed.
             radioctl_ssid s = ssid_of(std::string(32, 'x'), 33);
             return radioctl_param_validate_ssid(c, &s);
         },
         0, -34, 19, 0, "ssid:param_id=19,status=0xffffffde;len(33)"},
        {"SSID with a control character",
         [](Ctx *c) {
             radioctl_ssid s = ssid_of("ho\x01me");
             return radioctl_param_validate_ssid(c, &s);
         },
         0, -34, 19, 0,
         "ssid:param_id=19,param_fail=19,status=0xffffffde;string: non-ASCII character '\x01'"},
        {"SSID shorter than its length",
         [](Ctx *c) {
             // Four bytes with len 5: the string check measures 4 and fails with -22 rather than
             // -34.
             radioctl_ssid s = ssid_of("home", 5);
             return radioctl_param_validate_ssid(c, &s);
         },
         0, -22, 19, 0,
         "ssid:param_id=19,param_fail=19,status=0xffffffea;string: len(4) too short"},
        {"SSID longer than its length",
         [](Ctx *c) {
             // Five bytes with len 4: the measured length 5 is reported, and the case fails with
             // -22 just as the shorter text does.
             radioctl_ssid s = ssid_of("homes", 4);
             return radioctl_param_validate_ssid(c, &s);
         },
         0, -22, 19, 0,
         "ssid:param_id=19,param_fail=19,status=0xffffffea;string: len(5) too short"},
        {"key of 7",
         [](Ctx *c) {
             radioctl_key k = key_of("1234567");
             return radioctl_param_validate_key_value(c, &k);
         },
         0, -34, 17, 0, "key_value:param_id=17,status=0xffffffde;key_value: invalid len(7)"},
        ok("raw key of 64 hex digits",
           [](Ctx *c) {
               // 64 characters that are all hex digits are taken as a raw key.
               radioctl_key k = key_of(std::string(32, 'a') + std::string(32, '9'));
               return radioctl_param_validate_key_value(c, &k);
           }),
        {"raw key of 64 with a non-hex digit, masked",
         [](Ctx *c) {
             // One non-hex character in a 64-character key. The detail shows '*' in its place, so
             // no key character reaches the message.
             radioctl_key k = key_of(std::string(63, 'a') + "z");
             return radioctl_param_validate_key_value(c, &k);
         },
         0, -34, 17, 0,
         "key_value:param_id=17,param_fail=17,status=0xffffffde;string: non-HEXASCII character "
         "'*'"},
        {"key with a control character, masked",
         [](Ctx *c) {
             // A control character inside a printable key is masked in the same way.
             radioctl_key k = key_of("secret\x7fkey");
             return radioctl_param_validate_key_value(c, &k);
         },
         0, -34, 17, 0,
         "key_value:param_id=17,param_fail=17,status=0xffffffde;string: non-ASCII character '*'"},
        {"no key", [](Ctx *c) { return radioctl_param_validate_key_value(c, nullptr); }, 0, -34, 17,
         0, "key_value:param_id=17,status=0xffffffde;NULL"},
        ok("RADIUS secret",
           [](Ctx *c) { return radioctl_param_validate_radius_secret(c, "s3cret", 6); }),
        {"no RADIUS secret",
         [](Ctx *c) { return radioctl_param_validate_radius_secret(c, nullptr, 3); }, 0, -34, 113,
         0, "radius_secret:param_id=113,status=0xffffffde;NULL"},
        {"empty RADIUS secret",
         [](Ctx *c) { return radioctl_param_validate_radius_secret(c, "", 0); }, 0, -34, 113, 0,
         "radius_secret:param_id=113,status=0xffffffde;len(0)"},
        {"RADIUS secret with a control character, masked",
         [](Ctx *c) { return radioctl_param_validate_radius_secret(c, "s3c\tet", 6); }, 0, -34, 113,
         0,
         "radius_secret:param_id=113,param_fail=113,status=0xffffffde;string: non-ASCII character "
         "'*'"},
        {"RADIUS secret of 129 leaves no room for its end",
         [](Ctx *c) {
             // 129 characters fail with max. len(130) and status -22.
             std::string s(129, 's');
             return radioctl_param_validate_radius_secret(c, s.c_str(), 129);
         },
         0, -22, 113, 0,
         "radius_secret:param_id=113,param_fail=113,status=0xffffffea;string: max. len(130) "
         "exceeded"},
        ok("text of 128",
           [](Ctx *c) {
               // 128 characters is the most a text may hold.
               radioctl_string t = text_of(std::string(128, 't'));
               return radioctl_param_validate_venue_name(c, &t);
           }),
        ok("empty text",
           [](Ctx *c) {
               // An empty text passes, unlike an empty SSID.
               radioctl_string t = text_of("");
               return radioctl_param_validate_home_realm(c, &t);
           }),
        {"no text", [](Ctx *c) { return radioctl_param_validate_venue_name(c, nullptr); }, 0, -34,
         64, 0, "venue_name:param_id=64,param_fail=64,status=0xffffffde;string(NULL)"},
        {"text of 129",
         [](Ctx *c) {
             radioctl_string t = text_of(std::string(129, 't'));
             return radioctl_param_validate_wan_metrics(c, &t);
         },
         0, -22, 79, 0,
         "wan_metrics:param_id=79,param_fail=79,status=0xffffffea;string: max. len(130) exceeded"},
        {"text with a tab",
         [](Ctx *c) {
             // A tab counts as a non-ASCII character and, unlike in keys, is quoted.
             radioctl_string t = text_of("a\tb");
             return radioctl_param_validate_string(c, &t);
         },
         0, -34, 115, 0,
         "string:param_id=115,param_fail=115,status=0xffffffde;string: non-ASCII character '\t'"},
    });
}

// wpa_passphrase is the reference for printable passphrases: the key check
// must accept exactly the lengths it accepts.
int wpa_passphrase_accepts(const std::string &passphrase) {
    // Runs wpa_passphrase with SSID "homegw" and the passphrase, sending its stdout and stderr to
    // /dev/null. Returns -1 when it cannot be started, 1 when it exits with status 0, and 0
    // otherwise. posix_spawnp looks the program up on PATH.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char prog[] = "wpa_passphrase", ssid[] = "homegw";
    // argv needs writable strings, so the passphrase is copied into a local std::string.
    std::string arg = passphrase;
    char *argv[] = {prog, ssid, arg.data(), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, prog, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // waitpid blocks until the child ends. A child ended by a signal counts as a refusal, since
    // WIFEXITED is then false.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
}

TEST_F(Validate, PrintableKeysAreAcceptedAsWpaPassphraseAcceptsThem) {
    // Not hexadecimal throughout, so a 64-character key is no raw key.
    const std::string pattern = "Passw0rd with spaces & signs ~!";
    struct Key {
        std::string text;
        int expected;
    };
    std::vector<Key> keys;
    // Keys of 7, 8, 63, 64 and 65 characters repeat the pattern. Only 8 and 63 are expected to
    // pass; 64 fails as well, because the pattern's characters are not all hex.
    for (size_t len : {7, 8, 63, 64, 65}) {
        std::string k;
        while (k.size() < len)
            k += pattern;
        k.resize(len);
        // The bool converts to 1 or 0, so it can be compared with both results.
        keys.push_back({k, len == 8 || len == 63});
    }
    keys.push_back({"tab\tinside", 0});
    for (const Key &k : keys) {
        SCOPED_TRACE("length " + std::to_string(k.text.size()));
        int accepted = wpa_passphrase_accepts(k.text);
        // -1 means the program could not be started, and ASSERT stops the test rather than
        // comparing against it.
        ASSERT_GE(accepted, 0) << "wpa_passphrase not found: install wpasupplicant (scripts/deps)";
        EXPECT_EQ(accepted, k.expected) << "wpa_passphrase";
        radioctl_key key = key_of(k.text);
        // A fresh zeroed context per key, without a reset, is enough for a single call.
        Ctx ctx{};
        EXPECT_EQ(radioctl_param_validate_key_value(&ctx, &key), k.expected);
        // No part of a key is ever quoted.
        if (!k.expected) {
            // Only the key's first four characters are searched for.
            EXPECT_EQ(std::string(ctx.message).find(k.text.substr(0, 4)), std::string::npos)
                << ctx.message;
        }
    }
}

// ---- Addresses and lists ---------------------------------------------------------------------------

TEST_F(Validate, AddressesAndListsAreChecked) {
    // static so that the capture-less lambdas in the table can name them.
    static const uint8_t good[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    static const uint8_t zero[6] = {};
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    // Two rows, a valid MAC and then an all-zero one, so a count of 2 fails on the second with
    // ix(1).
    static const uint8_t list[2][6] = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, {}};
    // In the IP records, byte 0 is the version and the address follows it.
    static uint8_t v4[17] = {4, 192, 168, 1, 1};
    static uint8_t v6[17] = {6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static uint8_t v4_zero[17] = {4, 0, 0, 0, 0, 9, 9}; // bytes past the fourth do not count
    static uint8_t v4_bcast[17] = {4, 255, 255, 255, 255};
    static uint8_t v6_zero[17] = {6};
    static uint8_t v5[17] = {5, 1, 2, 3, 4};
    const std::string neg = ",status=0xffffffde;";
    run_table({
        ok("MAC", [](Ctx *c) { return radioctl_param_validate_mac_address(c, good); }),
        {"zero MAC", [](Ctx *c) { return radioctl_param_validate_mac_address(c, zero); }, 0, -34,
         125, 0, "mac:param_id=125" + neg + "00:00:00:00:00:00"},
        {"broadcast MAC", [](Ctx *c) { return radioctl_param_validate_mac_address(c, bcast); }, 0,
         -34, 125, 0, "mac:param_id=125" + neg + "FF:FF:FF:FF:FF:FF"},
        {"no MAC", [](Ctx *c) { return radioctl_param_validate_mac_address(c, nullptr); }, 0, -34,
         125, 0, "mac:param_id=125" + neg + "NULL"},
        ok("MAC list", [](Ctx *c) { return radioctl_param_validate_mac_list(c, list, 1); }),
        {"no MAC list", [](Ctx *c) { return radioctl_param_validate_mac_list(c, nullptr, 1); }, 0,
         -34, 20, 0, "mac_list:param_id=20" + neg + "NULL"},
        {"empty MAC list", [](Ctx *c) { return radioctl_param_validate_mac_list(c, list, 0); }, 0,
         kNa, 20, 0, "mac_list:param_id=20,status=0x80000003;mac_num(0)"},
        {"MAC list with a zero MAC second",
         [](Ctx *c) { return radioctl_param_validate_mac_list(c, list, 2); }, 0, -34, 125, 0,
         "mac_list:param_id=20;mac:param_id=125" + neg + "00:00:00:00:00:00;ix(1)"},
        ok("empty client list",
           [](Ctx *c) {
               radioctl_mac_table t{};
               // A zero count with no entries is valid.
               return radioctl_param_validate_kcl(c, &t);
           }),
        {"client list with a count and no entries",
         [](Ctx *c) {
             radioctl_mac_table t{1, nullptr};
             return radioctl_param_validate_kcl(c, &t);
         },
         0, -34, 20, 0, "kcl:param_id=122;mac_list:param_id=20" + neg + "NULL"},
        {"no client list", [](Ctx *c) { return radioctl_param_validate_kcl(c, nullptr); }, 0, -34,
         122, 0, "kcl:param_id=122" + neg + "NULL"},
        ok("IPv4 address", [](Ctx *c) { return radioctl_param_validate_ip_addr(c, v4); }),
        ok("IPv6 address", [](Ctx *c) { return radioctl_param_validate_ip_addr(c, v6); }),
        {"IPv4 network address", [](Ctx *c) { return radioctl_param_validate_ip_addr(c, v4_zero); },
         0, -34, 98, 0, "ip_addr:param_id=98" + neg + "net/brdcst.addr."},
        {"IPv4 broadcast address",
         [](Ctx *c) { return radioctl_param_validate_ip_addr(c, v4_bcast); }, 0, -34, 98, 0,
         "ip_addr:param_id=98" + neg + "net/brdcst.addr."},
        {"IPv6 zero address", [](Ctx *c) { return radioctl_param_validate_ip_addr(c, v6_zero); }, 0,
         -34, 98, 0, "ip_addr:param_id=98" + neg + "net/brdcst.addr."},
        {"IP version 5", [](Ctx *c) { return radioctl_param_validate_ip_addr(c, v5); }, 0, -34, 98,
         0, "ip_addr:param_id=98" + neg + "invalid version(5)"},
        ok("RADIUS server",
           [](Ctx *c) {
               // server(1) is valid as it is: an IPv4 address, port 1812 and a non-empty secret.
               radioctl_cfg_radius_server s = server(1);
               return radioctl_param_validate_radius_server(c, &s);
           }),
        {"RADIUS server on port 0",
         [](Ctx *c) {
             radioctl_cfg_radius_server s = server(1, 0);
             return radioctl_param_validate_radius_server(c, &s);
         },
         0, -34, 114, 0, "radius_server:param_id=114" + neg + "port(0)"},
        {"RADIUS server without address",
         [](Ctx *c) {
             radioctl_cfg_radius_server s = server(1);
             // Version 0 is rejected by the address check nested under the server, so param_fail
             // is the address id 98.
             s.ip.version = 0;
             return radioctl_param_validate_radius_server(c, &s);
         },
         0, -34, 98, 0,
         "radius_server:param_id=114;ip_addr:param_id=98" + neg + "invalid version(0)"},
        {"RADIUS server without secret",
         [](Ctx *c) {
             radioctl_cfg_radius_server s = server(1, 1812, "");
             return radioctl_param_validate_radius_server(c, &s);
         },
         0, -34, 113, 0, "radius_server:param_id=114;radius_secret:param_id=113" + neg + "len(0)"},
    });
}

// ---- Small records ------------------------------------------------------------------------------------

TEST_F(Validate, SmallRecordsAreChecked) {
    // static so the capture-less lambdas can name them. names is a one-entry interface list; macs
    // holds a single all-zero MAC.
    static char *names[1] = {const_cast<char *>("eth0")};
    static uint8_t macs[1][6] = {{}};
    const std::string neg = ",status=0xffffffde;", inval = ",status=0xffffffea;";
    // Traced from the failing cases, the access control aggregate reads {enable, sources, source
    // count, targets, target count}: a count without a list fails with -22, and enabling it
    // without targets fails. Trace states run to 3. An auto-update rule is checked by its type: an
    // opmode rule goes through the station opmode check (15 fails), a feature rule through the
    // feature check (bit 20 fails), and type 3 is unknown.
    run_table({
        ok("access control off",
           [](Ctx *c) {
               radioctl_cfg_access_control_settings s{};
               return radioctl_param_validate_access_control(c, &s);
           }),
        ok("access control on",
           [](Ctx *c) {
               radioctl_cfg_access_control_settings s{1, names, 1, names, 1};
               return radioctl_param_validate_access_control(c, &s);
           }),
        {"access control without record",
         [](Ctx *c) { return radioctl_param_validate_access_control(c, nullptr); }, 0, -34, 100, 0,
         "access_control:param_id=100" + neg + "NULL"},
        {"access control sources counted without a list",
         [](Ctx *c) {
             radioctl_cfg_access_control_settings s{0, nullptr, 2, nullptr, 0};
             return radioctl_param_validate_access_control(c, &s);
         },
         0, -22, 100, 0, "access_control:param_id=100" + inval + "source((nil)/2)"},
        {"access control targets counted without a list",
         [](Ctx *c) {
             radioctl_cfg_access_control_settings s{0, nullptr, 0, nullptr, 3};
             return radioctl_param_validate_access_control(c, &s);
         },
         0, -22, 100, 0, "access_control:param_id=100" + inval + "target((nil)/3)"},
        {"access control on without targets",
         [](Ctx *c) {
             radioctl_cfg_access_control_settings s{1, names, 1, nullptr, 0};
             return radioctl_param_validate_access_control(c, &s);
         },
         0, -22, 100, 0, "access_control:param_id=100" + inval + "source/target required"},
        ok("trace state 3",
           [](Ctx *c) {
               radioctl_cfg_debug_settings s{3, nullptr};
               return radioctl_param_validate_debug_settings(c, &s);
           }),
        {"trace state 4",
         [](Ctx *c) {
             radioctl_cfg_debug_settings s{4, nullptr};
             return radioctl_param_validate_debug_settings(c, &s);
         },
         0, -34, 119, 0, "debug_settings:param_id=119" + neg + "trace_state(4)"},
        ok("auto-update rule by opmode",
           [](Ctx *c) {
               radioctl_cfg_auto_update_rule r{};
               r.type = RADIOCTL_AUTO_UPDATE_RULE_ROLE_OPMODE;
               r.rule.role_opmode.opmode = 3;
               return radioctl_param_validate_auto_update_rule(c, &r);
           }),
        {"auto-update rule with opmode 15",
         [](Ctx *c) {
             radioctl_cfg_auto_update_rule r{};
             r.type = RADIOCTL_AUTO_UPDATE_RULE_ROLE_OPMODE;
             r.rule.role_opmode.opmode = 15;
             return radioctl_param_validate_auto_update_rule(c, &r);
         },
         0, -34, 15, 0,
         "auto_update_rule:param_id=92;auto_update_role_opmode:param_id=92;station_opmode:param_id="
         "15" +
             neg + "15"},
        {"auto-update rule with feature bit 20",
         [](Ctx *c) {
             radioctl_cfg_auto_update_rule r{};
             r.type = RADIOCTL_AUTO_UPDATE_RULE_FEATURE;
             r.rule.feature.features = 1u << 20;
             return radioctl_param_validate_auto_update_rule(c, &r);
         },
         0, -34, 48, 0,
         "auto_update_rule:param_id=92;auto_update_features:param_id=92;feature:param_id=48" + neg +
             "0x00100000"},
        {"auto-update rule type 3",
         [](Ctx *c) {
             radioctl_cfg_auto_update_rule r{};
             r.type = 3;
             return radioctl_param_validate_auto_update_rule(c, &r);
         },
         0, -34, 92, 0, "auto_update_rule:param_id=92" + neg + "type(3)"},
        {"no auto-update opmode",
         [](Ctx *c) { return radioctl_param_validate_auto_update_role_opmode(c, nullptr); }, 0, -34,
         92, 0, "auto_update_role_opmode:param_id=92" + neg + "NULL"},
        {"no mesh settings",
         [](Ctx *c) { return radioctl_param_validate_mesh_settings(c, nullptr); }, 0, -34, 123, 0,
         "mesh_settings:param_id=123" + neg + "NULL"},
        {"no repeating", [](Ctx *c) { return radioctl_param_validate_repeating(c, nullptr); }, 0,
         -34, 124, 0, "repeating:param_id=124" + neg + "NULL"},
        {"no time control", [](Ctx *c) { return radioctl_param_validate_time_control(c, nullptr); },
         0, -34, 102, 0, "time_control:param_id=102" + neg + "NULL"},
        {"no WPS", [](Ctx *c) { return radioctl_param_validate_wps(c, nullptr); }, 0, -34, 130, 0,
         "wps:param_id=130" + neg + "wps(NULL)"},
        ok("role access control",
           [](Ctx *c) {
               radioctl_cfg_role_access_control a{};
               a.filter_type = RADIOCTL_MAC_ACCESS_WHITELIST;
               return radioctl_param_validate_role_access_control(c, &a);
           }),
        {"filter type 0",
         [](Ctx *c) {
             radioctl_cfg_role_access_control a{};
             return radioctl_param_validate_role_access_control(c, &a);
         },
         0, -34, 101, 0, "role_access_control:param_id=101" + neg + "filter_type(0)"},
        {"white list on without MACs",
         [](Ctx *c) {
             radioctl_cfg_role_access_control a{};
             // With filtering on, a whitelist needs MACs while a blacklist does not.
             a.mac_filter_enabled = 1;
             a.filter_type = RADIOCTL_MAC_ACCESS_WHITELIST;
             return radioctl_param_validate_role_access_control(c, &a);
         },
         0, -22, 101, 0,
         "role_access_control:param_id=101" + inval + "mac_filter_enabled,empty macs"},
        ok("black list on without MACs",
           [](Ctx *c) {
               radioctl_cfg_role_access_control a{};
               a.mac_filter_enabled = 1;
               a.filter_type = RADIOCTL_MAC_ACCESS_BLACKLIST;
               return radioctl_param_validate_role_access_control(c, &a);
           }),
        {"filter with a zero MAC",
         [](Ctx *c) {
             radioctl_cfg_role_access_control a{};
             a.filter_type = RADIOCTL_MAC_ACCESS_BLACKLIST;
             // A zero MAC in the filter list fails at index 0 under the MAC id 125.
             a.macs = {1, macs};
             return radioctl_param_validate_role_access_control(c, &a);
         },
         0, -34, 125, 0,
         "role_access_control:param_id=101;mac_list:param_id=20;mac:param_id=125" + neg +
             "00:00:00:00:00:00;ix(0)"},
        {"limits on without limits",
         [](Ctx *c) {
             radioctl_cfg_role_access_control a{};
             a.filter_type = RADIOCTL_MAC_ACCESS_BLACKLIST;
             // Limits switched on with neither a maximum client count nor a minimum RSSI fail; a
             // minimum RSSI of -70 alone is enough.
             a.limits_enabled = 1;
             return radioctl_param_validate_role_access_control(c, &a);
         },
         0, -22, 101, 0,
         "role_access_control:param_id=101" + inval + "limits_enabled,max.clients/rssi not set"},
        ok("limits on with a minimum RSSI",
           [](Ctx *c) {
               radioctl_cfg_role_access_control a{};
               a.filter_type = RADIOCTL_MAC_ACCESS_BLACKLIST;
               a.limits_enabled = 1;
               a.min_client_rssi = -70;
               return radioctl_param_validate_role_access_control(c, &a);
           }),
        {"time-out on with 0 minutes",
         [](Ctx *c) {
             // A timeout switched on with 0 minutes fails with -22.
             radioctl_cfg_role_ap_time_control t{1, 0, 0};
             return radioctl_param_validate_role_time_control(c, &t);
         },
         0, -22, 102, 0, "ap_time_control:param_id=102" + inval + "timeout_minutes(0)"},
        ok("uplink not configured",
           [](Ctx *c) {
               radioctl_cfg_role_config_sta_uplink u{};
               // The last argument says whether the uplink is configured; when it is 0, an empty
               // record passes.
               return radioctl_param_validate_uplink(c, &u, 0);
           }),
        {"configured uplink without SSID",
         [](Ctx *c) {
             radioctl_cfg_role_config_sta_uplink u{};
             // A configured uplink without an SSID fails on the SSID id 19, with param_depend 6.
             return radioctl_param_validate_uplink(c, &u, 1);
         },
         0, -22, 19, 6,
         "sta_uplink:param_id=116,param_fail=19,param_depend=6,status=0xffffffea;configured, no "
         "SSID"},
        {"configured uplink without BSSID",
         [](Ctx *c) {
             // With an SSID but a zero BSSID, the failure moves to the MAC id 125 with the same
             // dependency.
             radioctl_cfg_role_config_sta_uplink u{ssid_of("up"), {}};
             return radioctl_param_validate_uplink(c, &u, 1);
         },
         0, -22, 125, 6,
         "sta_uplink:param_id=116,param_fail=125,param_depend=6,status=0xffffffea;configured, no "
         "MAC"},
        {"uplink to the broadcast BSSID",
         [](Ctx *c) {
             // The uplink is not configured, yet a BSSID that is given is still checked, and
             // broadcast fails.
             radioctl_cfg_role_config_sta_uplink u{ssid_of("up"),
                                                   {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
             return radioctl_param_validate_uplink(c, &u, 0);
         },
         0, -34, 125, 0, "sta_uplink:param_id=116;mac:param_id=125" + neg + "FF:FF:FF:FF:FF:FF"},
        ok("Hotspot 2.0 texts all empty",
           [](Ctx *c) {
               // A record whose texts are all empty passes, while a null record gives kNa with
               // param_id 0.
               radioctl_cfg_wlan_hs20_extended h{};
               return radioctl_param_validate_hs20(c, &h);
           }),
        {"no Hotspot 2.0 record", [](Ctx *c) { return radioctl_param_validate_hs20(c, nullptr); },
         0, kNa, 0, 0, "hs20:param_id=0,status=0x80000003;NULL"},
        {"Hotspot 2.0 venue name with a control character",
         [](Ctx *c) {
             radioctl_cfg_wlan_hs20_extended h{};
             h.home_realm = text_of("example.net");
             // The home realm is valid, so the failure lands on the venue name.
             h.venue_name = text_of("caf\x01");
             return radioctl_param_validate_hs20(c, &h);
         },
         0, -34, 64, 0,
         "hs20:param_id=0;venue_name:param_id=64,param_fail=64" + neg +
             "string: non-ASCII character '\x01'"},
    });
}

// ---- Values checked against the product --------------------------------------------------------

TEST_F(Validate, ProductDecidesWidthsModesAndSecurityPerRadio) {
    // Widths are single bits: 64 lies beyond 32 and 3 sets two bits, so both fail as values; width
    // 4 with mode 12, or width 1 with invalid mode 5, gives kNa. Radio 0 allows widths 1 and 2 and
    // modes 4, 12 and 44, so width 4 and mode 1 get kNs there, as does any width on radio 5, which
    // has no rules. Security 0 and 14 fail as values. Under the SetUp rules opmode 3 refuses mode
    // 8 and opmode 4 matches no rule, while opmode 0 or radio -1 skips the product. Each kSkip
    // case passes.
    run_table({
        {"width above 320",
         [](Ctx *c) { return radioctl_param_validate_channel_width(c, 64, 0, -1); }, 0, -34, 9, 0,
         "channel_width:param_id=9,status=0xffffffde;width(64)"},
        {"two widths", [](Ctx *c) { return radioctl_param_validate_channel_width(c, 3, 0, -1); }, 0,
         -34, 9, 0, "channel_width:param_id=9,status=0xffffffde;width(0x0003),mask error"},
        {"width wider than the mode allows",
         [](Ctx *c) { return radioctl_param_validate_channel_width(c, 4, 12, -1); }, 0, kNa, 9, 0,
         "channel_width:param_id=9,status=0x80000003;width(4),wlan_mode(12)"},
        {"width with an invalid mode",
         [](Ctx *c) { return radioctl_param_validate_channel_width(c, 1, 5, -1); }, 0, kNa, 9, 0,
         "channel_width:param_id=9,status=0x80000003;width(1),wlan_mode(5)"},
        ok("width the radio has",
           [](Ctx *c) { return radioctl_param_validate_channel_width(c, 2, 12, 0); }),
        {"width the radio lacks",
         [](Ctx *c) { return radioctl_param_validate_channel_width(c, 4, 0, 0); }, 0, kNs, 9, 0,
         "channel_width:param_id=9,status=0x80000002;width(4),radio_id(0)"},
        {"width on a radio without rules",
         [](Ctx *c) { return radioctl_param_validate_channel_width(c, 2, 0, 5); }, 0, kNs, 9, 0,
         "channel_width:param_id=9,status=0x80000002;width(2),radio_id(5)"},
        ok(
            "width the radio lacks, device not asked",
            [](Ctx *c) { return radioctl_param_validate_channel_width(c, 4, 0, 0); }, kSkip),
        {"mode 0", [](Ctx *c) { return radioctl_param_validate_wlan_mode(c, 0, 0); }, 0, -34, 8, 0,
         "wlan_mode:param_id=8,status=0xffffffde;0"},
        {"mode mixing 5 and 2.4 GHz",
         [](Ctx *c) { return radioctl_param_validate_wlan_mode(c, 5, -1); }, 0, -34, 8, 0,
         "wlan_mode:param_id=8,status=0xffffffde;5"},
        ok("mode the radio has",
           [](Ctx *c) { return radioctl_param_validate_wlan_mode(c, 12, 0); }),
        {"mode the radio lacks", [](Ctx *c) { return radioctl_param_validate_wlan_mode(c, 1, 0); },
         0, kNs, 8, 0, "wlan_mode:param_id=8,status=0x80000002;mode(1),radio_id(0)"},
        ok(
            "mode the radio lacks, device not asked",
            [](Ctx *c) { return radioctl_param_validate_wlan_mode(c, 1, 0); }, kSkip),
        {"security 0", [](Ctx *c) { return radioctl_param_validate_security(c, 0, -1, 0); }, 0, -34,
         21, 0, "security:param_id=21,status=0xffffffde;0"},
        {"security 14", [](Ctx *c) { return radioctl_param_validate_security(c, 14, -1, 0); }, 0,
         -34, 21, 0, "security:param_id=21,status=0xffffffde;14"},
        ok("enterprise security for an AP",
           [](Ctx *c) { return radioctl_param_validate_security(c, 8, 0, 1); }),
        {"enterprise security for a client",
         [](Ctx *c) { return radioctl_param_validate_security(c, 8, 0, 3); }, 0, kNs, 21, 0,
         "security:param_id=21,status=0x80000002;8, opmode(3)"},
        ok("WPA2 for a client",
           [](Ctx *c) { return radioctl_param_validate_security(c, 6, 1, 3); }),
        {"security for an opmode without rules",
         [](Ctx *c) { return radioctl_param_validate_security(c, 6, 1, 4); }, 0, kNs, 21, 0,
         "security:param_id=21,status=0x80000002;6, opmode(4)"},
        ok("security without an opmode is not asked",
           [](Ctx *c) { return radioctl_param_validate_security(c, 8, 0, 0); }),
        ok("security without a radio is not asked",
           [](Ctx *c) { return radioctl_param_validate_security(c, 8, -1, 3); }),
        ok(
            "enterprise security for a client, device not asked",
            [](Ctx *c) { return radioctl_param_validate_security(c, 8, 0, 3); }, kSkip),
    });
}

// After deinit, the default table answers: value definitions refuse with kNs and log "Module not
// init", and the static radio lookup finds nothing (kNa, depending on 110) and logs "Module not
// implemented".
TEST_F(Validate, DefaultsAnswerWhenNoDaemonIsInstalled) {
    // SetUp installed the fake daemon, and this removes it so that the defaults answer.
    radioctl_param_validate_deinit();
    run_table({
        {"value definitions",
         [](Ctx *c) { return radioctl_param_validate_channel_width(c, 1, 0, 0); }, 0, kNs, 9, 0,
         "channel_width:param_id=9,status=0x80000002;width(1),radio_id(0)", 0, "Module not init"},
        {"static radios",
         [](Ctx *c) {
             radioctl_cfg_radio r = radio0();
             return radioctl_param_validate_radio_static(c, &r);
         },
         0, kNa, 112, 110,
         "radio_static:param_id=112;id(0),param_depend=110,status=0x80000003;invalid id", 0,
         "Module not implemented"},
    });
}

// ---- Role configurations ---------------------------------------------------------------------------

TEST_F(Validate, RoleConfigurationsCheckTheirMembersInOrder) {
    const std::string neg = ",status=0xffffffde;", inval = ",status=0xffffffea;";
    // SSID is checked before ACS control: with a good SSID, the failure moves on to ACS control.
    // The hotspot check reaches its AP part's time control and its Hotspot 2.0 texts but accepts
    // null Hotspot 2.0 data. Both multi-link kinds fail with -22 when roles are counted but not
    // listed. A plain client passes empty, but a configured uplink needs an SSID.
    run_table({
        ok("AP",
           [](Ctx *c) {
               radioctl_cfg_role_config_ap a = ap_config();
               return radioctl_param_validate_role_config_ap(c, &a);
           }),
        {"no AP configuration",
         [](Ctx *c) { return radioctl_param_validate_role_config_ap(c, nullptr); }, 0, -34, 111, 0,
         "role_config_ap:param_id=111" + neg + "config_ap(NULL)"},
        {"AP with an empty SSID",
         [](Ctx *c) {
             radioctl_cfg_role_config_ap a = ap_config();
             a.ssid = ssid_of("");
             return radioctl_param_validate_role_config_ap(c, &a);
         },
         0, -34, 19, 0, "role_config_ap:param_id=111;ssid:param_id=19" + neg + "len(0)"},
        {"AP with ACS control 8 after a good SSID",
         [](Ctx *c) {
             radioctl_cfg_role_config_ap a = ap_config();
             a.acs_control = 8;
             return radioctl_param_validate_role_config_ap(c, &a);
         },
         0, -34, 105, 0,
         "role_config_ap:param_id=111;acs_control:param_id=105" + neg + "value(0x00000008)"},
        {"guest with an unknown feature",
         [](Ctx *c) {
             // The guest record starts from the AP configuration, so only its bit-30 feature makes
             // it fail.
             radioctl_cfg_role_config_guest g = ap_config();
             g.features = 1u << 30;
             return radioctl_param_validate_role_config_guest(c, &g);
         },
         0, -34, 48, 0, "role_config_guest:param_id=111;feature:param_id=48" + neg + "0x40000000"},
        {"no guest configuration",
         [](Ctx *c) { return radioctl_param_validate_role_config_guest(c, nullptr); }, 0, -34, 111,
         0, "role_config_guest:param_id=111" + neg + "config_guest(NULL)"},
        ok("hotspot without Hotspot 2.0 data",
           [](Ctx *c) {
               radioctl_cfg_role_config_hotspot h{ap_config(), nullptr};
               return radioctl_param_validate_role_config_hs(c, &h);
           }),
        {"hotspot with a bad time control",
         [](Ctx *c) {
             radioctl_cfg_role_config_hotspot h{ap_config(), nullptr};
             h.ap.time_control.timeout_enabled = 1;
             return radioctl_param_validate_role_config_hs(c, &h);
         },
         0, -22, 102, 0,
         "role_config_hs:param_id=111;ap_time_control:param_id=102" + inval + "timeout_minutes(0)"},
        {"hotspot with bad Hotspot 2.0 data",
         [](Ctx *c) {
             radioctl_cfg_wlan_hs20_extended hs{};
             // wan_metrics claims 2 bytes but holds 1, so the string check reports len(1) too
             // short.
             hs.wan_metrics = text_of("x", 2);
             radioctl_cfg_role_config_hotspot h{ap_config(), &hs};
             return radioctl_param_validate_role_config_hs(c, &h);
         },
         0, -22, 79, 0,
         "role_config_hs:param_id=111;hs20:param_id=0;wan_metrics:param_id=79,param_fail=79" +
             inval + "string: len(1) too short"},
        {"no hotspot configuration",
         [](Ctx *c) { return radioctl_param_validate_role_config_hs(c, nullptr); }, 0, -34, 111, 0,
         "role_config_hs:param_id=111" + neg + "config_hs(NULL)"},
        ok("multi-link AP without SSID",
           [](Ctx *c) {
               radioctl_cfg_role_config_mld_ap m{};
               // An empty SSID passes for a multi-link AP, unlike for a plain AP.
               return radioctl_param_validate_role_config_mld_ap(c, &m);
           }),
        {"multi-link AP with a control character in its SSID",
         [](Ctx *c) {
             radioctl_cfg_role_config_mld_ap m{};
             m.ssid = ssid_of("a\x02");
             return radioctl_param_validate_role_config_mld_ap(c, &m);
         },
         0, -34, 19, 0,
         "role_config_mld_ap:param_id=111;ssid:param_id=19,param_fail=19" + neg +
             "string: non-ASCII character '\x02'"},
        {"multi-link AP with roles counted but not listed",
         [](Ctx *c) {
             radioctl_cfg_role_config_mld_ap m{};
             // A count of 2 with a null list.
             m.affiliated_roles.count = 2;
             return radioctl_param_validate_role_config_mld_ap(c, &m);
         },
         0, -22, 111, 0,
         "role_config_mld_ap:param_id=111" + inval + "config_ap: role_ap_list((nil),2)"},
        {"multi-link client with roles counted but not listed",
         [](Ctx *c) {
             radioctl_cfg_role_config_mld_sta m{};
             m.roles.count = 1;
             return radioctl_param_validate_role_config_mld_sta(c, &m);
         },
         0, -22, 111, 0,
         "role_config_mld_sta:param_id=111" + inval + "config_ap: role_ap_list((nil),1)"},
        ok("client",
           [](Ctx *c) {
               radioctl_cfg_role_config_sta s{};
               return radioctl_param_validate_role_config_sta(c, &s);
           }),
        {"no client configuration",
         [](Ctx *c) { return radioctl_param_validate_role_config_sta(c, nullptr); }, 0, -34, 111, 0,
         "role_config_sta:param_id=111" + neg + "config_sta"},
        {"client with a configured uplink without SSID",
         [](Ctx *c) {
             radioctl_cfg_role_config_sta s{};
             s.uplink_configured = 1;
             return radioctl_param_validate_role_config_sta(c, &s);
         },
         0, -22, 19, 6,
         "role_config_sta:param_id=111;sta_uplink:param_id=116,param_fail=19,param_depend=6" +
             inval + "configured, no SSID"},
    });
}

// ---- Security --------------------------------------------------------------------------------------

TEST_F(Validate, SecurityModesNeedTheirKeyPmfAndServers) {
    // For each mode: whether a key is required, the PMF range allowed, and whether RADIUS servers
    // are required.
    struct Mode {
        uint8_t mode;
        bool key;
        uint8_t pmf_min, pmf_max;
        bool radius;
    } modes[] = {
        {2, false, 1, 1, false},  {5, true, 1, 1, false},  {6, true, 1, 2, false},
        {7, true, 1, 2, false},   {8, false, 1, 1, true},  {9, false, 1, 2, true},
        {10, true, 3, 3, false},  {11, true, 2, 2, false}, {12, false, 3, 3, false},
        {13, false, 1, 1, false},
    };
    // static so that the capture-less record lambda can use it. One server with index 0 serves as
    // both the accounting and the authentication list.
    static std::vector<radioctl_cfg_radius_server> one = servers(1);
    // Builds the least record the mode needs: PMF at its minimum, the 13-character key only when
    // required, and servers only when required.
    auto record = [](const Mode &m) {
        radioctl_cfg_wlan_security s{};
        s.security_mode = m.mode;
        s.pmf_mode = m.pmf_min;
        if (m.key)
            s.key = key_of("correct horse");
        if (m.radius) {
            s.acct_servers = s.auth_servers = one.data();
            s.acct_server_count = s.auth_server_count = 1;
        }
        return s;
    };
    auto head = [](const Mode &m) { return "security(" + std::to_string(m.mode) + ")"; };
    std::vector<Case> cases;
    for (const Mode &m : modes) {
        // The lambdas capture m and pmf by copy because they run after the loops have ended.
        cases.push_back(ok("what the mode needs", [=](Ctx *c) {
            radioctl_cfg_wlan_security s = record(m);
            return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
        }));
        // Only neighbours inside 1 to 3 are tried, since values outside fail the PMF range check
        // itself. Mode 6 (range 1 to 2) tries only 3, and mode 10 (range 3 to 3) tries only 2.
        for (int pmf : {m.pmf_min - 1, m.pmf_max + 1}) {
            if (pmf < 1 || pmf > 3)
                continue;
            cases.push_back({"PMF outside the mode's range",
                             [=](Ctx *c) {
                                 radioctl_cfg_wlan_security s = record(m);
                                 s.pmf_mode = static_cast<uint8_t>(pmf);
                                 return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
                             },
                             0, kNa, 93, 21,
                             "wlan_security:param_id=21,param_fail=93,param_depend=21,status="
                             "0x80000003;" +
                                 head(m) + ",pmf(" + std::to_string(pmf) + ")"});
        }
        // A missing required key fails on len(0). A key given when none is required is still
        // checked, so a 5-character one fails.
        if (m.key)
            cases.push_back({"the mode's key missing",
                             [=](Ctx *c) {
                                 radioctl_cfg_wlan_security s = record(m);
                                 s.key = key_of("");
                                 return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
                             },
                             0, -34, 17, 0,
                             "wlan_security:param_id=21;key_value:param_id=17,status=0xffffffde;"
                             "key_value: invalid len(0)"});
        else
            cases.push_back({"a key given without need is checked too",
                             [=](Ctx *c) {
                                 radioctl_cfg_wlan_security s = record(m);
                                 s.key = key_of("short");
                                 return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
                             },
                             0, -34, 17, 0,
                             "wlan_security:param_id=21;key_value:param_id=17,status=0xffffffde;"
                             "key_value: invalid len(5)"});
        // With one list emptied, param_fail names the missing list (82 for accounting, 81 for
        // authentication) and param_depend names the security id 21.
        if (m.radius) {
            cases.push_back({"no accounting server",
                             [=](Ctx *c) {
                                 radioctl_cfg_wlan_security s = record(m);
                                 s.acct_server_count = 0;
                                 return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
                             },
                             0, kNa, 82, 21,
                             "wlan_security:param_id=21,param_fail=82,param_depend=21,status="
                             "0x80000003;radius," +
                                 head(m) + ",need acct.srv"});
            cases.push_back({"no authentication server",
                             [=](Ctx *c) {
                                 radioctl_cfg_wlan_security s = record(m);
                                 s.auth_server_count = 0;
                                 return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
                             },
                             0, kNa, 81, 21,
                             "wlan_security:param_id=21,param_fail=81,param_depend=21,status="
                             "0x80000003;radius," +
                                 head(m) + ",need auth.srv"});
        }
    }
    // Modes 1, 3 and 4 are refused by this check itself with param_fail 21, without a nested
    // security line.
    for (uint8_t mode : {1, 3, 4})
        cases.push_back({"a mode no role may use",
                         [=](Ctx *c) {
                             radioctl_cfg_wlan_security s{};
                             s.security_mode = mode;
                             s.pmf_mode = 1;
                             return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
                         },
                         0, -34, 21, 0,
                         "wlan_security:param_id=21,param_fail=21,status=0xffffffde;security(" +
                             std::to_string(mode) + ")"});
    // Mode 0 fails inside the nested security check, and PMF 0 inside the nested PMF check.
    cases.push_back({"mode 0",
                     [](Ctx *c) {
                         radioctl_cfg_wlan_security s{};
                         s.pmf_mode = 1;
                         return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
                     },
                     0, -34, 21, 0,
                     "wlan_security:param_id=21;security:param_id=21,status=0xffffffde;0"});
    cases.push_back({"PMF mode 0",
                     [](Ctx *c) {
                         radioctl_cfg_wlan_security s{};
                         s.security_mode = RADIOCTL_SECURITY_NONE;
                         return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
                     },
                     0, -34, 93, 0,
                     "wlan_security:param_id=21;pmf_mode:param_id=93,status=0xffffffde;mode(0)"});
    // Radio 0 and opmode 3 bring in the product rules. Opmode 3 allows modes 2, 6, 10 and 11, so
    // mode 8 is refused with kNs.
    cases.push_back(
        {"a mode the product refuses for the role",
         [](Ctx *c) {
             radioctl_cfg_wlan_security s{};
             s.security_mode = RADIOCTL_SECURITY_WPAENT;
             s.pmf_mode = 1;
             return radioctl_param_validate_cfg_wlan_security(c, &s, 0, 3);
         },
         0, kNs, 21, 0,
         "wlan_security:param_id=21;security:param_id=21,status=0x80000002;8, opmode(3)"});
    run_table(cases);
}

TEST_F(Validate, RadiusServerListsHaveAtMost63ServersWithUniqueIndices) {
    // static so that the table's lambdas can name the lists without capturing them. servers(n)
    // gives indices 0 to n-1.
    static std::vector<radioctl_cfg_radius_server> s63 = servers(63), s64 = servers(64),
                                                   auth = servers(1);
    // top has indices 1 and 2 with a count of 2, past has 0 and 3, twice repeats 1, and the second
    // server of bad_port is on port 0.
    static std::vector<radioctl_cfg_radius_server> top = {server(1), server(2)},
                                                   past = {server(0), server(3)},
                                                   twice = {server(1), server(1)},
                                                   bad_port = {server(0), server(1, 0)};
    // Builds a WPA2 enterprise record over the two given lists, with the counts taken from their
    // sizes.
    auto enterprise = [](std::vector<radioctl_cfg_radius_server> *acct,
                         std::vector<radioctl_cfg_radius_server> *auth_list) {
        radioctl_cfg_wlan_security s{};
        s.security_mode = RADIOCTL_SECURITY_WPA2ENT;
        s.pmf_mode = 1;
        s.acct_servers = acct->data();
        s.acct_server_count = static_cast<uint32_t>(acct->size());
        s.auth_servers = auth_list->data();
        s.auth_server_count = static_cast<uint32_t>(auth_list->size());
        return s;
    };
    // List faults name the accounting list (82) and depend on the server id 114.
    const std::string list_fail =
        "wlan_security:param_id=21,param_fail=82,param_depend=114,status=";
    // 63 servers pass and 64 give kNa. An index may equal the count (2 in {1, 2}) but not exceed
    // it (3 in {0, 3}). A repeated index fails with -22 in either list, and so does a count with a
    // null list. A bad server fails under its own id 114. Lists are checked even when the mode
    // needs none.
    run_table({
        ok("63 servers",
           [=](Ctx *c) {
               radioctl_cfg_wlan_security s = enterprise(&s63, &auth);
               return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
           }),
        {"64 servers",
         [=](Ctx *c) {
             radioctl_cfg_wlan_security s = enterprise(&s64, &auth);
             return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
         },
         0, kNa, 82, 114, list_fail + "0x80000003;radius,security(9),max.acct.srv(64)"},
        ok("an index equal to the count",
           [=](Ctx *c) {
               radioctl_cfg_wlan_security s = enterprise(&top, &auth);
               return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
           }),
        {"an index above the count",
         [=](Ctx *c) {
             radioctl_cfg_wlan_security s = enterprise(&past, &auth);
             return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
         },
         0, -34, 82, 114, list_fail + "0xffffffde;radius,acct,index(3) exceeded max."},
        {"a repeated index",
         [=](Ctx *c) {
             radioctl_cfg_wlan_security s = enterprise(&twice, &auth);
             return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
         },
         0, -22, 82, 114, list_fail + "0xffffffea;radius,acct,not unique index(1)"},
        {"a repeated authentication index",
         [=](Ctx *c) {
             radioctl_cfg_wlan_security s = enterprise(&auth, &twice);
             return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
         },
         0, -22, 81, 114,
         "wlan_security:param_id=21,param_fail=81,param_depend=114,status=0xffffffea;radius,auth,"
         "not unique index(1)"},
        {"a count without a list",
         [=](Ctx *c) {
             radioctl_cfg_wlan_security s = enterprise(&top, &auth);
             s.acct_servers = nullptr;
             return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
         },
         0, -22, 82, 114, list_fail + "0xffffffea;security(9),acct.srv(NULL)"},
        {"a server on port 0",
         [=](Ctx *c) {
             radioctl_cfg_wlan_security s = enterprise(&bad_port, &auth);
             return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
         },
         0, -34, 114, 0,
         "wlan_security:param_id=21;radius_server:param_id=114,status=0xffffffde;port(0)"},
        {"servers of a mode that needs none are checked too",
         [=](Ctx *c) {
             radioctl_cfg_wlan_security s = enterprise(&twice, &auth);
             s.security_mode = RADIOCTL_SECURITY_NONE;
             return radioctl_param_validate_cfg_wlan_security(c, &s, -1, 0);
         },
         0, -22, 82, 114, list_fail + "0xffffffea;radius,acct,not unique index(1)"},
    });
}

// ---- Static records --------------------------------------------------------------------------------

TEST_F(Validate, StaticRadioKeepsItsReadOnlyFieldsAndUsesAUsableFrequency) {
    // with() wraps a change to radio0 in a case runner; the change is copied into the returned
    // lambda.
    auto with = [](std::function<void(radioctl_cfg_radio &)> change) {
        return [change](Ctx *c) {
            radioctl_cfg_radio r = radio0();
            change(r);
            return radioctl_param_validate_radio_static(c, &r);
        };
    };
    // ro adds the dependency part of read-only failures: each changed field fails with kNa,
    // param_fail 112, and the field's own id as param_depend.
    const std::string head = "radio_static:param_id=112;id(0)";
    const std::string ro = head + ",param_depend=";
    // An unknown id gives kNa depending on 110. Each read-only field depends on its own id:
    // interface 128, hardware 96, MAC index 127, band 41, sub-band 95. A fixed frequency must be
    // on the usable list, so 2417000 and 0 fail, while radio 1's automatic channel accepts 0. With
    // kPrimary, 2417000 passes and 2413000 fails without the radio suffix. kSkip accepts an
    // unknown id, a renamed interface and an unusable frequency, but with kPrimary as well,
    // 2413000 still fails.
    run_table({
        ok("as configured", with([](radioctl_cfg_radio &) {})),
        ok("automatic channel without frequency",
           [](Ctx *c) {
               radioctl_cfg_radio r = radio1();
               return radioctl_param_validate_radio_static(c, &r);
           }),
        {"no record", [](Ctx *c) { return radioctl_param_validate_radio_static(c, nullptr); }, 0,
         -34, 112, 0, "radio_static:param_id=112,status=0xffffffde;NULL"},
        {"unknown radio", with([](radioctl_cfg_radio &r) { r.id = 5; }), 0, kNa, 112, 110,
         "radio_static:param_id=112;id(5),param_depend=110,status=0x80000003;invalid id"},
        {"interface renamed", with([](radioctl_cfg_radio &r) { std::strcpy(r.ifname, "wifi9"); }),
         0, kNa, 112, 128, ro + "128,status=0x80000003;read-only(if_name)"},
        {"hardware id changed", with([](radioctl_cfg_radio &r) { r.hw_id = 9; }), 0, kNa, 112, 96,
         ro + "96,status=0x80000003;read-only(hw_id)"},
        {"MAC address index changed", with([](radioctl_cfg_radio &r) { r.mac_addr_index = 9; }), 0,
         kNa, 112, 127, ro + "127,status=0x80000003;read-only(mac_address_index)"},
        {"band changed", with([](radioctl_cfg_radio &r) { r.band = 2; }), 0, kNa, 112, 41,
         ro + "41,status=0x80000003;read-only(radio_band)"},
        {"sub-band changed", with([](radioctl_cfg_radio &r) { r.sub_band = 2; }), 0, kNa, 112, 95,
         ro + "95,status=0x80000003;read-only(radio_sub_band)"},
        {"frequency the radio cannot use",
         with([](radioctl_cfg_radio &r) { r.frequency = 2417000; }), 0, -34, 43, 0,
         head + ";frequency:param_id=43,status=0xffffffde;frequency(2417000),radio(0)"},
        {"no frequency without automatic channel",
         with([](radioctl_cfg_radio &r) { r.frequency = 0; }), 0, -34, 43, 0,
         head + ";frequency:param_id=43,status=0xffffffde;frequency(0),radio(0)"},
        ok("primary test: a primary frequency the radio cannot use",
           with([](radioctl_cfg_radio &r) { r.frequency = 2417000; }), kPrimary),
        {"primary test: no primary frequency",
         with([](radioctl_cfg_radio &r) { r.frequency = 2413000; }), 0, -34, 43, 0,
         head + ";frequency:param_id=43,status=0xffffffde;frequency(2413000)", kPrimary},
        ok("device not asked: unknown radio, renamed, unusable frequency",
           with([](radioctl_cfg_radio &r) {
               r.id = 5;
               std::strcpy(r.ifname, "wifi9");
               r.frequency = 2417000;
           }),
           kSkip),
        {"device not asked, primary test: no primary frequency", with([](radioctl_cfg_radio &r) {
             r.id = 5;
             r.frequency = 2413000;
         }),
         0, -34, 43, 0,
         "radio_static:param_id=112;id(5);frequency:param_id=43,status=0xffffffde;frequency("
         "2413000)",
         kSkip | kPrimary},
    });
    // The radio id is left in the context; with bit 0 the daemon is never asked.
    Ctx ctx{};
    radioctl_cfg_radio r = radio1();
    ASSERT_EQ(radioctl_param_validate_radio_static(&ctx, &r), 1);
    EXPECT_EQ(ctx.radio_id, 1);
    // The count is taken after the first call, so only the skipped call is measured.
    int calls = daemon_.calls();
    ctx.flags = kSkip;
    r.id = 9;
    ASSERT_EQ(radioctl_param_validate_radio_static(&ctx, &r), 1);
    // Even when the daemon is skipped, the id is still stored.
    EXPECT_EQ(ctx.radio_id, 9);
    EXPECT_EQ(daemon_.calls(), calls);
}

TEST_F(Validate, StaticRoleKeepsItsReadOnlyFieldsAndChecksItsParts) {
    // static so that the capture-less inner lambda can point each role at it for the whole test.
    static radioctl_cfg_role_config_ap config = ap_config();
    auto with = [](std::function<void(radioctl_cfg_role &)> change) {
        return [change](Ctx *c) {
            radioctl_cfg_role r = ap_role(&config);
            change(r);
            return radioctl_param_validate_role_static(c, &r);
        };
    };
    // head is the begin text for role 10 on radio 0, and nested failures follow it after ';'.
    const std::string head = "role_static:param_id=111;id(10),radio_id(0)";
    // Read-only fields (MAC index, interface, opmode) fail with -22 and their own id as
    // param_fail, with no detail after the status. An unknown role, or a role whose radio is gone,
    // gives kNa. Mode, width, power, security and the configuration chosen by the opmode go
    // through their own validators. kSkip accepts the unknown role, missing radio, renamed
    // interface and refused mode, but the power level is still checked, and kPrimary has no effect
    // on a role.
    run_table({
        ok("as configured", with([](radioctl_cfg_role &) {})),
        ok("as configured, primary test has no say", with([](radioctl_cfg_role &) {}), kPrimary),
        {"no record", [](Ctx *c) { return radioctl_param_validate_role_static(c, nullptr); }, 0,
         -34, 111, 0, "role_static:param_id=111,status=0xffffffde;NULL"},
        {"unknown role", with([](radioctl_cfg_role &r) { r.role_id = 99; }), 0, kNa, 111, 0,
         "role_static:param_id=111;id(99),radio_id(0),status=0x80000003;invalid role"},
        {"MAC address index changed", with([](radioctl_cfg_role &r) { r.mac_addr_index = 7; }), 0,
         -22, 127, 0, head + ",param_fail=127,status=0xffffffea"},
        {"interface renamed", with([](radioctl_cfg_role &r) { std::strcpy(r.ifname, "wlan7"); }), 0,
         -22, 128, 0, head + ",param_fail=128,status=0xffffffea"},
        {"opmode changed", with([](radioctl_cfg_role &r) { r.opmode = 2; }), 0, -22, 15, 0,
         head + ",param_fail=15,status=0xffffffea"},
        {"radio gone", with([](radioctl_cfg_role &r) {
             r.role_id = 30;
             r.radio_id = 7;
         }),
         0, kNa, 111, 0,
         "role_static:param_id=111;id(30),radio_id(7),status=0x80000003;invalid radio(7)"},
        {"mode the radio lacks", with([](radioctl_cfg_role &r) { r.wlan_mode = 1; }), 0, kNs, 8, 0,
         head + ";wlan_mode:param_id=8,status=0x80000002;mode(1),radio_id(0)"},
        {"width the radio lacks", with([](radioctl_cfg_role &r) { r.channel_width = 4; }), 0, kNs,
         9, 0, head + ";channel_width:param_id=9,status=0x80000002;width(4),radio_id(0)"},
        {"power level 101", with([](radioctl_cfg_role &r) { r.power_level = 101; }), 0, -34, 16, 0,
         head + ";power_level:param_id=16,status=0xffffffde;level(101)"},
        {"security without its key",
         with([](radioctl_cfg_role &r) { r.security.key = key_of(""); }), 0, -34, 17, 0,
         head + ";wlan_security:param_id=21;key_value:param_id=17,status=0xffffffde;key_value: "
                "invalid len(0)"},
        {"no configuration", with([](radioctl_cfg_role &r) { r.config = nullptr; }), 0, -34, 111, 0,
         head + ";role_config_ap:param_id=111,status=0xffffffde;config_ap(NULL)"},
        ok("device not asked: unknown role on a missing radio, renamed, unknown mode",
           with([](radioctl_cfg_role &r) {
               r.role_id = 99;
               r.radio_id = 7;
               std::strcpy(r.ifname, "wlan7");
               r.wlan_mode = 1;
           }),
           kSkip),
        {"device not asked: power level still checked",
         with([](radioctl_cfg_role &r) { r.power_level = 200; }), 0, -34, 16, 0,
         head + ";power_level:param_id=16,status=0xffffffde;level(200)", kSkip},
        ok("multi-link AP without a radio",
           [](Ctx *c) {
               static radioctl_cfg_role_config_mld_ap mld{};
               radioctl_cfg_role r{};
               r.role_id = 20;
               r.radio_id = -1;
               std::strcpy(r.ifname, "wlan-mld");
               r.opmode = RADIOCTL_ROLE_OPMODE_AP_HOME_MLD;
               // A multi-link AP with radio -1 passes with OWE, PMF 3 and an empty multi-link
               // configuration.
               r.security.security_mode = RADIOCTL_SECURITY_OWE;
               r.security.pmf_mode = 3;
               r.config = &mld;
               return radioctl_param_validate_role_static(c, &r);
           }),
        {"an opmode without a configuration kind",
         [](Ctx *c) {
             radioctl_cfg_role r{};
             r.role_id = 99;
             r.radio_id = -1;
             // This opmode has no configuration kind, so the check fails on the opmode id 15;
             // kSkip keeps the unknown role 99 from failing first.
             r.opmode = RADIOCTL_ROLE_OPMODE_AP_HOTSPOT_MLD;
             r.security.security_mode = RADIOCTL_SECURITY_NONE;
             r.security.pmf_mode = 1;
             return radioctl_param_validate_role_static(c, &r);
         },
         0, -34, 15, 0,
         "role_static:param_id=111;id(99),radio_id(-1),param_fail=15,status=0xffffffde", kSkip},
    });
    // A passing check leaves the role and radio ids in the context.
    Ctx ctx{};
    radioctl_cfg_role r = ap_role(&config);
    ASSERT_EQ(radioctl_param_validate_role_static(&ctx, &r), 1);
    EXPECT_EQ(ctx.role_id, 10);
    EXPECT_EQ(ctx.radio_id, 0);
}

// ---- The trace protocol ------------------------------------------------------------------------------

TEST_F(Validate, SuccessRestoresTheMessage) {
    Ctx ctx{};
    // The context starts with an earlier message and stale values in every result field.
    std::strcpy(ctx.message, "earlier");
    ctx.status = 5;
    ctx.param_fail = 7;
    ctx.param_depend = 8;
    radioctl_ssid s = ssid_of("home");
    // On success, the message is cut back to what it was, status and param_fail are zeroed, and
    // param_depend (8) is left as it was.
    EXPECT_EQ(radioctl_param_validate_ssid(&ctx, &s), 1);
    EXPECT_STREQ(ctx.message, "earlier");
    EXPECT_EQ(ctx.status, 0);
    EXPECT_EQ(ctx.param_fail, 0u);
    EXPECT_EQ(ctx.param_depend, 8u); // success leaves the dependency as it was
    // A failure after a failure appends to it.
    radioctl_param_validate_power_level(&ctx, 101);
    radioctl_param_validate_pmf_mode(&ctx, 9);
    EXPECT_STREQ(ctx.message, "earlier;power_level:param_id=16,status=0xffffffde;level(101)"
                              ";pmf_mode:param_id=93,status=0xffffffde;mode(9)");
    EXPECT_EQ(ctx.param_fail, 16u); // the first failure's id stays
}

TEST_F(Validate, FrozenMessageTakesOnlyBeginTexts) {
    Ctx ctx{};
    // While frozen, the failure sets status -34 but not param_fail, and only
    // "power_level:param_id=16" reaches the message. The success that follows leaves status at -34
    // and its own begin text in place, so a success does not cut back while frozen.
    ctx.flags = kFrozen;
    EXPECT_EQ(radioctl_param_validate_power_level(&ctx, 101), 0);
    EXPECT_EQ(ctx.status, -34);
    EXPECT_EQ(ctx.param_fail, 0u);
    EXPECT_STREQ(ctx.message, "power_level:param_id=16");
    EXPECT_EQ(radioctl_param_validate_power_level(&ctx, 5), 1);
    EXPECT_EQ(ctx.status, -34);
    radioctl_cfg_role_config_ap a = ap_config();
    a.ssid = ssid_of("");
    // The nested failure appends only begin texts and sets neither param_fail nor param_depend.
    EXPECT_EQ(radioctl_param_validate_role_config_ap(&ctx, &a), 0);
    EXPECT_EQ(ctx.param_fail, 0u);
    EXPECT_EQ(ctx.param_depend, 0u);
    EXPECT_STREQ(ctx.message, "power_level:param_id=16;power_level:param_id=16;role_config_ap:"
                              "param_id=111;ssid:param_id=19");
    // Reset clears the frozen bit and keeps the others.
    ctx.flags = kFrozen | kSkip | kPrimary;
    // flags keeps kSkip and kPrimary, the message and status are cleared, and a null context gives
    // null.
    radioctl_param_validate_context_reset(&ctx);
    EXPECT_EQ(ctx.flags, kSkip | kPrimary);
    EXPECT_STREQ(ctx.message, "");
    EXPECT_EQ(ctx.status, 0);
    EXPECT_EQ(radioctl_param_validate_context_reset(nullptr), nullptr);
}

TEST_F(Validate, MessageIsCutAt255Characters) {
    Ctx ctx{};
    // The 240 filler characters plus the 53-character trace make 293, so the cut at 255 keeps only
    // 15 of the appended characters.
    std::string filler(240, 'f');
    std::strcpy(ctx.message, filler.c_str());
    EXPECT_EQ(radioctl_param_validate_power_level(&ctx, 101), 0);
    EXPECT_EQ(std::strlen(ctx.message), 255u);
    EXPECT_EQ(std::string(ctx.message),
              (filler + ";power_level:param_id=16,status=0xffffffde;level(101)").substr(0, 255));
    // Further failures neither grow it nor write past it.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(radioctl_param_validate_pmf_mode(&ctx, 9), 0);
    // Five more failures leave the length at 255.
    EXPECT_EQ(std::strlen(ctx.message), 255u);
    // A success cuts back to where it began, even inside a full message.
    EXPECT_EQ(radioctl_param_validate_pmf_mode(&ctx, 1), 1);
    // The success began at 255 characters, so cutting back to its start leaves 255.
    EXPECT_EQ(std::strlen(ctx.message), 255u);
    // A message the caller left without its end is ended, not overrun.
    std::memset(ctx.message, 'x', sizeof ctx.message);
    // 'x' fills the whole array with no terminating zero, and the next failure ends the message at
    // 255 characters.
    EXPECT_EQ(radioctl_param_validate_pmf_mode(&ctx, 9), 0);
    EXPECT_EQ(std::strlen(ctx.message), 255u);
}

TEST_F(Validate, ValidatorsWithoutAContextUseTheScratchContext) {
    radioctl_ssid s = ssid_of("home");
    // A null context routes to a shared scratch context. Alternating a success with a failure 50
    // times shows that a failure left there does not turn the next success into 0.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(radioctl_param_validate_ssid(nullptr, &s), 1);
        EXPECT_EQ(radioctl_param_validate_power_level(nullptr, 101), 0);
    }
    radioctl_cfg_role_config_ap config = ap_config();
    radioctl_cfg_role r = ap_role(&config);
    // The full role check also runs on the scratch context.
    EXPECT_EQ(radioctl_param_validate_role_static(nullptr, &r), 1);
}

// The radio slot for a partial table: gives radio 0 for id 0 and null otherwise, and ignores its
// second argument. The record is static so the returned pointer outlives the call.
const radioctl_cfg_radio *only_radio0(int32_t id, void *) {
    static const radioctl_cfg_radio r = radio0();
    return id == 0 ? &r : nullptr;
}

TEST_F(Validate, OneTableAtATimeAndMissingSlotsFallBackToTheDefaults) {
    // second tries to install over the fixture's table and gets -16, so the first table stays in
    // force and mode 12 on radio 0 still passes.
    priv_test::FakeDaemon second;
    EXPECT_EQ(second.install(), -16); // the first table stays
    Ctx ctx{};
    EXPECT_EQ(radioctl_param_validate_wlan_mode(&ctx, 12, 0), 1);
    radioctl_param_validate_deinit();
    // A second deinit with nothing installed is accepted.
    radioctl_param_validate_deinit(); // harmless when nothing is installed
    // A null table still counts as installed: the first init returns 0 and the second -16.
    EXPECT_EQ(radioctl_param_validate_init(nullptr, nullptr), 0);
    EXPECT_EQ(radioctl_param_validate_init(nullptr, nullptr), -16);
    radioctl_param_validate_deinit();

    // Only the radio slot filled: the others answer as the defaults do.
    const radioctl_param_ops partial = {nullptr, only_radio0, nullptr, nullptr};
    ASSERT_EQ(radioctl_param_validate_init(&partial, nullptr), 0);
    SinkRecord::reset();
    // The mode lookup falls back to the default: 0 and "Module not init", although the daemon's
    // table allowed mode 12 earlier.
    EXPECT_EQ(radioctl_param_validate_wlan_mode(&ctx, 12, 0), 0);
    EXPECT_TRUE(logged("Module not init"));
    radioctl_cfg_radio radio = radio0();
    radioctl_param_validate_context_reset(&ctx);
    SinkRecord::reset();
    // radio0 is found, so its read-only fields pass. The channel information slot is empty,
    // though, so the frequency check fails on 2412000 and the default logs its lines.
    EXPECT_EQ(radioctl_param_validate_radio_static(&ctx, &radio), 0);
    EXPECT_STREQ(ctx.message, "radio_static:param_id=112;id(0);frequency:param_id=43,"
                              "status=0xffffffde;frequency(2412000),radio(0)");
    EXPECT_TRUE(logged("default_get_channel_info:"));
    EXPECT_TRUE(logged("Module not implemented"));
    radioctl_cfg_role_config_ap config = ap_config();
    radioctl_cfg_role r = ap_role(&config);
    radioctl_param_validate_context_reset(&ctx);
    // The role slot is empty, so role 10 is unknown and fails with kNa.
    EXPECT_EQ(radioctl_param_validate_role_static(&ctx, &r), 0);
    EXPECT_STREQ(ctx.message,
                 "role_static:param_id=111;id(10),radio_id(0),status=0x80000003;invalid role");
}

} // namespace
