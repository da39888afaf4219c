// Validators of whole records: role configurations, security settings and
// the static radio and role records.
#include <cstdint>
#include <cstring>

#include <radioctl/radioctl_channel.h>

#include "param_validate_internal.h"

using radioctl_priv::Check;

namespace {

// What the AP, guest and hotspot configurations share, in this order.
bool ap_members_pass(Check &c, const radioctl_cfg_role_config_ap &a) {
    // && stops at the first failing nested validator, so param_fail and the trace name that one;
    // every nested call writes c.ctx(), which is g_scratch when the caller passed NULL.
    radioctl_param_validate_context *n = c.ctx();
    return radioctl_param_validate_ssid(n, &a.ssid) &&
           radioctl_param_validate_feature_flags(n, a.features) &&
           radioctl_param_validate_acs_control(n, a.acs_control) &&
           radioctl_param_validate_role_access_control(n, &a.access_control) &&
           radioctl_param_validate_role_time_control(n, &a.time_control);
}

// Counted id tables come with both their count and their entries, or neither.
bool id_table_consistent(const radioctl_id_table &t) {
    // count 0 with NULL entries, or a non-zero count with entries set, pass; e.g. count 2 with
    // NULL entries fails.
    return (t.count == 0) == (t.entries == nullptr);
}

// key: a key value must be validated; pmf_min to pmf_max: the inclusive pmf_mode range; radius:
// both acct and auth server lists must be non-empty.
struct SecurityRule {
    bool key;
    uint8_t pmf_min;
    uint8_t pmf_max;
    bool radius;
};

// What each security mode needs; NULL for the modes no role may use.
const SecurityRule *security_rule(uint8_t mode) {
    // Static, so the pointers returned stay valid after the call; WPA_MIXED shares the WPA2-PSK
    // rule.
    static constexpr SecurityRule kNone{false, 1, 1, false}, kWpaPsk{true, 1, 1, false},
        kWpa2Psk{true, 1, 2, false}, kWpaEnt{false, 1, 1, true}, kWpa2Ent{false, 1, 2, true},
        kWpa3Psk{true, 3, 3, false}, kWpa2Wpa3{true, 2, 2, false}, kOwe{false, 3, 3, false},
        kOweTrans{false, 1, 1, false};
    switch (mode) {
    case RADIOCTL_SECURITY_NONE: return &kNone;
    case RADIOCTL_SECURITY_WPAPSK: return &kWpaPsk;
    case RADIOCTL_SECURITY_WPA2PSK:
    case RADIOCTL_SECURITY_WPA_MIXED: return &kWpa2Psk;
    case RADIOCTL_SECURITY_WPAENT: return &kWpaEnt;
    case RADIOCTL_SECURITY_WPA2ENT: return &kWpa2Ent;
    case RADIOCTL_SECURITY_WPA3PSK: return &kWpa3Psk;
    case RADIOCTL_SECURITY_WPA2_WPA3: return &kWpa2Wpa3;
    case RADIOCTL_SECURITY_OWE: return &kOwe;
    case RADIOCTL_SECURITY_OWE_TRANS: return &kOweTrans;
    default: return nullptr;
    }
}

constexpr uint32_t kMaxRadiusServers = 63;

// Checks in order: a required list that is empty, a count without an array, more than 63 servers,
// then per server its index, its uniqueness and its own validator. Failures name fail_id, the acct
// or auth id, and depend on security or the server parameter.
bool server_list_passes(Check &c, uint8_t mode, const radioctl_cfg_radius_server *servers,
                        uint32_t count, bool required, uint32_t fail_id, const char *word) {
    constexpr uint32_t kSec = RADIOCTL_PARAM_ID_SECURITY, kSrv = RADIOCTL_PARAM_ID_RADIUS_SERVER;
    if (required && count == 0)
        return c.fail(fail_id, kSec, RADIOCTL_STATUS_FAIL_NOT_APPLICABLE,
                      "radius,security(%d),need %s.srv", mode, word);
    if (count != 0 && !servers)
        return c.fail(fail_id, kSrv, -22, "security(%d),%s.srv(NULL)", mode, word);
    if (count > kMaxRadiusServers)
        return c.fail(fail_id, kSrv, RADIOCTL_STATUS_FAIL_NOT_APPLICABLE,
                      "radius,security(%d),max.%s.srv(%d)", mode, word, static_cast<int>(count));
    // One bit per index: indices run from 0 to count and count is at most 63, so no shift exceeds
    // 63. E.g. count 3 allows indices 0 to 3, and indices 1, 3, 1 fail on the second 1.
    uint64_t seen = 0; // indices 0..count, count at most 63
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t index = servers[i].index;
        if (index > count)
            return c.fail(fail_id, kSrv, -34, "radius,%s,index(%d) exceeded max.", word,
                          static_cast<int>(index));
        if (seen & (uint64_t{1} << index))
            return c.fail(fail_id, kSrv, -22, "radius,%s,not unique index(%d)", word,
                          static_cast<int>(index));
        seen |= uint64_t{1} << index;
        // The server validator has already traced its failure; sub_failed only fills param_fail if
        // it is still unset.
        if (!radioctl_param_validate_radius_server(c.ctx(), &servers[i]))
            return c.sub_failed();
    }
    return true;
}

