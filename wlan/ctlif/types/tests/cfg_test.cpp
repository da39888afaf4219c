// Configuration records: the selections by type and mode, names, server arrays,
// and the messages of their failures.
#include <radioctl/radioctl_cfg.h>
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include "slab_checked.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

class Cfg : public SlabChecked<> {
protected:
    // Searches the whole captured test log for text as a substring. Tests clear the log first with
    // clogmod_test_log_clear wherever an earlier message could satisfy or spoil the check.
    static bool logged(const std::string &text) {
        return clogmod_test_log_contains(text.c_str()) != 0;
    }
    // Scans n bytes one by one, so padding counts as well as fields. This is how the tests check
    // that a failed copy or a clear leaves the entire record at zero; with n of 0 it returns true.
    static bool zeroed(const void *p, size_t n) {
        auto *b = static_cast<const unsigned char *>(p);
        for (size_t i = 0; i < n; ++i)
            if (b[i])
                return false;
        return true;
    }
};

// The memset runs first so that padding and the secret are all zero, and two servers filled this
// way differ only in index. Tests rely on that when they compare whole records byte for byte.
void fill_server(radioctl_cfg_radius_server &s, uint32_t index) {
    std::memset(&s, 0, sizeof s);
    s.index = index;
    s.ip.version = 4;
    s.ip.addr[0] = 10;
    s.port = 1812;
}

// Servers with indexes 1 and 9 must compare 0, so the index takes no part in the comparison. Once
// the port changes, the result becomes -1. Both records point at stack arrays owned by the test,
// so they are never copied or freed here.
TEST_F(Cfg, SecurityRecordsDifferingOnlyInAServerIndexCompareEqual) {
    radioctl_cfg_radius_server a[1], b[1];
    fill_server(a[0], 1);
    fill_server(b[0], 9);
    radioctl_cfg_wlan_security x{}, y{};
    x.auth_servers = a;
    x.auth_server_count = 1;
    y.auth_servers = b;
    y.auth_server_count = 1;
    EXPECT_EQ(radioctl_cfg_wlan_security_compare(&x, &y), 0);
    // y.auth_servers points straight at b, so this write is seen by the next compare without
    // rebuilding y.
    b[0].port = 1813;
    EXPECT_EQ(radioctl_cfg_wlan_security_compare(&x, &y), -1);
}

// Even when a real array is present, a count of 0 must give the destination a null array and a
// count of 0. The second half checks the opposite mismatch, a count of 3 with no array, which also
// succeeds as empty rather than failing.
TEST_F(Cfg, ServerArrayWithZeroCountIsNotCopied) {
    radioctl_cfg_radius_server a[1];
    fill_server(a[0], 1);
    radioctl_cfg_wlan_security src{}, dst{};
    src.auth_servers = a;
    src.auth_server_count = 0;
    ASSERT_EQ(radioctl_cfg_wlan_security_copy(&src, &dst), 0);
    EXPECT_EQ(dst.auth_servers, nullptr);
    EXPECT_EQ(dst.auth_server_count, 0u);
    // A count whose array is absent gives an empty array as well.
    src.auth_servers = nullptr;
    src.auth_server_count = 3;
    ASSERT_EQ(radioctl_cfg_wlan_security_copy(&src, &dst), 0);
    EXPECT_EQ(dst.auth_servers, nullptr);
    EXPECT_EQ(dst.auth_server_count, 0u);
}

// The clone must match the source in every byte, including index 77 and the three secret bytes.
// The memcmp over the whole struct holds only because fill_server zeroed the padding. The clone is
// handed back through the matching free function.
TEST_F(Cfg, RadiusServerCopyKeepsTheWholeRecord) {
    radioctl_cfg_radius_server s;
    fill_server(s, 77);
    s.secret.len = 3;
    std::memcpy(s.secret.str, "abc", 3);
    radioctl_cfg_radius_server *c = radioctl_cfg_radius_server_clone(&s);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::memcmp(c, &s, sizeof s), 0);
    radioctl_cfg_radius_server_free(c);
}

