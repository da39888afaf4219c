// Validators of single values and of the small records.
#include <cstddef>
#include <cstdint>

#include "param_validate_internal.h"

using radioctl_priv::Check;
using radioctl_priv::check_string;

namespace {

// Validates control-interface parameter values one at a time. Each exported function builds a
// Check for its parameter id and name, tests the value by range, bit mask, text rule, non-zero
// address or product table, and returns through pass, expect, fail or sub_failed. Record
// validators call the single-value validators with c.ctx(), so nested results go through the same
// context, and turn a nested failure into sub_failed. Checks against the product's per-radio
// tables run only for a non-negative radio id and only when skip_device() is false. all_bytes
// returns true when each of the n bytes equals v, and also when n is 0.
bool all_bytes(const uint8_t *p, size_t n, uint8_t v) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v)
            return false;
    return true;
}

// Passes without looking at any value; the wrappers below use it for parameters that have no rule
// in this file.
int always_valid(radioctl_param_validate_context *ctx, uint32_t id, const char *name) {
    return Check(ctx, id, name).pass();
}

// A null record is passed to check_string as a null pointer with length 0, so the byte-length rule
// alone decides that case.
int byte_length_text(radioctl_param_validate_context *ctx, uint32_t id, const char *name,
                     const radioctl_string *s) {
    Check c(ctx, id, name);
    if (!check_string(c, id, s ? s->str : nullptr, s ? s->len : 0, radioctl_priv::kByteLengthText))
        return 0;
    return c.pass();
}

// The vendor a chip type belongs to; 0 for none.
uint32_t vendor_of_chip(uint32_t type) {
    // Types outside 1..34, and the block 26..31, have no vendor: for example 0, 28 and 40 all give
    // 0.
    if (type < 1 || type > 34 || (type >= 26 && type <= 31))
        return 0;
    // Six listed types map to vendor 2 and three to vendor 3; every other type from 1..25 and
    // 32..34 maps to vendor 1, so 13 gives 2, 20 gives 3 and 5 gives 1.
    switch (type) {
    case 13:
    case 14:
    case 17:
    case 18:
    case 24:
    case 25: return 2;
    case 20:
    case 21:
    case 22: return 3;
    default: return 1;
    }
}

// The WPS settings record as a whole has an id of its own outside the list.
constexpr uint32_t kWpsParamId = 130;

// Room of a key: 64 characters and a terminating zero.
constexpr uint32_t kKeyCapacity = RADIOCTL_KEY_MAX + 1;

} // namespace