// Runs as its own Check nested in the caller's trace and stores the radio id in the context.
// Frequency 0 with bit 0 of auto_channel passes at once; the primary-frequency flag checks only
// whether the frequency is primary, without asking the device; otherwise the installed
// get_channel_info must return a non-negative status.
int check_frequency(radioctl_param_validate_context *ctx, const radioctl_cfg_radio &r) {
    Check c(ctx, RADIOCTL_PARAM_ID_FREQUENCY, "frequency");
    c.ctx()->radio_id = r.id;
    if (r.frequency == 0 && (r.auto_channel & 1))
        return c.pass(); // the radio picks its own channel
    if (c.primary_freq())
        return c.expect(radioctl_frequency_is_primary(r.frequency), "frequency(%d)",
                        static_cast<int>(r.frequency));
    // Without the device's channel list there is nothing to check against.
    if (c.skip_device())
        return c.pass();
    return c.expect(radioctl_priv::get_channel_info(r.frequency, r.id) >= 0,
                    "frequency(%d),radio(%d)", static_cast<int>(r.frequency), r.id);
}

// Compares at most RADIOCTL_IFNAME_SIZE bytes, so a name filling the whole field needs no
// terminator.
bool same_ifname(const char *a, const char *b) {
    return std::strncmp(a, b, RADIOCTL_IFNAME_SIZE) == 0;
}

} // namespace