TEST_F(Cfg, RoleWithoutConfigurationKindCannotBeCopied) {
    // Each mode in this list is refused by the copy with -22. The message prints the mode as a
    // decimal number, and dst is left all zero. The log is cleared each pass, so one mode's
    // message cannot satisfy the next mode's check.
    for (uint8_t mode : {0, 4, 5, 13, 15, 200}) {
        clogmod_test_log_clear();
        radioctl_cfg_role src{}, dst{};
        src.opmode = mode;
        src.role_id = 3;
        EXPECT_EQ(radioctl_cfg_role_copy(&src, &dst), -22) << int(mode);
        // The mode is widened to int before streaming because a uint8_t would otherwise print as a
        // character.
        EXPECT_TRUE(logged("Invalid opmode: '" + std::to_string(mode) + "'")) << int(mode);
        EXPECT_TRUE(zeroed(&dst, sizeof dst));
    }
}

// A clear at mode 0 is silent, while mode 13 logs its value. The log is not cleared in between,
// but the silence check runs before any mode-13 message exists. The zero check applies to the
// record after the second clear.
TEST_F(Cfg, ClearingARoleOfModeZeroLogsNothingAndOtherModesLog) {
    radioctl_cfg_role r{};
    r.role_id = 4;
    radioctl_cfg_role_clear(&r);
    EXPECT_FALSE(logged("Invalid opmode"));
    r.opmode = 13;
    radioctl_cfg_role_clear(&r);
    EXPECT_TRUE(logged("Invalid opmode: '13'"));
    EXPECT_TRUE(zeroed(&r, sizeof r));
}

// The mode no longer names the configuration's kind, but its block is still
// released.
TEST_F(Cfg, ClearingARoleWhoseModeHasNoKindReleasesItsConfiguration) {
    radioctl_cfg_role r{};
    r.opmode = RADIOCTL_ROLE_OPMODE_AP_HOTSPOT_MLD;
    // The configuration blocks come from slab_dcalloc, so the clear has a real block to release.
    // After each clear the config pointer must be null, whatever the mode.
    r.config = slab_dcalloc(1, sizeof(radioctl_cfg_role_config_sta), "test", __LINE__);
    radioctl_cfg_role_clear(&r);
    EXPECT_EQ(r.config, nullptr);
    r.opmode = 0;
    r.config = slab_dcalloc(1, sizeof(radioctl_cfg_role_config_sta), "test", __LINE__);
    // Clearing the log here keeps a message from the hotspot-MLD clear from failing the silence
    // check for mode 0.
    clogmod_test_log_clear();
    radioctl_cfg_role_clear(&r);
    EXPECT_EQ(r.config, nullptr);
    EXPECT_FALSE(logged("Invalid opmode"));
}

// An AP_HOME role with a null config cannot be duplicated. The clone returns null and logs "Copy
// error!", while the copy returns -12 and leaves dst zeroed.
TEST_F(Cfg, CloningARoleWhoseConfigurationIsMissingFails) {
    radioctl_cfg_role r{};
    r.opmode = RADIOCTL_ROLE_OPMODE_AP_HOME;
    EXPECT_EQ(radioctl_cfg_role_clone(&r), nullptr);
    EXPECT_TRUE(logged("Copy error!"));
    radioctl_cfg_role dst{};
    EXPECT_EQ(radioctl_cfg_role_copy(&r, &dst), -12);
    EXPECT_TRUE(zeroed(&dst, sizeof dst));
}

