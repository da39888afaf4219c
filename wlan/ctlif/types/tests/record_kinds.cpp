/*
 * Builds the catalogue of record kinds used by the radioctl type tests, each a RecordKind that
 * wraps one record type's compare, clear, copy, free and clone functions behind untyped pointers.
 * Each kind also carries a fill function that builds a populated sample record, and a list of
 * Change entries. Each Change names a member, carries a sign (1 where a member grows or gains an
 * entry, -1 where a string, pointer or config is dropped, 0 for index changes) and holds a
 * function that alters that member in place. All memory goes through the slab allocator under one
 * tag, so the records' own free functions can release what the fills allocate. record_kinds() is
 * the entry point: it gathers the kinds, adds one role kind per operating mode, then flags the
 * kinds whose fill allocates nothing.
 */
#include "record_kinds.h"

#include <radioctl/radioctl_cfg.h>
#include <vekcsock/slab.h>

#include <cstring>

namespace {

// Every slab call below passes this tag together with the caller's __LINE__, so each allocation is
// tied to this test and the line that made it.
constexpr const char *kTestTag = "radioctl_types_test";

// Returns a slab-owned duplicate of s. Ownership passes to the record it is stored in, and the
// record's free function or replace_str releases it.
char *tstr(const char *s) { return slab_dstrdup(s, kTestTag, __LINE__); }

template <typename T>
T *talloc(size_t n) {
    // Allocates n zeroed elements of T. The zeroing matters: the fill functions set only some
    // members and leave the rest at zero, for example addr[2] in fill_radius.
    return static_cast<T *>(slab_dcalloc(n, sizeof(T), kTestTag, __LINE__));
}

void set_ssid(radioctl_ssid &s, const char *text) {
    // len counts the bytes of text without the terminator, and no terminator is copied. The length
    // is stored as a uint8_t, so callers keep to short literals.
    s.len = static_cast<uint8_t>(std::strlen(text));
    std::memcpy(s.ssid, text, s.len);
}

void set_text(radioctl_string &s, const char *text) {
    s.len = static_cast<uint8_t>(std::strlen(text));
    std::memcpy(s.str, text, s.len);
}

// Sizes the pointer array to exactly items.size() and duplicates each string into it. n ends equal
// to the number of items, and every slot holds its own allocation.
void set_list(char **&list, uint32_t &n, std::initializer_list<const char *> items) {
    list = talloc<char *>(items.size());
    n = 0;
    for (const char *s : items)
        list[n++] = tstr(s);
}

// Grows the array by one slot with realloc and appends a duplicate of s. n must hold the current
// count, because it sets both the new size and the slot written.
void append_list(char **&list, uint32_t &n, const char *s) {
    list = static_cast<char **>(slab_drealloc(list, (n + 1) * sizeof(char *), kTestTag, __LINE__));
    list[n++] = tstr(s);
}

// Frees the old string, then stores a fresh duplicate or nullptr. Passing nullptr lets a change
// model a missing entry, as the sign -1 changes do.
void replace_str(char *&s, const char *text) {
    slab_cbcontext_free(s);
    s = text ? tstr(text) : nullptr;
}

// Writes a complete server apart from addr[2], which keeps whatever was there. Both callers zero
// the record first, so the address bytes end up 192, 168, 0, 5.
void fill_radius(radioctl_cfg_radius_server &s, uint32_t index) {
    s.index = index;
    s.ip.version = 4;
    s.ip.addr[0] = 192;
    s.ip.addr[1] = 168;
    s.ip.addr[3] = 5;
    s.port = 1812;
    s.secret.len = 6;
    std::memcpy(s.secret.str, "secret", 6);
}

// Fills count servers with indexes 1..count. For example, count 2 gives indexes 1 and 2, with n
// set to 2 only after all of them are filled.
void fill_servers(radioctl_cfg_radius_server *&a, uint32_t &n, uint32_t count) {
    a = talloc<radioctl_cfg_radius_server>(count);
    for (uint32_t i = 0; i < count; ++i)
        fill_radius(a[i], i + 1);
    n = count;
}

// realloc leaves the new slot uninitialised and fill_radius does not set every byte, so the slot
// is zeroed first. The new server takes index n+1, which keeps the indexes running from 1 without
// gaps.
void append_server(radioctl_cfg_radius_server *&a, uint32_t &n) {
    a = static_cast<radioctl_cfg_radius_server *>(
        slab_drealloc(a, (n + 1) * sizeof *a, kTestTag, __LINE__));
    std::memset(&a[n], 0, sizeof a[n]);
    fill_radius(a[n], n + 1);
    ++n;
}

// Allocates exactly ids.size() entries and copies them in order. count ends at the number of ids.
void fill_ids(radioctl_id_table &t, std::initializer_list<uint32_t> ids) {
    t.entries = talloc<uint32_t>(ids.size());
    t.count = 0;
    for (uint32_t id : ids)
        t.entries[t.count++] = id;
}

// Grows the table by one entry and stores id. The caller's count must match the current
// allocation.
void append_id(radioctl_id_table &t, uint32_t id) {
    t.entries = static_cast<uint32_t *>(
        slab_drealloc(t.entries, (t.count + 1) * sizeof(uint32_t), kTestTag, __LINE__));
    t.entries[t.count++] = id;
}

// Gives each entry a distinct byte pattern 0x10*i + b + 1, so entry 0 is 01..06 and entry 1 is
// 11..16 in hex. A change to any single byte therefore stands out.
void fill_macs(radioctl_mac_table &t, uint32_t n) {
    t.entries = static_cast<uint8_t(*)[6]>(slab_dcalloc(n, 6, kTestTag, __LINE__));
    for (uint32_t i = 0; i < n; ++i) {
        for (int b = 0; b < 6; ++b)
            t.entries[i][b] = static_cast<uint8_t>(0x10 * i + b + 1);
    }
    t.count = n;
}

// Adds one entry whose six bytes are all 0x77, then grows count.
void append_mac(radioctl_mac_table &t) {
    t.entries =
        static_cast<uint8_t(*)[6]>(slab_drealloc(t.entries, (t.count + 1) * 6, kTestTag, __LINE__));
    std::memset(t.entries[t.count], 0x77, 6);
    ++t.count;
}

// Views an untyped record pointer as R, for use by the FILL and CH lambdas.
template <typename R>
R &rec(void *p) {
    return *static_cast<R *>(p);
}

// Operations of one kind behind untyped pointers.
template <typename R, int (*Cmp)(const R *, const R *), R *(*Clr)(R *), int (*Cpy)(const R *, R *),
          void (*Fr)(R *), R *(*Cln)(const R *)>
RecordKind make_kind(std::string name, std::function<void(void *)> fill,
                     std::vector<Change> changes) {
    RecordKind k;
    k.name = std::move(name);
    k.size = sizeof(R);
    k.fill = std::move(fill);
    k.changes = std::move(changes);
    // These lambdas capture nothing, because the typed functions arrive as template arguments.
    // Each one only casts its pointers to R and forwards the call.
    k.compare = [](const void *a, const void *b) {
        return Cmp(static_cast<const R *>(a), static_cast<const R *>(b));
    };
    // The pointer returned by the clear function is discarded.
    k.clear = [](void *r) { Clr(static_cast<R *>(r)); };
    k.copy = [](const void *s, void *d) {
        return Cpy(static_cast<const R *>(s), static_cast<R *>(d));
    };
    k.free = [](void *r) { Fr(static_cast<R *>(r)); };
    // The typed clone is handed back as void *, and the caller takes ownership of it.
    k.clone = [](const void *s) -> void * { return Cln(static_cast<const R *>(s)); };
    return k;
}

// Pastes the kind into every function name and uses its spelling as the name. For example,
// CFG_KIND(hw, ...) uses radioctl_cfg_hw with radioctl_cfg_hw_compare and the other functions, and
// is named "hw".
#define CFG_KIND(kind, ...)                                                                        \
    make_kind<radioctl_cfg_##kind, radioctl_cfg_##kind##_compare, radioctl_cfg_##kind##_clear,     \
              radioctl_cfg_##kind##_copy, radioctl_cfg_##kind##_free,                              \
              radioctl_cfg_##kind##_clone>(#kind, __VA_ARGS__)
// The record type is passed separately because table types do not follow the radioctl_cfg_ naming.
// Their functions carry the radioctl_types_ prefix.
#define TABLE_KIND(kind, type, ...)                                                                \
    make_kind<type, radioctl_types_##kind##_compare, radioctl_types_##kind##_clear,                \
              radioctl_types_##kind##_copy, radioctl_types_##kind##_free,                          \
              radioctl_types_##kind##_clone>(#kind, __VA_ARGS__)

// A change of one member, written against the record type R in scope.
#define CH(member, sign, ...)                                                                      \
    Change {                                                                                       \
        member, sign, [](void *p) {                                                                \
            [[maybe_unused]] R &r = rec<R>(p);                                                     \
            __VA_ARGS__;                                                                           \
        }                                                                                          \
    }
// Names the change after the member expression as written, with sign 1. For example,
// INC(meshd_settings.value) is named "meshd_settings.value".
#define INC(field) CH(#field, 1, r.field += 1)
// Like CH, this needs an R alias in scope. That is why each kind below is built in its own block
// with a using declaration.
#define FILL(...)                                                                                  \
    [](void *p) {                                                                                  \
        [[maybe_unused]] R &r = rec<R>(p);                                                         \
        __VA_ARGS__;                                                                               \
    }

// ---- builders shared by several kinds ----

void fill_wps(radioctl_cfg_wlan_wps &w) {
    // The UUID bytes run from 0xa0 to 0xaf.
    w.value = 3;
    for (int i = 0; i < 16; ++i)
        w.uuid[i] = static_cast<uint8_t>(0xa0 + i);
}

// Builds two authentication servers with indexes 1 and 2 and one accounting server with index 1.
// The wlan_security changes index into exactly these entries.
void fill_security(radioctl_cfg_wlan_security &s) {
    s.security_mode = 6;
    s.pmf_mode = 2;
    s.key.len = 8;
    std::memcpy(s.key.key, "password", 8);
    fill_wps(s.wps);
    fill_servers(s.auth_servers, s.auth_server_count, 2);
    fill_servers(s.acct_servers, s.acct_server_count, 1);
}

// Allocates two MAC entries, which the macs change for this kind indexes at entry 1.
void fill_role_access_control(radioctl_cfg_role_access_control &a) {
    a.mac_filter_enabled = 1;
    a.filter_type = RADIOCTL_MAC_ACCESS_WHITELIST;
    fill_macs(a.macs, 2);
    a.limits_enabled = 1;
    a.max_clients = 32;
    a.min_client_rssi = -80;
}

// The nested access control allocates, so this configuration owns memory even though its other
// members are inline.
void fill_config_ap(radioctl_cfg_role_config_ap &c) {
    set_ssid(c.ssid, "home-net");
    c.value = 4;
    c.features = 0x1234;
    c.acs_control = 7;
    fill_role_access_control(c.access_control);
    c.time_control.timeout_enabled = 1;
    c.time_control.timeout_minutes = 60;
    c.time_control.value = 2;
}

// Every text member gets its own short non-empty string, so each per-member change in the hs20
// kind alters a byte that was set.
void fill_hs20(radioctl_cfg_wlan_hs20_extended &h) {
    h.value1 = 1;
    for (int i = 0; i < 6; ++i)
        h.hessid[i] = static_cast<uint8_t>(0x20 + i);
    set_text(h.home_realm, "realm");
    h.value2 = 2;
    set_text(h.operator_friendly_name, "operator");
    set_text(h.wan_metrics, "metrics");
    set_text(h.connection_capability, "capability");
    h.venue_type = 3;
    h.venue_group = 4;
    h.access_network_type = 5;
    h.value3 = 6;
    h.value4 = 7;
    h.value5 = 8;
    h.value6 = 9;
    set_text(h.venue_name, "venue");
    set_text(h.network_authentication_type, "auth");
    set_text(h.roaming_consortium, "rc");
    set_text(h.roaming_consortium_list, "rcl");
    h.ipaddr_type_availability = 10;
    set_text(h.nai_realm_list, "nai");
    set_text(h.cellular_network_list, "cell");
    set_text(h.domain_name_list, "domain");
}

// Touches no heap memory: the SSID and BSSID are inline.
void fill_owe(radioctl_cfg_owe_transition &o) {
    o.value1 = 1;
    o.value2 = 2;
    o.value3 = 3;
    set_ssid(o.ssid, "owe");
    std::memset(o.bssid, 0x42, 6);
}

// Allocates one zeroed T and runs fill on it. The caller owns the result.
template <typename T>
T *alloc_filled(void (*fill)(T &)) {
    T *p = talloc<T>(1);
    fill(*p);
    return p;
}

// The configuration a role of that operating mode owns.
void *make_role_config(uint8_t opmode) {
    // Each of the six handled operating modes gets a config of its own type. Any other opmode
    // returns nullptr.
    switch (opmode) {
    case RADIOCTL_ROLE_OPMODE_AP_HOME:
    case RADIOCTL_ROLE_OPMODE_AP_GUEST: return alloc_filled(fill_config_ap);
    case RADIOCTL_ROLE_OPMODE_ATACLIENT: {
        auto *c = talloc<radioctl_cfg_role_config_sta>(1);
        c->value = 1;
        c->uplink_configured = 1;
        set_ssid(c->uplink.ssid, "uplink");
        std::memset(c->uplink.bssid, 0x33, 6);
        c->features = 0x55;
        return c;
    }
    case RADIOCTL_ROLE_OPMODE_AP_HOTSPOT: {
        auto *c = talloc<radioctl_cfg_role_config_hotspot>(1);
        fill_config_ap(c->ap);
        c->hs20 = alloc_filled(fill_hs20);
        return c;
    }
    case RADIOCTL_ROLE_OPMODE_AP_HOME_MLD: {
        auto *c = talloc<radioctl_cfg_role_config_mld_ap>(1);
        set_ssid(c->ssid, "mld");
        fill_ids(c->affiliated_roles, {3, 4});
        return c;
    }
    case RADIOCTL_ROLE_OPMODE_REPEATER_MLD: {
        auto *c = talloc<radioctl_cfg_role_config_mld_sta>(1);
        fill_ids(c->roles, {5, 6, 7});
        return c;
    }
    }
    return nullptr;
}

// Makes the configuration compare greater through the first member compare
// looks at.
void change_role_config(uint8_t opmode, void *config) {
    // Dispatches on the opmode passed in. The role kind passes the role's current opmode, which an
    // earlier opmode change may already have moved to a same-kind mode.
    switch (opmode) {
    case RADIOCTL_ROLE_OPMODE_REPEATER_MLD:
        append_id(static_cast<radioctl_cfg_role_config_mld_sta *>(config)->roles, 0);
        break;
    case RADIOCTL_ROLE_OPMODE_ATACLIENT:
        ++static_cast<radioctl_cfg_role_config_sta *>(config)->value;
        break;
    default: // the AP part, the MLD AP: an SSID first
        // The hotspot configuration also lands here. Growing len by one brings in a byte that
        // talloc zeroed.
        ++static_cast<radioctl_ssid *>(config)->len;
        break;
    }
}

// A higher operating mode with the same configuration kind, 0 when there is none.
uint8_t same_kind_higher(uint8_t opmode) {
    // Returns another opmode whose configuration kind matches the given one. For example,
    // ATACLIENT maps to REPEATER, and REPEATER_MLD maps to 0.
    switch (opmode) {
    case RADIOCTL_ROLE_OPMODE_AP_HOME: return RADIOCTL_ROLE_OPMODE_AP_HOME_OWE;
    case RADIOCTL_ROLE_OPMODE_AP_GUEST: return RADIOCTL_ROLE_OPMODE_AP_GUEST_OWE;
    case RADIOCTL_ROLE_OPMODE_ATACLIENT: return RADIOCTL_ROLE_OPMODE_REPEATER;
    case RADIOCTL_ROLE_OPMODE_AP_HOTSPOT: return RADIOCTL_ROLE_OPMODE_AP_HOTSPOT_OWE;
    case RADIOCTL_ROLE_OPMODE_AP_HOME_MLD: return RADIOCTL_ROLE_OPMODE_AP_GUEST_MLD;
    default: return 0;
    }
}

// Moves the config into a temporary role with the same opmode, so radioctl_cfg_role_clear frees it
// according to that opmode. The original role is left with a null config and all its other members
// untouched.
void drop_role_config(radioctl_cfg_role &r) {
    radioctl_cfg_role owner{};
    owner.opmode = r.opmode;
    owner.config = r.config;
    r.config = nullptr;
    radioctl_cfg_role_clear(&owner);
}

// Builds one role kind for the given opmode. The fill gives the role a full security block and the
// config that make_role_config makes for that opmode.
RecordKind role_kind(uint8_t opmode) {
    using R = radioctl_cfg_role;
    auto fill = [opmode](void *p) {
        R &r = rec<R>(p);
        r.role_id = 10;
        r.radio_id = 1;
        r.value = 5;
        r.mac_addr_index = 2;
        std::strcpy(r.ifname, "wlan0");
        r.opmode = opmode;
        r.power_level = 100;
        r.wlan_mode = 0x38;
        r.channel_width = 16;
        fill_security(r.security);
        r.config = make_role_config(opmode);
    };
    std::vector<Change> changes{INC(role_id), INC(radio_id), INC(value), INC(mac_addr_index),
                                CH("ifname", 1, r.ifname[0] += 1)};
    // The opmode change is added only where a same-kind mode exists, so the config built for the
    // old opmode stays of the kind the new one uses. REPEATER_MLD gets no opmode change.
    if (same_kind_higher(opmode))
        changes.push_back(CH("opmode", 1, r.opmode = same_kind_higher(r.opmode)));
    // The two config changes come last. The sign 1 change grows the config, and the sign -1 change
    // drops it through drop_role_config.
    for (Change c : {INC(power_level), INC(wlan_mode), INC(channel_width),
                     CH("security", 1, r.security.security_mode += 1),
                     CH("security", 1, r.security.auth_servers[0].ip.version += 1),
                     CH("config", 1, change_role_config(r.opmode, r.config)),
                     CH("config", -1, drop_role_config(r))}) {
        changes.push_back(c);
    }
    // CFG_KIND names every role kind "role", so the name is replaced with one that carries the
    // opmode number.
    RecordKind k = CFG_KIND(role, fill, changes);
    k.name = "role_opmode_" + std::to_string(opmode);
    return k;
}

} // namespace

