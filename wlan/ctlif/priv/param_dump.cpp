// The INFO-level dump of a parameter list. Every value is read inside its own
// length, texts are cut at their length byte and their field, and keys, WPS
// device passwords and RADIUS secrets never reach a line.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include <radiodcommon/sysprt.h>
#include <radioctl/radioctl_str.h>

#include "param_values.h"
#include "radioctl/radioctl_priv.h"

namespace {

using radioctl_priv::Value;

// The dump's lines carry its name and one fixed line number.
constexpr const char *kFn = "dump_radioctl_param_list";
// Fills the "%s:%d: " prefix of every DUMP line, so all lines carry kFn and this same number
// whichever branch wrote them.
constexpr int kLine = 13;

// fmt is joined to the prefix by literal concatenation, so it must be a string literal;
// ##__VA_ARGS__ drops the trailing comma when a line has no arguments, as in "Empty param_list.".
#define DUMP_LINE(level, fmt, ...)                                                                 \
    _sysprt_print_i(nullptr, (level), "%s:%d: " fmt, kFn, kLine, ##__VA_ARGS__)
#define DUMP(fmt, ...) DUMP_LINE(SYSPRT_LEVEL_INFO, fmt, ##__VA_ARGS__)

// Selects the formatting branch in dump_one. Several ids share a kind and print their row name,
// while kinds such as hex32, uuid or wlan_mode print a fixed label, so giving one of those to
// another id would print the wrong label.
enum class Show : uint8_t {
    unknown,
    role_list,
    u8,
    u16,
    i16,
    u32,
    hex32,
    wlan_mode,
    channel_width,
    station_type,
    security,
    radio_band,
    features,
    pmf,
    radio_sub_band,
    channel_ex,
    key,
    wps_password,
    str8_quoted,
    str8,
    str16_quoted,
    mac_list,
    mac,
    uuid,
    radius,
    mimo,
    rate,
    connected,
    auto_update,
    medium_load,
    channel_info,
};

// One entry per parameter id; an id that no set call names keeps Show::unknown and a null name,
// and dump_one reports it as unknown before name is used.
struct Row {
    Show show = Show::unknown;
    const char *name = nullptr;
    uint16_t need = 0; // value bytes the line reads
};

// Largest id with a row; the table has kMaxId + 1 entries and dump_one maps any larger id to an
// empty Row instead of indexing.
constexpr uint32_t kMaxId = RADIOCTL_PARAM_ID_MLO_MODES_SUPPORTED;

// Built in a constant expression by an immediately called lambda, so an id above kMaxId stops
// compilation and an id listed twice keeps the last row written. need is the fewest value bytes
// dump_one requires, e.g. a 3-byte value for a u32 row prints as too short.
constexpr auto kRows = [] {
    std::array<Row, kMaxId + 1> r{};
    struct Named {
        uint32_t id;
        const char *name;
    };
    auto set = [&r](Show show, uint16_t need, std::initializer_list<Named> ids) {
        for (auto n : ids)
            r[n.id] = {show, n.name, need};
    };
    set(Show::role_list, 0, {{3, "role_list"}});
    set(Show::u8, 1,
        {{5, "enabled"},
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
         {84, "autochannel_plus_11a"}});
    set(Show::u16, 2,
        {{26, "wps_version"},
         {32, "wps_cfg_methods_supported"},
         {33, "wps_cfg_methods_enabled"},
         {37, "wps_last_cfg_error"},
         {50, "timeout_minutes"}});
    set(Show::i16, 2, {{38, "rssi"}, {45, "noise"}});
    set(Show::u32, 4,
        {{10, "channel"},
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
         {134, "mlo_modes_supported"}});
    set(Show::hex32, 4, {{42, "capabilities"}});
    set(Show::wlan_mode, 4, {{8, "wlan_mode"}});
    set(Show::channel_width, 2, {{9, "channel_width"}});
    set(Show::station_type, 1, {{14, "station_type"}});
    set(Show::security, 1, {{21, "security"}});
    set(Show::radio_band, 1, {{41, "radio_band"}});
    set(Show::features, 8, {{48, "features"}});
    set(Show::pmf, 1, {{93, "protected management frames"}});
    set(Show::radio_sub_band, 1, {{95, "radio_sub_band"}});
    set(Show::channel_ex, 12, {{11, "channel_ex"}});
    set(Show::key, 1, {{17, "key"}});
    set(Show::wps_password, 1, {{30, "wps_device_password"}});
    set(Show::str8_quoted, 1,
        {{19, "ssid"},
         {29, "wps_devicename"},
         {63, "roaming_consortium"},
         {73, "nai_realm_list"},
         {74, "cellular_network_list"},
         {75, "domain_name_list"},
         {76, "network_authentication_type"}});
    set(Show::str16_quoted, 2,
        {{60, "operator_friendly_name"},
         {61, "home_realm"},
         {64, "venue_name"},
         {72, "roaming_consortium_list"},
         {78, "connection_capability"},
         {79, "wan_metrics"}});
    set(Show::str8, 1, {{24, "owe_transition_ssid"}});
    set(Show::mac_list, radioctl_priv::kMacListHead, {{20, "mac_list"}});
    set(Show::mac, 6,
        {{23, "owe_transition_bssid"}, {47, "wds_master_mac"}, {62, "hessid"}, {125, "mac"}});
    set(Show::uuid, 16, {{31, "wps_uuid"}});
    set(Show::radius, radioctl_priv::kRadiusLen, {{81, "radius_server"}, {82, "radius_server"}});
    set(Show::mimo, 2, {{86, "mimo_streams"}});
    set(Show::rate, 4,
        {{87, "avg_tx_rate"}, {88, "avg_rx_rate"}, {89, "max_tx_rate"}, {90, "max_rx_rate"}});
    set(Show::connected, 4, {{91, "connected"}});
    set(Show::auto_update, 1, {{92, "auto update"}});
    set(Show::medium_load, 1, {{94, "medium channel load"}});
    set(Show::channel_info, 12, {{129, "channel_info"}});
    return r;
}();

// Length-prefixed text: at most its length, its field and the bytes present.
int text_len(uint32_t len, uint32_t field, uint32_t present) {
    // The smallest of the three becomes the %.*s precision, so nothing past the declared length,
    // the fixed field or the received bytes is printed; e.g. length byte 40, field 33 and 10 bytes
    // after the length byte give 10.
    return static_cast<int>(std::min({len, field, present}));
}

void dump_mac(const char *name, const uint8_t *m) {
    DUMP("%s = %02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX", name, m[0], m[1], m[2], m[3], m[4],
         m[5]);
}

// Called only after dump_one confirmed kRadiusLen bytes: index at offset 0, address version at 4,
// address bytes from 5, port at 21.
void dump_radius(const Value &v) {
    radioctl_ip_addr ip;
    ip.version = v.u8(4);
    std::memcpy(ip.addr, v.data() + 5, sizeof ip.addr);
    // The returned string is owned here and released with free once the line is written; a NULL
    // result prints as "---".
    char *addr = radioctl_addr_to_str(&ip);
    // The secret (bytes 23 onwards) is never read here.
    DUMP("radius_server = index: %d, addr: %s, port: %d, secret: %s", static_cast<int>(v.u32(0)),
         addr ? addr : "---", v.u16(21), "<secret>");
    std::free(addr);
}

void dump_mac_list(const Value &v) {
    // The count comes from the value itself, so it is checked against the bytes after the header
    // before any entry is read. Dividing the room instead of multiplying the count cannot
    // overflow, and rounding down ignores a partial trailing entry; the subtraction cannot wrap
    // because need covers the header.
    const uint32_t count = v.u32(2);
    if (count > (v.size() - radioctl_priv::kMacListHead) / RADIOCTL_MAC_ADDR_LEN) {
        DUMP("mac_list = <too short: %u bytes for %u entries>", v.size(), count);
        return;
    }
    DUMP("mac_list = type: %s, enabled: %d, number of entries: %d",
         radioctl_str_mac_access_type(v.u8(1)), v.u8(0), static_cast<int>(count));
    // Entry i starts after the header at i times RADIOCTL_MAC_ADDR_LEN; the check above keeps each
    // entry inside the value.
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *m = v.data() + radioctl_priv::kMacListHead + i * RADIOCTL_MAC_ADDR_LEN;
        DUMP("[%d]: %02hhX:%02hhX:%02hhX:%02hhX:%02hhX:%02hhX", static_cast<int>(i), m[0], m[1],
             m[2], m[3], m[4], m[5]);
    }
}

// Looks the id up, rejects unknown ids and values shorter than the row's need, then formats by
// kind; role_list, the texts and the MAC list also bound their reads by v.size().
void dump_one(uint32_t id, const Value &v) {
    const Row row = id <= kMaxId ? kRows[id] : Row{};
    if (row.show == Show::unknown) {
        DUMP("Unknown param of type '%d'", static_cast<int>(id));
        return;
    }
    if (!v.has(row.need)) {
        DUMP("%s = <too short: %u bytes>", row.name, v.size());
        return;
    }
    const uint8_t *d = v.data();
    switch (row.show) {
    case Show::unknown: break;
    case Show::role_list:
        DUMP("role_list: ");
        // need is 0, so an empty value prints only the header; one line follows per complete
        // 4-byte entry and trailing bytes are ignored, e.g. 10 bytes give the entries at 0 and 4.
        for (uint32_t i = 0; i + 4 <= v.size(); i += 4)
            DUMP("%d ", static_cast<int>(v.u32(i)));
        break;
    case Show::u8: DUMP("%s = %d", row.name, v.u8(0)); break;
    case Show::u16: DUMP("%s = %d", row.name, v.u16(0)); break;
    // Read as signed so rssi and noise print below zero, e.g. 0xFFB0 prints as -80.
    case Show::i16: DUMP("%s = %d", row.name, static_cast<int16_t>(v.u16(0))); break;
    case Show::u32: DUMP("%s = %d", row.name, static_cast<int>(v.u32(0))); break;
    case Show::hex32: DUMP("capabilities = %08X", v.u32(0)); break;
    case Show::wlan_mode: DUMP("wlan_mode = %s", radioctl_str_wlan_mode(v.u32(0))); break;
    case Show::channel_width:
        DUMP("channel_width = %s", radioctl_str_channel_width(v.u16(0)));
        break;
    case Show::station_type: DUMP("station_type = %s", radioctl_str_station_type(v.u8(0))); break;
    case Show::security: DUMP("security = %s", radioctl_str_security(v.u8(0))); break;
    case Show::radio_band: DUMP("radio_band = %s", radioctl_str_radio_band(v.u8(0))); break;
    case Show::features: DUMP("features = %s", radioctl_str_features(v.u64(0))); break;
    case Show::pmf: DUMP("protected management frames = %s", radioctl_str_pmf_mode(v.u8(0))); break;
    case Show::radio_sub_band:
        DUMP("radio_sub_band = %s", radioctl_str_radio_sub_band(v.u8(0)));
        break;
    case Show::channel_ex:
        // Printed order differs from stored order: primary is read at offset 8 and highest at
        // offset 4.
        DUMP("channel_ex = lowest: %d, primary: %d, highest: %d", static_cast<int>(v.u32(0)),
             static_cast<int>(v.u32(8)), static_cast<int>(v.u32(4)));
        break;
    // Only the length byte is printed; the key bytes are never read, which is why need stays 1.
    case Show::key: DUMP("key: <secret>, (len: %d)", v.u8(0)); break;
    case Show::wps_password: DUMP("wps_device_password = <secret>, (len: %d)", v.u8(0)); break;
    case Show::str8_quoted:
        // need of 1 guarantees the length byte, so v.size() - 1 cannot wrap; the text starts right
        // after that byte.
        DUMP("%s = \"%.*s\"", row.name, text_len(v.u8(0), 33, v.size() - 1), d + 1);
        break;
    case Show::str8: DUMP("%s = %.*s", row.name, text_len(v.u8(0), 33, v.size() - 1), d + 1); break;
    case Show::str16_quoted:
        // Two-byte length and a 129-byte field; need of 2 keeps v.size() - 2 from wrapping.
        DUMP("%s = \"%.*s\"", row.name, text_len(v.u16(0), 129, v.size() - 2), d + 2);
        break;
    case Show::mac_list: dump_mac_list(v); break;
    case Show::mac: dump_mac(row.name, d); break;
    case Show::uuid:
        DUMP("wps_uuid = %02hhX%02hhX%02hhX%02hhX-%02hhX%02hhX-%02hhX%02hhX-%02hhX%02hhX-"
             "%02hhX%02hhX%02hhX%02hhX%02hhX%02hhX",
             d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11], d[12], d[13],
             d[14], d[15]);
        break;
    case Show::radius: dump_radius(v); break;
    case Show::mimo: DUMP("mimo_streams = tx: %d, rx: %d", v.u8(0), v.u8(1)); break;
    // Integer division truncates, e.g. 866700 prints as 866MBit/s.
    case Show::rate: DUMP("%s = %uMBit/s", row.name, v.u32(0) / 1000); break;
    case Show::connected: DUMP("connected = %s", v.u32(0) ? "yes" : "no"); break;
    case Show::auto_update: DUMP("auto update = %s", v.u8(0) ? "yes" : "no"); break;
    case Show::medium_load: DUMP("medium channel load = %u%%", v.u8(0)); break;
    case Show::channel_info:
        DUMP("channel_info = primary: %u kHz, center: %u kHz, width: %s", v.u32(0), v.u32(4),
             radioctl_str_channel_width(v.u16(8)));
        break;
    }
}

} // namespace

// A NULL list and a failed iterator init each produce one line and stop; otherwise every parameter
// is dumped in the order the iterator yields it.
extern "C" void dump_radioctl_param_list(const radioctl_param_list *list) {
    if (!list) {
        DUMP("Empty param_list.");
        return;
    }
    radioctl_param_iterator it;
    if (radioctl_param_iterator_init(&it, list) != 0) {
        DUMP_LINE(SYSPRT_LEVEL_ERROR, "Failed to initialize param iterator.");
        return;
    }
    // The loop ends on a NULL parameter; each value is wrapped with its own length so dump_one's
    // reads are bounded by it.
    while (const radioctl_param *p = radioctl_param_iterator_next(&it))
        dump_one(p->id, Value(p->value, p->length));
}