// At mode 13 the configs are not compared, so a difference in value still gives 0, and nothing is
// logged. At ATACLIENT mode the configs are compared, and value 0 against 1 gives -1.
TEST_F(Cfg, RolesOfAModeWithoutKindCompareTheirConfigurationsEqual) {
    radioctl_cfg_role_config_sta c1{}, c2{};
    c2.value = 1;
    radioctl_cfg_role a{}, b{};
    a.opmode = b.opmode = 13;
    a.config = &c1;
    b.config = &c2;
    EXPECT_EQ(radioctl_cfg_role_compare(&a, &b), 0);
    EXPECT_FALSE(logged("Invalid opmode"));
    a.opmode = b.opmode = RADIOCTL_ROLE_OPMODE_ATACLIENT;
    EXPECT_EQ(radioctl_cfg_role_compare(&a, &b), -1);
}

TEST_F(Cfg, NamesOfSeventeenCharactersAreCopiedAsSixteen) {
    radioctl_cfg_radio src{}, dst{};
    // Filling all of ifname leaves no terminator. The copy keeps 16 characters and terminates
    // them, so the copy differs from its source and compare returns nonzero.
    std::memset(src.ifname, 'x', sizeof src.ifname); // no terminating zero
    ASSERT_EQ(radioctl_cfg_radio_copy(&src, &dst), 0);
    EXPECT_EQ(std::string(dst.ifname), std::string(16, 'x'));
    EXPECT_NE(radioctl_cfg_radio_compare(&src, &dst), 0);

    // Role names are cut to 16 characters the same way under REPEATER_MLD mode with an mld_sta
    // config. rd is cleared at the end, as every copied role is.
    radioctl_cfg_role_config_mld_sta c{};
    radioctl_cfg_role rs{}, rd{};
    rs.opmode = RADIOCTL_ROLE_OPMODE_REPEATER_MLD;
    rs.config = &c;
    std::memset(rs.ifname, 'y', sizeof rs.ifname);
    ASSERT_EQ(radioctl_cfg_role_copy(&rs, &rd), 0);
    EXPECT_EQ(std::string(rd.ifname), std::string(16, 'y'));
    radioctl_cfg_role_clear(&rd);
}

// Same type and opmode with a different value gives 0 as a map key but -1 in the full compare, so
// value is outside the key. A lower opmode in b, or b's type 0, gives 1. Equal unknown types give
// 0, a null first argument gives -1, and two nulls give 0.
TEST_F(Cfg, MapKeyCompareIgnoresTheFirstByte) {
    radioctl_cfg_auto_update_rule a{}, b{};
    a.type = b.type = RADIOCTL_AUTO_UPDATE_RULE_ROLE_OPMODE;
    a.rule.role_opmode.opmode = b.rule.role_opmode.opmode = 2;
    a.value = 1;
    b.value = 2;
    EXPECT_EQ(radioctl_cfg_auto_update_rule_map_key_compare(&a, &b), 0);
    EXPECT_EQ(radioctl_cfg_auto_update_rule_compare(&a, &b), -1);
    b.rule.role_opmode.opmode = 1;
    EXPECT_EQ(radioctl_cfg_auto_update_rule_map_key_compare(&a, &b), 1);
    b.type = 0;
    EXPECT_EQ(radioctl_cfg_auto_update_rule_map_key_compare(&a, &b), 1);
    a.type = 7;
    b.type = 7;
    EXPECT_EQ(radioctl_cfg_auto_update_rule_map_key_compare(&a, &b), 0);
    EXPECT_EQ(radioctl_cfg_auto_update_rule_map_key_compare(nullptr, &b), -1);
    EXPECT_EQ(radioctl_cfg_auto_update_rule_map_key_compare(nullptr, nullptr), 0);
}

TEST_F(Cfg, RuleOfUnknownTypeCannotBeCopiedAndIsStillCleared) {
    // Types 0, 3 and 0xffffffff are refused by the copy with -22 and leave dst zero. The clear of
    // the same record logs only for a nonzero type, but it always zeroes the record.
    for (uint32_t type : {0u, 3u, 0xffffffffu}) {
        clogmod_test_log_clear();
        radioctl_cfg_auto_update_rule src{}, dst{};
        src.type = type;
        src.value = 9;
        EXPECT_EQ(radioctl_cfg_auto_update_rule_copy(&src, &dst), -22);
        // The type is printed as a signed int, so 0xffffffff must appear as -1 in the message.
        EXPECT_TRUE(logged("Invalid update rule type '" + std::to_string(int(type)) + "'"));
        EXPECT_TRUE(zeroed(&dst, sizeof dst));
        clogmod_test_log_clear();
        radioctl_cfg_auto_update_rule_clear(&src);
        EXPECT_EQ(logged("Invalid update rule type"), type != 0) << type;
        EXPECT_TRUE(zeroed(&src, sizeof src));
    }
}