extern "C" {

// ---- Values that are always valid -------------------------------------------------------

int radioctl_param_validate_access_network_type(radioctl_param_validate_context *c, uint8_t) {
    // The value parameter is unnamed and ignored; only a pass under this parameter id is recorded.
    return always_valid(c, RADIOCTL_PARAM_ID_ACCESS_NETWORK_TYPE, "access_network_type");
}
int radioctl_param_validate_country(radioctl_param_validate_context *c, const char *) {
    return always_valid(c, RADIOCTL_PARAM_ID_COUNTRY, "country");
}
int radioctl_param_validate_language(radioctl_param_validate_context *c, const char *) {
    return always_valid(c, RADIOCTL_PARAM_ID_LANGUAGE, "language");
}
int radioctl_param_validate_hessid(radioctl_param_validate_context *c, const uint8_t *) {
    return always_valid(c, RADIOCTL_PARAM_ID_HESSID, "hessid");
}
int radioctl_param_validate_ipaddr_type_availability(radioctl_param_validate_context *c, uint8_t) {
    return always_valid(c, RADIOCTL_PARAM_ID_IPADDR_TYPE_AVAILIBILITY, "ipaddr_type_availability");
}
int radioctl_param_validate_station_caps(radioctl_param_validate_context *c, uint32_t) {
    return always_valid(c, RADIOCTL_PARAM_ID_CAPABILITIES, "capabilities");
}
int radioctl_param_validate_venue_group(radioctl_param_validate_context *c, uint8_t) {
    return always_valid(c, RADIOCTL_PARAM_ID_VENUE_GROUP, "venue_group");
}
int radioctl_param_validate_venue_type(radioctl_param_validate_context *c, uint8_t) {
    return always_valid(c, RADIOCTL_PARAM_ID_VENUE_TYPE, "venue_type");
}

// ---- Ranges -----------------------------------------------------------------------------------

int radioctl_param_validate_acs_control(radioctl_param_validate_context *c, uint32_t v) {
    // Accepts 0..7; a rejected value is shown in hex in the report.
    return Check(c, RADIOCTL_PARAM_ID_ACS_CONTROL, "acs_control").expect(v < 8, "value(0x%08x)", v);
}
// Accepts 1..6; 0 is rejected like any value above 6.
int radioctl_param_validate_device_opmode(radioctl_param_validate_context *c, uint8_t opmode) {
    return Check(c, RADIOCTL_PARAM_ID_DEVICE_OPMODE, "device_opmode")
        .expect(opmode >= 1 && opmode <= 6, "opmode(%d)", opmode);
}
int radioctl_param_validate_event_log_control(radioctl_param_validate_context *c, uint32_t v) {
    // Accepts 0..7 and prints a rejected value as a signed int.
    return Check(c, RADIOCTL_PARAM_ID_LOG_CONTROL, "event_log_control")
        .expect(v < 8, "event_log_control(%d)", static_cast<int>(v));
}
int radioctl_param_validate_feature_flags(radioctl_param_validate_context *c, uint64_t features) {
    // Only the low 18 bits may be set: 0x3ffff passes and 0x40000 fails. The report shows only the
    // low 32 bits, so a value failing on a high bit can print as a value that looks allowed.
    return Check(c, RADIOCTL_PARAM_ID_FEATURES, "feature")
        .expect((features & ~static_cast<uint64_t>(0x3ffff)) == 0, "0x%08x",
                static_cast<uint32_t>(features));
}
int radioctl_param_validate_iso3166_country(radioctl_param_validate_context *c, int32_t num) {
    // The number must lie in 1..1000 inclusive; 0 and negatives fail.
    return Check(c, RADIOCTL_PARAM_ID_COUNTRY_CODE, "country")
        .expect(num >= 1 && num <= 1000, "%d", num);
}
int radioctl_param_validate_mlo_mode(radioctl_param_validate_context *c, uint32_t mode) {
    // Any value that fits in one byte passes; 256 fails.
    return Check(c, RADIOCTL_PARAM_ID_MLO_MODES_SUPPORTED, "mlo_mode")
        .expect(mode < 256, "%d", static_cast<int>(mode));
}
int radioctl_param_validate_pmf_mode(radioctl_param_validate_context *c, uint8_t mode) {
    // Accepts 1..3.
    return Check(c, RADIOCTL_PARAM_ID_PMF_MODE, "pmf_mode")
        .expect(mode >= 1 && mode <= 3, "mode(%d)", mode);
}
int radioctl_param_validate_power_level(radioctl_param_validate_context *c, uint8_t level) {
    // Accepts 0..100; the unsigned type leaves no lower bound to test.
    return Check(c, RADIOCTL_PARAM_ID_POWER_LEVEL, "power_level")
        .expect(level <= 100, "level(%d)", level);
}
// 3 (both lower bands) is accepted as a band.
int radioctl_param_validate_radio_band(radioctl_param_validate_context *c, uint8_t band) {
    // Accepts 1..4 inclusive.
    return Check(c, RADIOCTL_PARAM_ID_RADIOBAND, "radio_band")
        .expect(band >= 1 && band <= 4, "band(%d)", band);
}
int radioctl_param_validate_radio_sub_band(radioctl_param_validate_context *c, uint8_t sub_band) {
    // Accepts 1..3.
    return Check(c, RADIOCTL_PARAM_ID_RADIO_SUB_BAND, "radio_sub_band")
        .expect(sub_band >= 1 && sub_band <= 3, "sub_band(%d)", sub_band);
}
int radioctl_param_validate_station_opmode(radioctl_param_validate_context *c, uint8_t opmode) {
    // Accepts 1..14.
    return Check(c, RADIOCTL_PARAM_ID_ROLE_OPMODE, "station_opmode")
        .expect(opmode >= 1 && opmode <= 14, "%d", opmode);
}
int radioctl_param_validate_vendor(radioctl_param_validate_context *c, uint32_t vendor) {
    // Accepts 1..3, which are the non-zero vendors vendor_of_chip can return.
    return Check(c, RADIOCTL_PARAM_ID_VENDOR_ID, "vendor_id")
        .expect(vendor >= 1 && vendor <= 3, "%d", static_cast<int>(vendor));
}

int radioctl_param_validate_chip_type(radioctl_param_validate_context *ctx, uint32_t type,
                                      uint32_t vendor) {
    Check c(ctx, RADIOCTL_PARAM_ID_CHIP_TYPE, "chip_type");
    // The unsigned subtraction and byte mask map 1..34 onto 0..33 and send type 0 to 255, so 0 is
    // rejected by the same test as values above 34.
    if (((type - 1) & 0xffu) > 33)
        return c.expect(false, "%d", static_cast<int>(type));
    // The chip's vendor must equal the given one, for example type 20 passes only with vendor 3.
    // The failure names both the chip type and vendor ids and is reported as not applicable rather
    // than as a bad value.
    if (vendor_of_chip(type) != vendor)
        return c.fail(RADIOCTL_PARAM_ID_CHIP_TYPE, RADIOCTL_PARAM_ID_VENDOR_ID,
                      RADIOCTL_STATUS_FAIL_NOT_APPLICABLE, "type(%d): vendor(%d)",
                      static_cast<int>(type), static_cast<int>(vendor));
    return c.pass();
}

// ---- Values checked against the product ---------------------------------------------------

int radioctl_param_validate_channel_width(radioctl_param_validate_context *ctx, uint16_t width,
                                          uint32_t wlan_mode, int32_t radio_id) {
    Check c(ctx, RADIOCTL_PARAM_ID_CHANNEL_WIDTH, "channel_width");
    // Only the low six bits may be set, so 0x40 and above are rejected here.
    if (width & ~0x3fu)
        return c.expect(false, "width(%d)", width);
    // A non-zero result means more than one bit is set: 0x0c & 0x0b = 0x08 is rejected, while 0x10
    // & 0x0f = 0 passes. A width of 0 also passes this test.
    if (width & (width - 1))
        return c.expect(false, "width(0x%04x),mask error", width);
    // A wlan_mode of 0 skips the mode check entirely.
    if (wlan_mode) {
        radioctl_channel_width widest = radioctl_get_highest_channel_width_from_mode(wlan_mode);
        // A widest width of 0 means the mode allows no width, so every width fails. Otherwise the
        // given width must not exceed the widest one numerically.
        if (widest == 0 || widest < width)
            return c.fail(0, 0, RADIOCTL_STATUS_FAIL_NOT_APPLICABLE, "width(%d),wlan_mode(%d)",
                          width, static_cast<int>(wlan_mode));
    }
    // The width must appear in the product's channel-width table under the condition for this
    // radio id, and a width missing there is reported as not supported.
    if (radio_id >= 0 && !c.skip_device() &&
        !radioctl_cfg_value_def_contains_value_int32(
            radioctl_priv::value_def_get_by_param(RADIOCTL_PARAM_ID_CHANNEL_WIDTH),
            RADIOCTL_CFG_CONDITION_RADIO_ID, radio_id, width))
        return c.fail(0, 0, RADIOCTL_STATUS_FAIL_NOT_SUPPORTED, "width(%d),radio_id(%d)", width,
                      radio_id);
    return c.pass();
}

int radioctl_param_validate_wlan_mode(radioctl_param_validate_context *ctx, uint32_t mode,
                                      int32_t radio_id) {
    Check c(ctx, RADIOCTL_PARAM_ID_WLAN_MODE, "wlan_mode");
    // General validity of the mode is decided by radioctl_wlan_mode_is_valid before the per-radio
    // table is consulted.
    if (!radioctl_wlan_mode_is_valid(mode))
        return c.expect(false, "%d", static_cast<int>(mode));
    if (radio_id >= 0 && !c.skip_device() &&
        !radioctl_cfg_value_def_contains_value_int32(
            radioctl_priv::value_def_get_by_param(RADIOCTL_PARAM_ID_WLAN_MODE),
            RADIOCTL_CFG_CONDITION_RADIO_ID, radio_id, static_cast<int32_t>(mode)))
        return c.fail(0, 0, RADIOCTL_STATUS_FAIL_NOT_SUPPORTED, "mode(%d),radio_id(%d)",
                      static_cast<int>(mode), radio_id);
    return c.pass();
}

int radioctl_param_validate_security(radioctl_param_validate_context *ctx, uint8_t mode,
                                     int32_t radio_id, uint8_t role_opmode) {
    Check c(ctx, RADIOCTL_PARAM_ID_SECURITY, "security");
    // The mode must lie between the first and last security enum values inclusive.
    if (mode < RADIOCTL_SECURITY_UNDEF || mode > RADIOCTL_SECURITY_OWE_TRANS)
        return c.expect(false, "%d", mode);
    // The product check needs both a non-zero role opmode and a radio id, and is skipped when the
    // device check is turned off.
    if (role_opmode && radio_id >= 0 && !c.skip_device()) {
        // The dependency list pairs the role opmode and the radio id as conditions and ends with
        // an all-zero entry.
        const radioctl_cfg_param_dependency deps[] = {
            {RADIOCTL_CFG_CONDITION_ROLE_OPMODE,
             RADIOCTL_CFG_VALUE_TYPE_INT32,
             {.s32 = role_opmode}},
            {RADIOCTL_CFG_CONDITION_RADIO_ID, RADIOCTL_CFG_VALUE_TYPE_INT32, {.s32 = radio_id}},
            {0, 0, {.s32 = 0}},
        };
        // Carries the security mode as the int32 value to look up together with the dependency
        // list above.
        const radioctl_cfg_param_check_ctx check = {
            RADIOCTL_CFG_VALUE_TYPE_INT32, {.s32 = mode}, deps};
        if (!radioctl_cfg_value_def_check_value(
                radioctl_priv::value_def_get_by_param(RADIOCTL_PARAM_ID_SECURITY), &check))
            return c.fail(0, 0, RADIOCTL_STATUS_FAIL_NOT_SUPPORTED, "%d, opmode(%d)", mode,
                          role_opmode);
    }
    return c.pass();
}

// ---- Texts -----------------------------------------------------------------------------------------

int radioctl_param_validate_key_value(radioctl_param_validate_context *ctx,
                                      const radioctl_key *key) {
    Check c(ctx, RADIOCTL_PARAM_ID_KEY_VAL, "key_value");
    // A null key fails before its length is read.
    if (!key)
        return c.expect(false, "NULL");
    // The default rule applies to a passphrase; both rules share the same capacity of 64
    // characters plus the terminator.
    radioctl_priv::StringRule rule{kKeyCapacity, true, false, true};
    // A length of exactly RADIOCTL_KEY_MAX switches to the hex rule. Any other length must be
    // 8..63, so 7 is rejected, 63 uses the default rule and 64 uses the hex rule.
    if (key->len == RADIOCTL_KEY_MAX)
        rule = {kKeyCapacity, false, true, true}; // a raw key in hexadecimal
    else if (key->len < 8 || key->len > 63)
        return c.expect(false, "key_value: invalid len(%d)", key->len);
    // check_string receives c and the id itself, so on its failure this returns 0 directly without
    // another call on c.
    if (!check_string(c, RADIOCTL_PARAM_ID_KEY_VAL, key->key, key->len, rule))
        return 0;
    return c.pass();
}

int radioctl_param_validate_radius_secret(radioctl_param_validate_context *ctx, const char *secret,
                                          uint16_t len) {
    Check c(ctx, RADIOCTL_PARAM_ID_RADIUS_SECRET, "radius_secret");
    if (!secret)
        return c.expect(false, "NULL");
    // An empty secret is rejected before the text rule runs.
    if (len == 0)
        return c.expect(false, "len(0)");
    // The capacity is one more than the secret maximum to leave room for a terminator.
    if (!check_string(c, RADIOCTL_PARAM_ID_RADIUS_SECRET, secret, len,
                      {RADIOCTL_RADIUS_SECRET_MAX + 1, true, false, true}))
        return 0;
    return c.pass();
}

int radioctl_param_validate_ssid(radioctl_param_validate_context *ctx, const radioctl_ssid *ssid) {
    Check c(ctx, RADIOCTL_PARAM_ID_SSID, "ssid");
    if (!ssid)
        return c.expect(false, "NULL");
    // The length must be 1..RADIOCTL_SSID_MAX, so an empty SSID never reaches the text check.
    if (ssid->len < 1 || ssid->len > RADIOCTL_SSID_MAX)
        return c.expect(false, "len(%d)", ssid->len);
    if (!check_string(c, RADIOCTL_PARAM_ID_SSID, reinterpret_cast<const char *>(ssid->ssid),
                      ssid->len, {RADIOCTL_SSID_MAX + 1, true, false, true}))
        return 0;
    return c.pass();
}

// Each use defines an exported radioctl_param_validate_<name> that reports under the given id,
// with the stringized name as its label.
#define PV_BYTE_LENGTH_TEXT(name, id)                                                              \
    int radioctl_param_validate_##name(radioctl_param_validate_context *c,                         \
                                       const radioctl_string *s) {                                 \
        return byte_length_text(c, id, #name, s);                                                  \
    }
PV_BYTE_LENGTH_TEXT(cellular_network_list, RADIOCTL_PARAM_ID_CELLULAR_NETWORK_LIST)
PV_BYTE_LENGTH_TEXT(connection_capability, RADIOCTL_PARAM_ID_CONNECTION_CAPABILITY)
PV_BYTE_LENGTH_TEXT(domain_name_list, RADIOCTL_PARAM_ID_DOMAIN_NAME_LIST)
PV_BYTE_LENGTH_TEXT(home_realm, RADIOCTL_PARAM_ID_HOME_REALM)
PV_BYTE_LENGTH_TEXT(nai_realm_list, RADIOCTL_PARAM_ID_NAI_REALM_LIST)
PV_BYTE_LENGTH_TEXT(network_authentication_type, RADIOCTL_PARAM_ID_NETWORK_AUTHENTICATION_TYPE)
PV_BYTE_LENGTH_TEXT(operator_friendly_name, RADIOCTL_PARAM_ID_OPERATOR_FRIENDLY_NAME)
PV_BYTE_LENGTH_TEXT(roaming_consortium, RADIOCTL_PARAM_ID_ROAMING_CONSORTIUM)
PV_BYTE_LENGTH_TEXT(roaming_consortium_list, RADIOCTL_PARAM_ID_ROAMING_CONSORTIUM_LIST)
PV_BYTE_LENGTH_TEXT(string, RADIOCTL_PARAM_ID_STRING)
PV_BYTE_LENGTH_TEXT(venue_name, RADIOCTL_PARAM_ID_VENUE_NAME)
PV_BYTE_LENGTH_TEXT(wan_metrics, RADIOCTL_PARAM_ID_WAN_METRICS)
#undef PV_BYTE_LENGTH_TEXT

// ---- Addresses -----------------------------------------------------------------------------------

int radioctl_param_validate_mac_address(radioctl_param_validate_context *ctx, const uint8_t *mac) {
    Check c(ctx, RADIOCTL_PARAM_ID_MAC, "mac");
    if (!mac)
        return c.expect(false, "NULL");
    // Both the all-zero and the all-0xff address are rejected; the report shows the address in
    // printed form.
    return c.expect(!all_bytes(mac, RADIOCTL_MAC_ADDR_LEN, 0) &&
                        !all_bytes(mac, RADIOCTL_MAC_ADDR_LEN, 0xff),
                    "%s", radioctl_str_mac(mac));
}

int radioctl_param_validate_mac_list(radioctl_param_validate_context *ctx,
                                     const uint8_t (*macs)[RADIOCTL_MAC_ADDR_LEN], uint32_t count) {
    Check c(ctx, RADIOCTL_PARAM_ID_MAC_LIST, "mac_list");
    if (!macs)
        return c.expect(false, "NULL");
    // An empty list is reported as not applicable here, while validate_kcl lets an empty table
    // pass without calling this.
    if (count == 0)
        return c.fail(0, 0, RADIOCTL_STATUS_FAIL_NOT_APPLICABLE, "mac_num(0)");
    // Stops at the first bad entry and reports its index, so later entries are not checked.
    for (uint32_t i = 0; i < count; ++i)
        if (!radioctl_param_validate_mac_address(c.ctx(), macs[i]))
            return c.sub_failed("ix(%d)", static_cast<int>(i));
    return c.pass();
}

int radioctl_param_validate_kcl(radioctl_param_validate_context *ctx,
                                const radioctl_mac_table *kcl) {
    Check c(ctx, RADIOCTL_PARAM_ID_KCL, "kcl");
    if (!kcl)
        return c.expect(false, "NULL");
    // A count of 0 passes without looking at entries; otherwise the whole list is checked as a MAC
    // list.
    if (kcl->count != 0 && !radioctl_param_validate_mac_list(c.ctx(), kcl->entries, kcl->count))
        return c.sub_failed();
    return c.pass();
}

int radioctl_param_validate_ip_addr(radioctl_param_validate_context *ctx, const uint8_t *ip) {
    Check c(ctx, RADIOCTL_PARAM_ID_IP_ADDR, "ip_addr");
    if (!ip)
        return c.expect(false, "NULL");
    // The first byte gives the version and decides how many address bytes follow: 4 gives 4 bytes,
    // 6 gives 16, and anything else gives 0 and fails.
    size_t n = ip[0] == 4 ? 4 : (ip[0] == 6 ? 16 : 0);
    if (n == 0)
        return c.expect(false, "invalid version(%d)", ip[0]);
    // Rejects the all-zero and the all-0xff address for either version.
    return c.expect(!all_bytes(ip + 1, n, 0) && !all_bytes(ip + 1, n, 0xff), "net/brdcst.addr.");
}

int radioctl_param_validate_radius_server(radioctl_param_validate_context *ctx,
                                          const radioctl_cfg_radius_server *s) {
    Check c(ctx, RADIOCTL_PARAM_ID_RADIUS_SERVER, "radius_server");
    if (!s)
        return c.expect(false, "NULL");
    // Port 0 is rejected before the address and the secret are checked.
    if (s->port == 0)
        return c.expect(false, "port(0)");
    // The address check reads the version byte and the address bytes that follow it, so it is
    // given the address of the version field. The secret is then checked with its own length.
    if (!radioctl_param_validate_ip_addr(c.ctx(), &s->ip.version) ||
        !radioctl_param_validate_radius_secret(c.ctx(), s->secret.str, s->secret.len))
        return c.sub_failed();
    return c.pass();
}

// ---- Small records ---------------------------------------------------------------------------

int radioctl_param_validate_access_control(radioctl_param_validate_context *ctx,
                                           const radioctl_cfg_access_control_settings *s) {
    Check c(ctx, RADIOCTL_PARAM_ID_ACCESS_CONTROL, "access_control");
    if (!s)
        return c.expect(false, "NULL");
    // A list pointer must be null exactly when its count is 0; a pointer with count 0, or a count
    // with a null pointer, fails with status -22.
    if ((s->sources == nullptr) != (s->source_count == 0))
        return c.fail(0, 0, -22, "source(%p/%d)", static_cast<void *>(s->sources),
                      static_cast<int>(s->source_count));
    if ((s->targets == nullptr) != (s->target_count == 0))
        return c.fail(0, 0, -22, "target(%p/%d)", static_cast<void *>(s->targets),
                      static_cast<int>(s->target_count));
    // Enabled access control needs at least one source and one target.
    if (s->enabled && (s->source_count == 0 || s->target_count == 0))
        return c.fail(0, 0, -22, "source/target required");
    return c.pass();
}

int radioctl_param_validate_debug_settings(radioctl_param_validate_context *ctx,
                                           const radioctl_cfg_debug_settings *s) {
    Check c(ctx, RADIOCTL_PARAM_ID_DBG_SETTINGS, "debug_settings");
    if (!s)
        return c.expect(false, "NULL");
    // trace_state must be 0..3.
    return c.expect(s->trace_state < 4, "trace_state(%d)", static_cast<int>(s->trace_state));
}

int radioctl_param_validate_auto_update_features(radioctl_param_validate_context *ctx,
                                                 const radioctl_cfg_auto_update_feature *f) {
    Check c(ctx, RADIOCTL_PARAM_ID_AUTO_UPDATE, "auto_update_features");
    if (!f)
        return c.expect(false, "NULL");
    // The feature bits go through the feature-flag rule, so only the low 18 bits may be set.
    return radioctl_param_validate_feature_flags(c.ctx(), f->features) ? c.pass() : c.sub_failed();
}

int radioctl_param_validate_auto_update_role_opmode(radioctl_param_validate_context *ctx,
                                                    const radioctl_cfg_auto_update_role_opmode *o) {
    Check c(ctx, RADIOCTL_PARAM_ID_AUTO_UPDATE, "auto_update_role_opmode");
    if (!o)
        return c.expect(false, "NULL");
    // The opmode must pass the station-opmode range 1..14.
    return radioctl_param_validate_station_opmode(c.ctx(), o->opmode) ? c.pass() : c.sub_failed();
}

int radioctl_param_validate_auto_update_rule(radioctl_param_validate_context *ctx,
                                             const radioctl_cfg_auto_update_rule *r) {
    Check c(ctx, RADIOCTL_PARAM_ID_AUTO_UPDATE, "auto_update_rule");
    if (!r)
        return c.expect(false, "NULL");
    int ok;
    // The rule type selects which member of the rule union is checked; an unknown type is rejected
    // as a bad value.
    if (r->type == RADIOCTL_AUTO_UPDATE_RULE_ROLE_OPMODE)
        ok = radioctl_param_validate_auto_update_role_opmode(c.ctx(), &r->rule.role_opmode);
    else if (r->type == RADIOCTL_AUTO_UPDATE_RULE_FEATURE)
        ok = radioctl_param_validate_auto_update_features(c.ctx(), &r->rule.feature);
    else
        return c.expect(false, "type(%d)", static_cast<int>(r->type));
    return ok ? c.pass() : c.sub_failed();
}

int radioctl_param_validate_mesh_settings(radioctl_param_validate_context *c,
                                          const radioctl_cfg_meshd_settings *s) {
    // Only presence is checked; no field of the record is examined.
    return Check(c, RADIOCTL_PARAM_ID_MESH_SETTINGS, "mesh_settings").expect(s, "NULL");
}
int radioctl_param_validate_repeating(radioctl_param_validate_context *c,
                                      const radioctl_cfg_repeating *r) {
    return Check(c, RADIOCTL_PARAM_ID_REPEATING, "repeating").expect(r, "NULL");
}
int radioctl_param_validate_time_control(radioctl_param_validate_context *c,
                                         const radioctl_cfg_time_control *t) {
    return Check(c, RADIOCTL_PARAM_ID_TIME_CONTROL, "time_control").expect(t, "NULL");
}
int radioctl_param_validate_wps(radioctl_param_validate_context *c,
                                const radioctl_cfg_wlan_wps *w) {
    // Reports under kWpsParamId, since WPS settings are not given one of the list's parameter ids
    // here.
    return Check(c, kWpsParamId, "wps").expect(w, "wps(NULL)");
}

int radioctl_param_validate_role_access_control(radioctl_param_validate_context *ctx,
                                                const radioctl_cfg_role_access_control *a) {
    Check c(ctx, RADIOCTL_PARAM_ID_ACCESS_CONTROL_ROLE, "role_access_control");
    if (!a)
        return c.expect(false, "NULL");
    // Only the whitelist and blacklist filter types are accepted.
    if (a->filter_type != RADIOCTL_MAC_ACCESS_WHITELIST &&
        a->filter_type != RADIOCTL_MAC_ACCESS_BLACKLIST)
        return c.expect(false, "filter_type(%d)", a->filter_type);
    // The list is checked when either the count or the pointer is set, so a count with a null
    // pointer fails as NULL and a pointer with count 0 fails as not applicable.
    if ((a->macs.count || a->macs.entries) &&
        !radioctl_param_validate_mac_list(c.ctx(), a->macs.entries, a->macs.count))
        return c.sub_failed();
    // An enabled whitelist with no addresses fails with status -22; an enabled blacklist may be
    // empty.
    if (a->mac_filter_enabled && a->filter_type == RADIOCTL_MAC_ACCESS_WHITELIST &&
        a->macs.count == 0)
        return c.fail(0, 0, -22, "mac_filter_enabled,empty macs");
    // Enabled limits need a non-zero client limit or a non-zero minimum RSSI.
    if (a->limits_enabled && a->max_clients == 0 && a->min_client_rssi == 0)
        return c.fail(0, 0, -22, "limits_enabled,max.clients/rssi not set");
    return c.pass();
}

int radioctl_param_validate_role_time_control(radioctl_param_validate_context *ctx,
                                              const radioctl_cfg_role_ap_time_control *t) {
    Check c(ctx, RADIOCTL_PARAM_ID_TIME_CONTROL, "ap_time_control");
    if (!t)
        return c.expect(false, "NULL");
    // An enabled timeout must have a non-zero length in minutes.
    if (t->timeout_enabled && t->timeout_minutes == 0)
        return c.fail(0, 0, -22, "timeout_minutes(%d)", static_cast<int>(t->timeout_minutes));
    return c.pass();
}

int radioctl_param_validate_uplink(radioctl_param_validate_context *ctx,
                                   const radioctl_cfg_role_config_sta_uplink *u,
                                   uint8_t configured) {
    Check c(ctx, RADIOCTL_PARAM_ID_UPLINK, "sta_uplink");
    if (!u)
        return c.expect(false, "NULL");
    // An all-zero BSSID counts as not set rather than as an invalid address.
    bool no_bssid = all_bytes(u->bssid, RADIOCTL_MAC_ADDR_LEN, 0);
    // A configured uplink needs an SSID, and this failure names both the SSID and the configured
    // ids.
    if (configured && u->ssid.len == 0)
        return c.fail(RADIOCTL_PARAM_ID_SSID, RADIOCTL_PARAM_ID_CONFIGURED, -22,
                      "configured, no SSID");
    if (configured && no_bssid)
        return c.fail(RADIOCTL_PARAM_ID_MAC, RADIOCTL_PARAM_ID_CONFIGURED, -22,
                      "configured, no MAC");
    // A BSSID that is set must pass the MAC rule, so all-0xff is rejected here.
    if (!no_bssid && !radioctl_param_validate_mac_address(c.ctx(), u->bssid))
        return c.sub_failed();
    // An SSID is checked only when it has a length, so an unconfigured uplink may leave it empty.
    if (u->ssid.len != 0 && !radioctl_param_validate_ssid(c.ctx(), &u->ssid))
        return c.sub_failed();
    return c.pass();
}

int radioctl_param_validate_hs20(radioctl_param_validate_context *ctx,
                                 const radioctl_cfg_wlan_hs20_extended *h) {
    // The record as a whole reports under id 0; each field reports under its own id through the
    // nested calls.
    Check c(ctx, 0, "hs20");
    // A null record is reported as not applicable, not as a bad value.
    if (!h)
        return c.fail(0, 0, RADIOCTL_STATUS_FAIL_NOT_APPLICABLE, "NULL");
    radioctl_param_validate_context *n = c.ctx();
    // The && chain stops at the first failing field, so the fields after it are neither checked
    // nor reported.
    bool ok =
        radioctl_param_validate_operator_friendly_name(n, &h->operator_friendly_name) &&
        radioctl_param_validate_home_realm(n, &h->home_realm) &&
        radioctl_param_validate_hessid(n, h->hessid) &&
        radioctl_param_validate_roaming_consortium(n, &h->roaming_consortium) &&
        radioctl_param_validate_venue_name(n, &h->venue_name) &&
        radioctl_param_validate_venue_type(n, h->venue_type) &&
        radioctl_param_validate_venue_group(n, h->venue_group) &&
        radioctl_param_validate_access_network_type(n, h->access_network_type) &&
        radioctl_param_validate_roaming_consortium_list(n, &h->roaming_consortium_list) &&
        radioctl_param_validate_nai_realm_list(n, &h->nai_realm_list) &&
        radioctl_param_validate_cellular_network_list(n, &h->cellular_network_list) &&
        radioctl_param_validate_domain_name_list(n, &h->domain_name_list) &&
        radioctl_param_validate_network_authentication_type(n, &h->network_authentication_type) &&
        radioctl_param_validate_ipaddr_type_availability(n, h->ipaddr_type_availability) &&
        radioctl_param_validate_connection_capability(n, &h->connection_capability) &&
        radioctl_param_validate_wan_metrics(n, &h->wan_metrics);
    // Any failing field turns into one sub_failed report for the whole record.
    return ok ? c.pass() : c.sub_failed();
}

} // extern "C"