// Each block opens its own scope with an R alias, which the FILL, CH and INC macros require.
std::vector<RecordKind> record_kinds() {
    std::vector<RecordKind> kinds;
    {
        using R = radioctl_cfg_feature;
        // The features value 0x100000001 sets bits 0 and 32. The string changes bump "beta" to
        // "ceta" and null out "alpha".
        kinds.push_back(
            CFG_KIND(feature,
                     FILL(r.features = 0x100000001ull; r.value1 = 5; r.value2 = 6;
                          set_list(r.strings, r.string_count, {"alpha", "beta"})),
                     {INC(features), INC(value1), INC(value2),
                      CH("strings.count", 1, append_list(r.strings, r.string_count, "gamma")),
                      CH("strings", 1, r.strings[1][0] += 1),
                      CH("strings", -1, replace_str(r.strings[0], nullptr))}));
    }
    {
        using R = radioctl_cfg_debug_settings;
        // The sign 1 change turns "trace" into "urace", and the sign -1 change removes the string.
        kinds.push_back(CFG_KIND(debug_settings, FILL(r.trace_state = 2; r.string = tstr("trace")),
                                 {INC(trace_state), CH("string", 1, r.string[0] += 1),
                                  CH("string", -1, replace_str(r.string, nullptr))}));
    }
    {
        using R = radioctl_cfg_meshd_settings;
        kinds.push_back(CFG_KIND(meshd_settings, FILL(r.value = 1), {INC(value)}));
    }
    {
        using R = radioctl_cfg_time_control;
        kinds.push_back(CFG_KIND(time_control, FILL(r.value = 1), {INC(value)}));
    }
    {
        using R = radioctl_cfg_repeating;
        kinds.push_back(CFG_KIND(repeating, FILL(r.value = 1), {INC(value)}));
    }
    {
        using R = radioctl_cfg_access_control_settings;
        kinds.push_back(CFG_KIND(
            access_control_settings,
            FILL(r.enabled = 1; set_list(r.sources, r.source_count, {"lan", "guest"});
                 set_list(r.targets, r.target_count, {"wan"})),
            // Both counts come before any of the strings.
            {INC(enabled), CH("sources.count", 1, append_list(r.sources, r.source_count, "x")),
             CH("targets.count", 1, append_list(r.targets, r.target_count, "y")),
             CH("sources", 1, r.sources[0][0] += 1), CH("targets", 1, r.targets[0][0] += 1),
             CH("targets", -1, replace_str(r.targets[0], nullptr))}));
    }
    {
        using R = radioctl_cfg_global_settings;
        // The final change turns target "c" into "d" inside the nested access control.
        kinds.push_back(CFG_KIND(
            global_settings,
            FILL(r.value1 = 1; r.value2 = 2; r.value3 = 3; r.value4 = 4; r.value5 = 5; r.value6 = 6;
                 r.value7 = 7; r.debug_settings.trace_state = 1;
                 r.debug_settings.string = tstr("dbg"); r.meshd_settings.value = 1;
                 r.time_control.value = 1; r.repeating.value = 1; r.access_control.enabled = 1;
                 set_list(r.access_control.sources, r.access_control.source_count, {"a"});
                 set_list(r.access_control.targets, r.access_control.target_count, {"b", "c"})),
            {INC(value1), INC(value2), INC(value3), INC(value4), INC(value5), INC(value6),
             INC(value7), CH("debug_settings", 1, r.debug_settings.string[0] += 1),
             INC(meshd_settings.value), INC(time_control.value), INC(repeating.value),
             CH("access_control", 1, r.access_control.targets[1][0] += 1)}));
    }
    {
        using R = radioctl_cfg_auto_update_role_opmode;
        kinds.push_back(CFG_KIND(auto_update_role_opmode, FILL(r.opmode = 3), {INC(opmode)}));
    }
    {
        using R = radioctl_cfg_auto_update_feature;
        kinds.push_back(CFG_KIND(auto_update_feature, FILL(r.features = 9), {INC(features)}));
    }
    {
        using R = radioctl_cfg_auto_update_rule;
        // The first variant fills a feature rule, and its type change writes the fixed value 3.
        kinds.push_back(
            CFG_KIND(auto_update_rule,
                     FILL(r.value = 4; r.type = RADIOCTL_AUTO_UPDATE_RULE_FEATURE;
                          r.rule.feature.features = 0x80),
                     {INC(value), CH("type", 1, r.type = 3), INC(rule.feature.features)}));
        // The second variant fills a role opmode rule, and its type change writes the fixed value
        // 2.
        kinds.push_back(
            CFG_KIND(auto_update_rule,
                     FILL(r.value = 4; r.type = RADIOCTL_AUTO_UPDATE_RULE_ROLE_OPMODE;
                          r.rule.role_opmode.opmode = 2),
                     {INC(value), CH("type", 1, r.type = 2), INC(rule.role_opmode.opmode)}));
        // Both variants come out of CFG_KIND named "auto_update_rule", so the second is renamed to
        // keep the names apart.
        kinds.back().name = "auto_update_rule_opmode";
    }
    {
        using R = radioctl_cfg_hw;
        // value1 starts at -1, so its INC change moves it to 0.
        kinds.push_back(CFG_KIND(hw, FILL(r.value1 = -1; r.value2 = 2; r.value3 = 3; r.value4 = 4),
                                 {INC(value1), INC(value2), INC(value3), INC(value4)}));
    }
    {
        using R = radioctl_cfg_radio;
        // The ifname change turns "wifi0" into "wifi1".
        kinds.push_back(CFG_KIND(radio,
                                 FILL(r.id = 1; std::strcpy(r.ifname, "wifi0"); r.value = 2;
                                      r.hw_id = 3; r.mac_addr_index = 4; r.band = 2; r.sub_band = 3;
                                      r.auto_channel = 1; r.frequency = 5180000),
                                 {INC(id), CH("ifname", 1, r.ifname[4] += 1), INC(value),
                                  INC(hw_id), INC(mac_addr_index), INC(band), INC(sub_band),
                                  INC(auto_channel), INC(frequency)}));
    }
    {
        using R = radioctl_cfg_radio_dynamic;
        kinds.push_back(CFG_KIND(radio_dynamic, FILL(r.value1 = 1; r.value2 = 2; r.value3 = 3),
                                 {INC(value1), INC(value2), INC(value3)}));
    }
    {
        using R = radioctl_cfg_wlan_wps;
        kinds.push_back(
            CFG_KIND(wlan_wps, FILL(fill_wps(r)), {INC(value), CH("uuid", 1, r.uuid[15] += 1)}));
    }
    {
        using R = radioctl_cfg_radius_server;
        // The index change is the only one in this kind paired with sign 0. The wlan_security kind
        // pairs its index change the same way.
        kinds.push_back(
            CFG_KIND(radius_server, FILL(fill_radius(r, 1)),
                     {CH("index", 0, r.index += 1), CH("ip", 1, r.ip.addr[3] += 1),
                      CH("port", 1, r.port += 1), CH("secret", 1, r.secret.str[5] += 1)}));
    }
    {
        using R = radioctl_cfg_wlan_security;
        // The auth change uses the second server, which fill_security creates. The acct change
        // grows the first accounting secret's length from 6 to 7.
        kinds.push_back(CFG_KIND(
            wlan_security, FILL(fill_security(r)),
            {INC(security_mode), INC(pmf_mode), CH("key", 1, r.key.key[0] += 1), INC(wps.value),
             CH("auth.count", 1, append_server(r.auth_servers, r.auth_server_count)),
             CH("auth", 1, r.auth_servers[1].port += 1),
             CH("auth.index", 0, r.auth_servers[0].index += 7),
             CH("acct.count", 1, append_server(r.acct_servers, r.acct_server_count)),
             CH("acct", 1, r.acct_servers[0].secret.len += 1)}));
    }
    {
        using R = radioctl_cfg_role_access_control;
        // The macs change bumps byte 5 of entry 1, from 0x16 to 0x17.
        kinds.push_back(CFG_KIND(role_access_control, FILL(fill_role_access_control(r)),
                                 {INC(mac_filter_enabled), INC(filter_type),
                                  CH("macs.count", 1, append_mac(r.macs)),
                                  CH("macs", 1, r.macs.entries[1][5] += 1), INC(limits_enabled),
                                  INC(max_clients), INC(min_client_rssi)}));
    }
    {
        using R = radioctl_cfg_role_ap_time_control;
        kinds.push_back(CFG_KIND(role_ap_time_control,
                                 FILL(r.timeout_enabled = 1; r.timeout_minutes = 30; r.value = 2),
                                 {INC(timeout_enabled), INC(timeout_minutes), INC(value)}));
    }
    {
        using R = radioctl_cfg_wlan_hs20_extended;
        // The changes follow the order in which fill_hs20 sets the members. operator_friendly_name
        // changes by length, from 8 to 9; every other text member changes by its content.
        kinds.push_back(CFG_KIND(
            wlan_hs20_extended, FILL(fill_hs20(r)),
            {INC(value1),
             CH("hessid", 1, r.hessid[5] += 1),
             CH("home_realm", 1, r.home_realm.str[0] += 1),
             INC(value2),
             CH("operator_friendly_name", 1, r.operator_friendly_name.len += 1),
             CH("wan_metrics", 1, r.wan_metrics.str[1] += 1),
             CH("connection_capability", 1, r.connection_capability.str[2] += 1),
             INC(venue_type),
             INC(venue_group),
             INC(access_network_type),
             INC(value3),
             INC(value4),
             INC(value5),
             INC(value6),
             CH("venue_name", 1, r.venue_name.str[0] += 1),
             CH("network_authentication_type", 1, r.network_authentication_type.str[0] += 1),
             CH("roaming_consortium", 1, r.roaming_consortium.str[0] += 1),
             CH("roaming_consortium_list", 1, r.roaming_consortium_list.str[0] += 1),
             INC(ipaddr_type_availability),
             CH("nai_realm_list", 1, r.nai_realm_list.str[0] += 1),
             CH("cellular_network_list", 1, r.cellular_network_list.str[0] += 1),
             CH("domain_name_list", 1, r.domain_name_list.str[0] += 1)}));
    }
    {
        using R = radioctl_cfg_role_config_ap;
        // The same fill and changes are written against radioctl_cfg_role_config_ap. They are
        // reused for the guest kind, whose size and functions come from
        // radioctl_cfg_role_config_guest.
        std::vector<Change> changes{
            CH("ssid", 1, r.ssid.ssid[0] += 1),
            INC(value),
            INC(features),
            INC(acs_control),
            CH("access_control", 1, r.access_control.macs.entries[0][0] += 1),
            INC(time_control.timeout_minutes)};
        kinds.push_back(CFG_KIND(role_config_ap, FILL(fill_config_ap(r)), changes));
        kinds.push_back(CFG_KIND(role_config_guest, FILL(fill_config_ap(r)), changes));
    }
    {
        using R = radioctl_cfg_role_config_hotspot;
        // The sign -1 change frees the hs20 block itself and nulls the pointer, so the kind's own
        // free does not see a dangling pointer.
        kinds.push_back(CFG_KIND(
            role_config_hotspot, FILL(fill_config_ap(r.ap); r.hs20 = alloc_filled(fill_hs20)), {
                CH("ap", 1, r.ap.ssid.len += 1), CH("ap", 1, append_mac(r.ap.access_control.macs)),
                    CH("hs20", 1, r.hs20->domain_name_list.str[0] += 1),
                    CH("hs20", -1, radioctl_cfg_wlan_hs20_extended_free(r.hs20); r.hs20 = nullptr)
            }));
    }
    {
        using R = radioctl_cfg_role_config_sta_uplink;
        kinds.push_back(CFG_KIND(
            role_config_sta_uplink, FILL(set_ssid(r.ssid, "up"); std::memset(r.bssid, 1, 6)),
            {CH("ssid", 1, r.ssid.ssid[1] += 1), CH("bssid", 1, r.bssid[0] += 1)}));
    }
    {
        using R = radioctl_cfg_role_config_sta;
        kinds.push_back(
            CFG_KIND(role_config_sta,
                     FILL(r.value = 1; r.uplink_configured = 1; set_ssid(r.uplink.ssid, "up");
                          std::memset(r.uplink.bssid, 1, 6); r.features = 3),
                     {INC(value), INC(uplink_configured), CH("uplink", 1, r.uplink.bssid[5] += 1),
                      INC(features)}));
    }
    {
        using R = radioctl_cfg_role_config_mld_ap;
        // The second affiliated role id, 256, does not fit in a byte.
        kinds.push_back(CFG_KIND(
            role_config_mld_ap,
            FILL(set_ssid(r.ssid, "mld"); fill_ids(r.affiliated_roles, {1, 256})),
            {CH("ssid", 1, r.ssid.len += 1), CH("ids.count", 1, append_id(r.affiliated_roles, 0)),
             CH("ids", 1, r.affiliated_roles.entries[1] += 1)}));
    }
    {
        using R = radioctl_cfg_role_config_mld_sta;
        // The table starts with the single id 8. One change appends id 0 and the other raises 8 to
        // 9.
        kinds.push_back(CFG_KIND(
            role_config_mld_sta, FILL(fill_ids(r.roles, {8})),
            {CH("ids.count", 1, append_id(r.roles, 0)), CH("ids", 1, r.roles.entries[0] += 1)}));
    }
    // Adds the six role kinds in this order, one for each opmode that make_role_config handles.
    for (uint8_t mode : {RADIOCTL_ROLE_OPMODE_AP_HOME, RADIOCTL_ROLE_OPMODE_AP_GUEST,
                         RADIOCTL_ROLE_OPMODE_ATACLIENT, RADIOCTL_ROLE_OPMODE_AP_HOTSPOT,
                         RADIOCTL_ROLE_OPMODE_AP_HOME_MLD, RADIOCTL_ROLE_OPMODE_REPEATER_MLD}) {
        kinds.push_back(role_kind(mode));
    }
    {
        using R = radioctl_cfg_owe_transition;
        // No change here is paired with sign -1, because the record holds no pointers.
        kinds.push_back(
            CFG_KIND(owe_transition, FILL(fill_owe(r)),
                     {INC(value1), INC(value2), INC(value3), CH("ssid", 1, r.ssid.ssid[2] += 1),
                      CH("bssid", 1, r.bssid[0] += 1)}));
    }
    {
        using R = radioctl_cfg_role_dynamic;
        // The owe changes first bump value3 inside the owned block, then free it and null the
        // pointer with sign -1.
        kinds.push_back(
            CFG_KIND(role_dynamic,
                     FILL(r.value1 = 1; r.value2 = 2; std::memset(r.mac, 3, 6); r.value3 = 4;
                          r.value4 = 5; r.value5 = 6; r.value6 = 7; std::memset(r.bytes, 8, 4);
                          r.owe_transition = alloc_filled(fill_owe); fill_ids(r.ids, {1, 2});
                          r.value7 = 9; r.value8 = 10),
                     {
                         INC(value1), INC(value2), CH("mac", 1, r.mac[0] += 1), INC(value3),
                             INC(value4), INC(value5), INC(value6), CH("bytes", 1, r.bytes[3] += 1),
                             CH("owe", 1, r.owe_transition->value3 += 1),
                             CH("owe", -1, radioctl_cfg_owe_transition_free(r.owe_transition);
                                r.owe_transition = nullptr),
                             CH("ids.count", 1, append_id(r.ids, 0)),
                             CH("ids", 1, r.ids.entries[0] += 1), INC(value7), INC(value8)
                     }));
    }
    {
        using R = radioctl_string_table;
        // The fill leaves {"one", nullptr, "three"} with count 3. The changes append "four",
        // replace the null entry with an empty string (sign 1), and null out "three" (sign -1).
        kinds.push_back(TABLE_KIND(string_table, radioctl_string_table,
                                   FILL(set_list(r.entries, r.count, {"one", "two"});
                                        replace_str(r.entries[1], nullptr);
                                        append_list(r.entries, r.count, "three")),
                                   {CH("count", 1, append_list(r.entries, r.count, "four")),
                                    CH("entries", 1, replace_str(r.entries[1], "")),
                                    CH("entries", -1, replace_str(r.entries[2], nullptr))}));
    }
    {
        using R = radioctl_id_table;
        // The table starts as {7, 9}. The entries change sets the second entry to 10.
        kinds.push_back(
            TABLE_KIND(id_table, radioctl_id_table, FILL(fill_ids(r, {7, 9})),
                       {CH("count", 1, append_id(r, 0)), CH("entries", 1, r.entries[1] = 10)}));
    }
    {
        using R = radioctl_mac_table;
        // Entry 2 starts at 0x21, so the entries change makes its first byte 0x22.
        kinds.push_back(
            TABLE_KIND(mac_table, radioctl_mac_table, FILL(fill_macs(r, 3)),
                       {CH("count", 1, append_mac(r)), CH("entries", 1, r.entries[2][0] += 1)}));
    }
    // Flags, by name, exactly the kinds whose fill makes no allocation. The renamed
    // auto_update_rule_opmode is listed on its own, and no role_opmode_ kind is flagged.
    for (RecordKind &k : kinds) {
        for (const char *plain :
             {"meshd_settings", "time_control", "repeating", "auto_update_role_opmode",
              "auto_update_feature", "auto_update_rule", "auto_update_rule_opmode", "hw", "radio",
              "radio_dynamic", "wlan_wps", "radius_server", "role_ap_time_control",
              "wlan_hs20_extended", "role_config_sta_uplink", "role_config_sta",
              "owe_transition"}) {
            if (k.name == plain)
                k.owns_nothing = true;
        }
    }
    // Names are unique except role_config_ap and role_config_guest, which share a fill and changes
    // but differ in size and functions.
    return kinds;
}