// When both string pointers are null and the other fields are equal, the records compare equal.
TEST_F(Cfg, DebugSettingsWithBothStringsAbsentCompareEqual) {
    radioctl_cfg_debug_settings a{}, b{};
    a.trace_state = b.trace_state = 2;
    EXPECT_EQ(radioctl_cfg_debug_settings_compare(&a, &b), 0);
}

TEST_F(Cfg, StringsCompareOnlyUpToTheirLimit) {
    // The two 300-character strings first differ at index 280, past the compared length. The
    // strings of s1 and s2 first differ at index 40.
    std::string long_a(300, 'a'), long_b(300, 'a');
    long_b[280] = 'b';
    radioctl_cfg_debug_settings a{}, b{};
    a.string = long_a.data();
    b.string = long_b.data();
    EXPECT_EQ(radioctl_cfg_debug_settings_compare(&a, &b), 0); // differ after 256
    char s1[] = "0123456789012345678901234567890123456789x";
    char s2[] = "0123456789012345678901234567890123456789y";
    char *la[1] = {s1}, *lb[1] = {s2};
    radioctl_cfg_access_control_settings x{}, y{};
    x.sources = la;
    y.sources = lb;
    x.source_count = y.source_count = 1;
    EXPECT_EQ(radioctl_cfg_access_control_settings_compare(&x, &y), 0); // differ after 32
}

// A feature record with a string count but no array copies as an empty list and returns success.
TEST_F(Cfg, StringListWithCountButNoArrayCopiesAsEmpty) {
    radioctl_cfg_feature src{}, dst{};
    src.string_count = 4;
    ASSERT_EQ(radioctl_cfg_feature_copy(&src, &dst), 0);
    EXPECT_EQ(dst.strings, nullptr);
    EXPECT_EQ(dst.string_count, 0u);
}

// An id table is stricter than a string list: a count of 2 with no array fails the copy with -22,
// logs "Copy error!" and leaves dst zero.
TEST_F(Cfg, IdTableWithCountButNoArrayFailsTheCopy) {
    radioctl_cfg_role_config_mld_sta src{}, dst{};
    src.roles.count = 2;
    EXPECT_EQ(radioctl_cfg_role_config_mld_sta_copy(&src, &dst), -22);
    EXPECT_TRUE(logged("Copy error!"));
    EXPECT_TRUE(zeroed(&dst, sizeof dst));
}

TEST_F(Cfg, CopyFailureOfTheOweRecordAddsNoMessageAndHotspotDataLogsNoMemory) {
    radioctl_cfg_owe_transition owe{};
    radioctl_cfg_role_dynamic d{}, dd{};
    d.owe_transition = &owe;
    // With slab_test_fail_nth(1) armed, the dynamic-role copy returns -12. The only message names
    // the inner owe_transition clone; the outer copy adds none.
    slab_test_fail_nth(1);
    EXPECT_EQ(radioctl_cfg_role_dynamic_copy(&d, &dd), -12);
    EXPECT_FALSE(logged("radioctl_cfg_role_dynamic_copy"));
    EXPECT_TRUE(logged("radioctl_cfg_owe_transition_clone"));

    clogmod_test_log_clear();
    radioctl_cfg_wlan_hs20_extended hs{};
    radioctl_cfg_role_config_hotspot h{}, hd{};
    h.hs20 = &hs;
    // The hotspot copy fails the same way, but here the outer function does log, with its name
    // followed by a colon and the no-memory text.
    slab_test_fail_nth(1);
    EXPECT_EQ(radioctl_cfg_role_config_hotspot_copy(&h, &hd), -12);
    EXPECT_TRUE(logged("radioctl_cfg_role_config_hotspot_copy:"));
    EXPECT_TRUE(logged("No memory available!"));
}