extern "C" {

// ---- Role configurations -----------------------------------------------------------------

int radioctl_param_validate_role_config_ap(radioctl_param_validate_context *ctx,
                                           const radioctl_cfg_role_config_ap *a) {
    // The role config validators all use the ROLE_STATIC id, so a failure without an explicit id
    // is named as the role record.
    Check c(ctx, RADIOCTL_PARAM_ID_ROLE_STATIC, "role_config_ap");
    if (!a)
        return c.expect(false, "config_ap(NULL)");
    return ap_members_pass(c, *a) ? c.pass() : c.sub_failed();
}

int radioctl_param_validate_role_config_guest(radioctl_param_validate_context *ctx,
                                              const radioctl_cfg_role_config_guest *g) {
    Check c(ctx, RADIOCTL_PARAM_ID_ROLE_STATIC, "role_config_guest");
    if (!g)
        return c.expect(false, "config_guest(NULL)");
    // The guest config binds to the AP reference, so guests get the same five checks in the same
    // order.
    return ap_members_pass(c, *g) ? c.pass() : c.sub_failed();
}

int radioctl_param_validate_role_config_hs(radioctl_param_validate_context *ctx,
                                           const radioctl_cfg_role_config_hotspot *h) {
    Check c(ctx, RADIOCTL_PARAM_ID_ROLE_STATIC, "role_config_hs");
    if (!h)
        return c.expect(false, "config_hs(NULL)");
    // The Hotspot 2.0 block is optional and validated only when its pointer is set.
    if (!ap_members_pass(c, h->ap) || (h->hs20 && !radioctl_param_validate_hs20(c.ctx(), h->hs20)))
        return c.sub_failed();
    return c.pass();
}

int radioctl_param_validate_role_config_mld_ap(radioctl_param_validate_context *ctx,
                                               const radioctl_cfg_role_config_mld_ap *m) {
    Check c(ctx, RADIOCTL_PARAM_ID_ROLE_STATIC, "role_config_mld_ap");
    if (!m)
        return c.expect(false, "config_mld_ap(NULL)");
    // An empty SSID is accepted here; only a non-empty one goes to the SSID validator.
    if (m->ssid.len != 0 && !radioctl_param_validate_ssid(c.ctx(), &m->ssid))
        return c.sub_failed();
    if (!id_table_consistent(m->affiliated_roles))
        return c.fail(0, 0, -22, "config_ap: role_ap_list(%p,%d)",
                      static_cast<void *>(m->affiliated_roles.entries),
                      static_cast<int>(m->affiliated_roles.count));
    return c.pass();
}

int radioctl_param_validate_role_config_mld_sta(radioctl_param_validate_context *ctx,
                                                const radioctl_cfg_role_config_mld_sta *m) {
    Check c(ctx, RADIOCTL_PARAM_ID_ROLE_STATIC, "role_config_mld_sta");
    if (!m)
        return c.expect(false, "config_mld_sta(NULL)");
    if (!id_table_consistent(m->roles))
        return c.fail(0, 0, -22, "config_ap: role_ap_list(%p,%d)",
                      static_cast<void *>(m->roles.entries), static_cast<int>(m->roles.count));
    return c.pass();
}

int radioctl_param_validate_role_config_sta(radioctl_param_validate_context *ctx,
                                            const radioctl_cfg_role_config_sta *s) {
    Check c(ctx, RADIOCTL_PARAM_ID_ROLE_STATIC, "role_config_sta");
    if (!s)
        return c.expect(false, "config_sta");
    // The uplink validator gets uplink_configured alongside the uplink.
    if (!radioctl_param_validate_feature_flags(c.ctx(), s->features) ||
        !radioctl_param_validate_uplink(c.ctx(), &s->uplink, s->uplink_configured))
        return c.sub_failed();
    return c.pass();
}

// ---- Security ------------------------------------------------------------------------------------

int radioctl_param_validate_cfg_wlan_security(radioctl_param_validate_context *ctx,
                                              const radioctl_cfg_wlan_security *s, int32_t radio_id,
                                              uint8_t role_opmode) {
    // The field validators run first, so an unknown mode or pmf value is reported by them; only
    // then is the combination checked.
    Check c(ctx, RADIOCTL_PARAM_ID_SECURITY, "wlan_security");
    if (!s)
        return c.expect(false, "NULL");
    radioctl_param_validate_context *n = c.ctx();
    if (!radioctl_param_validate_security(n, s->security_mode, radio_id, role_opmode) ||
        !radioctl_param_validate_pmf_mode(n, s->pmf_mode) ||
        !radioctl_param_validate_wps(n, &s->wps))
        return c.sub_failed();
    const SecurityRule *rule = security_rule(s->security_mode);
    if (!rule)
        return c.fail(RADIOCTL_PARAM_ID_SECURITY, 0, -34, "security(%d)", s->security_mode);
    // E.g. WPA3PSK allows pmf 3 only, so pmf 2 fails naming PMF_MODE with SECURITY as its
    // dependency.
    if (s->pmf_mode < rule->pmf_min || s->pmf_mode > rule->pmf_max)
        return c.fail(RADIOCTL_PARAM_ID_PMF_MODE, RADIOCTL_PARAM_ID_SECURITY,
                      RADIOCTL_STATUS_FAIL_NOT_APPLICABLE, "security(%d),pmf(%d)", s->security_mode,
                      s->pmf_mode);
    // A key is validated when the mode needs one or when one was supplied anyway, e.g. a non-empty
    // key with OWE.
    if ((rule->key || s->key.len != 0) && !radioctl_param_validate_key_value(n, &s->key))
        return c.sub_failed();
    // server_list_passes has already traced the failure and set its ids, so 0 is returned without
    // sub_failed.
    if (!server_list_passes(c, s->security_mode, s->acct_servers, s->acct_server_count,
                            rule->radius, RADIOCTL_PARAM_ID_ACCT_SERVER, "acct") ||
        !server_list_passes(c, s->security_mode, s->auth_servers, s->auth_server_count,
                            rule->radius, RADIOCTL_PARAM_ID_AUTH_SERVER, "auth"))
        return 0;
    return c.pass();
}

// ---- Static records --------------------------------------------------------------------------

int radioctl_param_validate_radio_static(radioctl_param_validate_context *ctx,
                                         const radioctl_cfg_radio *r) {
    Check c(ctx, RADIOCTL_PARAM_ID_RADIO_STATIC, "radio_static");
    if (!r)
        return c.expect(false, "NULL");
    // Adds the id after the begin text so a later failure message identifies the radio; success
    // cuts it away with the rest.
    c.detail("id(%d)", r->id);
    c.ctx()->radio_id = r->id;
    // Skip-device leaves the read-only comparison out but still runs the frequency check below.
    if (!c.skip_device()) {
        const radioctl_cfg_radio *cur = radioctl_priv::radio_static_get_by_id(r->id);
        constexpr int kNa = RADIOCTL_STATUS_FAIL_NOT_APPLICABLE;
        // No current record fails with IDENTIFIER as dependency; then each read-only field must
        // equal the current record, and the first difference is named as the dependency while
        // param_fail falls back to RADIO_STATIC when unset.
        if (!cur)
            return c.fail(0, RADIOCTL_PARAM_ID_IDENTIFIER, kNa, "invalid id");
        if (!same_ifname(r->ifname, cur->ifname))
            return c.fail(0, RADIOCTL_PARAM_ID_IF_NAME, kNa, "read-only(%s)", "if_name");
        if (r->hw_id != cur->hw_id)
            return c.fail(0, RADIOCTL_PARAM_ID_HW_ID, kNa, "read-only(%s)", "hw_id");
        if (r->mac_addr_index != cur->mac_addr_index)
            return c.fail(0, RADIOCTL_PARAM_ID_MAC_ADDR_INDEX, kNa, "read-only(%s)",
                          "mac_address_index");
        if (r->band != cur->band)
            return c.fail(0, RADIOCTL_PARAM_ID_RADIOBAND, kNa, "read-only(%s)", "radio_band");
        if (r->sub_band != cur->sub_band)
            return c.fail(0, RADIOCTL_PARAM_ID_RADIO_SUB_BAND, kNa, "read-only(%s)",
                          "radio_sub_band");
    }
    // With skip-device set, check_frequency passes unless the primary-frequency flag makes it
    // check the frequency itself.
    return check_frequency(c.ctx(), *r) ? c.pass() : c.sub_failed();
}

int radioctl_param_validate_role_static(radioctl_param_validate_context *ctx,
                                        const radioctl_cfg_role *r) {
    Check c(ctx, RADIOCTL_PARAM_ID_ROLE_STATIC, "role_static");
    if (!r)
        return c.expect(false, "NULL");
    c.detail("id(%d),radio_id(%d)", r->role_id, r->radio_id);
    radioctl_param_validate_context *n = c.ctx();
    // role_id and radio_id go into the context before any nested call, so the caller can read
    // which role was being checked.
    n->role_id = r->role_id;
    n->radio_id = r->radio_id;
    if (!c.skip_device()) {
        const radioctl_cfg_role *cur =
            radioctl_priv::role_static_get_by_id(r->role_id, r->radio_id);
        if (!cur)
            return c.fail(0, 0, RADIOCTL_STATUS_FAIL_NOT_APPLICABLE, "invalid role");
        // These three must match the current record; fail_plain names the field as param_fail with
        // -22 and adds no detail.
        if (r->mac_addr_index != cur->mac_addr_index)
            return c.fail_plain(RADIOCTL_PARAM_ID_MAC_ADDR_INDEX, 0, -22);
        if (!same_ifname(r->ifname, cur->ifname))
            return c.fail_plain(RADIOCTL_PARAM_ID_IF_NAME, 0, -22);
        if (r->opmode != cur->opmode)
            return c.fail_plain(RADIOCTL_PARAM_ID_ROLE_OPMODE, 0, -22);
        // Multi-link roles span radios: no radio of their own to check against.
        if (r->opmode < RADIOCTL_ROLE_OPMODE_AP_HOME_MLD ||
            r->opmode > RADIOCTL_ROLE_OPMODE_REPEATER_MLD) {
            // Only roles tied to one radio need that radio to exist and their wlan mode and
            // channel width to fit it.
            if (!radioctl_priv::radio_static_get_by_id(r->radio_id))
                return c.fail(0, 0, RADIOCTL_STATUS_FAIL_NOT_APPLICABLE, "invalid radio(%d)",
                              r->radio_id);
            if (!radioctl_param_validate_wlan_mode(n, r->wlan_mode, r->radio_id) ||
                !radioctl_param_validate_channel_width(n, r->channel_width, 0, r->radio_id))
                return c.sub_failed();
        }
    }
    // These run even with skip-device set; the security validator is given the role's radio id and
    // opmode.
    if (!radioctl_param_validate_station_opmode(n, r->opmode) ||
        !radioctl_param_validate_power_level(n, r->power_level) ||
        !radioctl_param_validate_cfg_wlan_security(n, &r->security, r->radio_id, r->opmode))
        return c.sub_failed();
    int ok;
    // config is untyped and its type follows opmode; each branch casts it to the matching record,
    // and each config validator fails on a NULL pointer.
    switch (r->opmode) {
    case RADIOCTL_ROLE_OPMODE_AP_HOME:
    case RADIOCTL_ROLE_OPMODE_AP_HOME_OWE:
        ok = radioctl_param_validate_role_config_ap(
            n, static_cast<const radioctl_cfg_role_config_ap *>(r->config));
        break;
    case RADIOCTL_ROLE_OPMODE_AP_GUEST:
    case RADIOCTL_ROLE_OPMODE_AP_GUEST_OWE:
        ok = radioctl_param_validate_role_config_guest(
            n, static_cast<const radioctl_cfg_role_config_guest *>(r->config));
        break;
    case RADIOCTL_ROLE_OPMODE_ATACLIENT:
    case RADIOCTL_ROLE_OPMODE_REPEATER:
        ok = radioctl_param_validate_role_config_sta(
            n, static_cast<const radioctl_cfg_role_config_sta *>(r->config));
        break;
    case RADIOCTL_ROLE_OPMODE_AP_HOTSPOT:
    case RADIOCTL_ROLE_OPMODE_AP_HOTSPOT_OWE:
        ok = radioctl_param_validate_role_config_hs(
            n, static_cast<const radioctl_cfg_role_config_hotspot *>(r->config));
        break;
    case RADIOCTL_ROLE_OPMODE_AP_HOME_MLD:
    case RADIOCTL_ROLE_OPMODE_AP_GUEST_MLD:
        ok = radioctl_param_validate_role_config_mld_ap(
            n, static_cast<const radioctl_cfg_role_config_mld_ap *>(r->config));
        break;
    case RADIOCTL_ROLE_OPMODE_REPEATER_MLD:
        ok = radioctl_param_validate_role_config_mld_sta(
            n, static_cast<const radioctl_cfg_role_config_mld_sta *>(r->config));
        break;
    // An opmode with no config form fails here, naming ROLE_OPMODE.
    default: return c.fail_plain(RADIOCTL_PARAM_ID_ROLE_OPMODE, 0, -34);
    }
    // A failed config validator has traced itself; sub_failed keeps that and only fills param_fail
    // if unset.
    return ok ? c.pass() : c.sub_failed();
}

} // extern "C"