// A null dest gives -22. The message carries the module, the ERR level, the radioctl_types_cfg tag
// and the function name, in that order.
TEST_F(Cfg, MessagesNameTheModuleTagAndFunction) {
    radioctl_cfg_hw h{};
    EXPECT_EQ(radioctl_cfg_hw_copy(&h, nullptr), -22);
    EXPECT_TRUE(logged("radioctl: ERR radioctl_types_cfg:radioctl_cfg_hw_copy:"));
    EXPECT_TRUE(logged("Invalid pointer dest!"));
}

// The clone of each kind names its missing source.
TEST_F(Cfg, CloneWithoutSourceNamesTheKind) {
    // The lambda returns each clone's result as a void pointer, so clones of unrelated record
    // types fit one array. name is the spelling used in the log message.
    struct Case {
        std::function<void *()> clone;
        const char *name;
    };
// The macro pastes kind into radioctl_cfg_<kind>_clone. The logged name differs from kind for
// several entries, for example debug_settings is logged as dbg_settings.
#define CLONE_CASE(kind, name)                                                                     \
    Case {                                                                                         \
        [] { return static_cast<void *>(radioctl_cfg_##kind##_clone(nullptr)); }, name             \
    }
    const Case cases[] = {
        CLONE_CASE(feature, "feature"),
        CLONE_CASE(debug_settings, "dbg_settings"),
        CLONE_CASE(meshd_settings, "meshd_settings"),
        CLONE_CASE(time_control, "time_control"),
        CLONE_CASE(repeating, "repeating"),
        CLONE_CASE(access_control_settings, "acl_settings"),
        CLONE_CASE(global_settings, "global_settings"),
        CLONE_CASE(auto_update_role_opmode, "auto_update_role"),
        CLONE_CASE(auto_update_feature, "auto_update_feature"),
        CLONE_CASE(auto_update_rule, "update_rule"),
        CLONE_CASE(hw, "hw"),
        CLONE_CASE(radio, "radio"),
        CLONE_CASE(radio_dynamic, "radio_dynamic"),
        CLONE_CASE(wlan_wps, "wps"),
        CLONE_CASE(radius_server, "radius_server"),
        CLONE_CASE(wlan_security, "security"),
        CLONE_CASE(role_access_control, "role_access_control"),
        CLONE_CASE(role_ap_time_control, "ap_time_control"),
        CLONE_CASE(wlan_hs20_extended, "hs20_cfg"),
        CLONE_CASE(role_config_ap, "config_ap"),
        CLONE_CASE(role_config_guest, "config_guest"),
        CLONE_CASE(role_config_hotspot, "config_hotspot"),
        CLONE_CASE(role_config_sta_uplink, "config_sta_uplink"),
        CLONE_CASE(role_config_sta, "config_sta"),
        CLONE_CASE(role_config_mld_ap, "config_mld_ap"),
        CLONE_CASE(role_config_mld_sta, "config_mld_sta"),
        CLONE_CASE(role, "role"),
        CLONE_CASE(owe_transition, "owe_transition"),
        CLONE_CASE(role_dynamic, "role_dynamic"),
    };
#undef CLONE_CASE
    // Every clone given null must return null and log "Invalid pointer <name>!". The log is
    // cleared before each case so a match cannot come from an earlier clone.
    for (const Case &c : cases) {
        clogmod_test_log_clear();
        EXPECT_EQ(c.clone(), nullptr) << c.name;
        EXPECT_TRUE(logged(std::string("Invalid pointer ") + c.name + "!")) << c.name;
    }
}

} // namespace
