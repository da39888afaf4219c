// Scenario file reader.
#include "scenario.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace radiod_sim {
namespace {

using nlohmann::json;

// Numbers may be written as JSON numbers or as texts ("0x80000002", "-5").
long long number(const json &v) {
    // JSON integers are returned as they are; unsigned ones above the long long range wrap when
    // cast.
    if (v.is_number_integer())
        return v.get<long long>();
    if (v.is_number_unsigned())
        return static_cast<long long>(v.get<unsigned long long>());
    if (v.is_string()) {
        const std::string s = v.get<std::string>();
        char *end = nullptr;
        // Base 0 lets strtoll take decimal, "0x" hex and leading-zero octal. A text is accepted
        // only when it is non-empty and fully consumed, so "0x80000002" gives 2147483650 and "-5"
        // gives -5, while "12abc" falls through.
        long long n = std::strtoll(s.c_str(), &end, 0);
        if (!s.empty() && end && *end == '\0')
            return n;
        if (s.size() > 2 && (s[0] == '0') && (s[1] == 'x' || s[1] == 'X')) {
            unsigned long long u = std::strtoull(s.c_str(), &end, 16);
            if (end && *end == '\0')
                return static_cast<long long>(u);
        }
    }
    // Booleans, null, arrays, objects and partly numeric texts end here. load_scenario catches the
    // exception and reports its message as the error.
    throw std::runtime_error("not a number: " + v.dump());
}

template <class T>
T get(const json &obj, const char *key, T fallback) {
    // A missing key returns the fallback unchanged. A present key goes through number() and a
    // plain cast, so out-of-range values are cut to fit T: for example, "value": 300 read as
    // uint8_t becomes 44.
    auto it = obj.find(key);
    return it == obj.end() ? fallback : static_cast<T>(number(*it));
}

// Each of the six fields is read as hex and cast to a byte, so a field above ff keeps only its low
// byte. A non-string value makes get<std::string> throw.
void parse_mac(const json &v, uint8_t out[RADIOCTL_MAC_ADDR_LEN]) {
    unsigned b[6];
    const std::string s = v.get<std::string>();
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
        throw std::runtime_error("not a MAC address: " + s);
    for (int i = 0; i < 6; ++i)
        out[i] = static_cast<uint8_t>(b[i]);
}

// When "centre" is absent it copies primary, so {"primary": 36} gives centre 36 as well. The width
// defaults to the 20 constant.
radioctl_channel_info channel_info(const json &v) {
    radioctl_channel_info ci{};
    ci.primary = get<uint32_t>(v, "primary", 0);
    ci.centre = get<uint32_t>(v, "centre", ci.primary);
    ci.width = get<uint16_t>(v, "width", RADIOCTL_CHANNEL_WIDTH_20);
    ci.puncture_map = get<uint16_t>(v, "puncture_map", 0);
    return ci;
}

// An entry with "repeat": n stands for n entries, each made by step(i).
template <class Entry, class Make>
void entries(const json &obj, const char *key, std::vector<Entry> &out, Make make) {
    // A missing key adds nothing. Each item gets expanded by its own "repeat" (default 1), and a
    // repeat of zero or less adds none. make is called with indices 0 to n-1 in order.
    auto it = obj.find(key);
    if (it == obj.end())
        return;
    for (const json &e : *it) {
        long long n = get<long long>(e, "repeat", 1);
        for (long long i = 0; i < n; ++i)
            out.push_back(make(e, static_cast<uint32_t>(i)));
    }
}

radioctl_channel_entry channel_entry(const json &e, uint32_t i) {
    radioctl_channel_entry c{};
    // The index is multiplied by the step, 20000 by default, in unsigned arithmetic. For example,
    // "freq": 1000, "freq_step": 5, "repeat": 3 yields 1000, 1005 and 1010.
    c.frequency = get<uint32_t>(e, "freq", 0) + i * get<uint32_t>(e, "freq_step", 20000);
    c.max_power = get<int16_t>(e, "max_power", 0);
    c.max_reg_power = get<int16_t>(e, "max_reg_power", 0);
    c.capabilities = get<uint32_t>(e, "caps", 0);
    c.state = get<uint32_t>(e, "state", 0);
    c.user_flags = get<uint32_t>(e, "user_flags", 0);
    return c;
}

radioctl_scan_entry scan_entry(const json &e, uint32_t i) {
    radioctl_scan_entry s{};
    s.wlan_mode = get<uint32_t>(e, "wlan_mode", 0);
    s.value = get<uint8_t>(e, "value", 0);
    if (e.contains("bssid"))
        parse_mac(e["bssid"], s.bssid);
    // The repeat index is added to the last byte only, wrapping at 256 with no carry. Without
    // "bssid" the address is all zero plus the index.
    s.bssid[5] = static_cast<uint8_t>(s.bssid[5] + i);
    const std::string ssid = e.value("ssid", std::string());
    // At most the buffer size minus one bytes are copied, so the last byte stays zero from
    // value-initialisation and longer texts are cut.
    std::memcpy(s.ssid.ssid, ssid.data(), std::min(ssid.size(), sizeof s.ssid.ssid - 1));
    // The length byte as the daemon sends it, which need not match the text.
    s.ssid.len = get<uint8_t>(e, "ssid_len", static_cast<uint8_t>(ssid.size()));
    if (e.contains("channel"))
        s.channel = channel_info(e["channel"]);
    s.rssi = get<int16_t>(e, "rssi", 0);
    s.capabilities = get<uint32_t>(e, "capabilities", 0);
    return s;
}

radioctl_station_entry station(const json &e, uint32_t i) {
    radioctl_station_entry s{};
    s.state = get<uint32_t>(e, "state", 4);
    s.type = get<uint8_t>(e, "type", 3);
    s.wlan_mode = get<uint32_t>(e, "wlan_mode", 0);
    s.cipher = get<uint8_t>(e, "cipher", 0);
    if (e.contains("mac"))
        parse_mac(e["mac"], s.mac);
    // The index is split across two bytes: index 300 adds 1 to byte 4 and 44 to byte 5. Neither
    // addition carries into the byte before.
    s.mac[4] = static_cast<uint8_t>(s.mac[4] + (i >> 8));
    s.mac[5] = static_cast<uint8_t>(s.mac[5] + i);
    s.quality = get<int16_t>(e, "quality", 0);
    if (e.contains("channel"))
        s.channel = channel_info(e["channel"]);
    s.rssi = get<int16_t>(e, "rssi", 0);
    // Only the first six values are taken; extra ones are ignored and missing ones stay zero.
    if (e.contains("values"))
        for (std::size_t k = 0; k < 6 && k < e["values"].size(); ++k)
            s.values[k] = static_cast<uint32_t>(number(e["values"][k]));
    s.tx_streams = get<uint8_t>(e, "tx_streams", 0);
    s.rx_streams = get<uint8_t>(e, "rx_streams", 0);
    s.mu_mimo_group = get<uint8_t>(e, "mu_mimo_group", 0);
    s.mu_mimo_position = get<uint8_t>(e, "mu_mimo_position", 0);
    s.flags = get<uint32_t>(e, "flags", 0);
    s.vendor_capabilities = get<uint32_t>(e, "vendor_capabilities", 0);
    return s;
}

// Only channels and scan entries use the repeat index. The noise-floor and radar makers ignore it,
// so their repeats are identical copies.
Radio radio(const json &r) {
    Radio out;
    out.id = get<int32_t>(r, "id", 0);
    out.name = r.value("name", std::string());
    out.band = get<uint8_t>(r, "band", 0);
    entries(r, "channels", out.channels, channel_entry);
    entries(r, "noise_floor", out.noise_floor, [](const json &e, uint32_t) {
        radioctl_noisefloor_entry n{};
        n.frequency = get<uint32_t>(e, "freq", 0);
        n.anpi = get<uint8_t>(e, "anpi", 0);
        n.value = get<uint8_t>(e, "value", 0);
        return n;
    });
    entries(r, "radar", out.radar, [](const json &e, uint32_t) {
        return radioctl_radar_event_entry{get<uint32_t>(e, "freq", 0),
                                          get<uint32_t>(e, "blocked_ms", 0)};
    });
    if (r.contains("scan")) {
        const json &s = r["scan"];
        out.scan_value = get<int32_t>(s, "value", 0);
        out.scan_time = get<uint64_t>(s, "time", 0);
        entries(s, "entries", out.scan, scan_entry);
    }
    // Each load item must be an array of at least two numbers; at() throws on shorter ones.
    if (r.contains("load"))
        for (const json &pair : r["load"])
            out.load.push_back({static_cast<uint8_t>(number(pair.at(0))),
                                static_cast<uint8_t>(number(pair.at(1)))});
    return out;
}

// The radio is looked up by name among the radios already read, and the last match wins. With no
// match, band and radio_id fall back to 0 unless given explicitly.
Role role(const json &r, const std::vector<Radio> &radios) {
    Role out;
    out.ifname = r.value("ifname", std::string());
    out.radio_name = r.value("radio", std::string());
    const Radio *of = nullptr;
    for (const Radio &x : radios)
        if (x.name == out.radio_name)
            of = &x;
    radioctl_role &ro = out.role;
    ro.id = get<int32_t>(r, "id", 0);
    ro.value1 = get<int32_t>(r, "value1", 0);
    ro.band = get<uint8_t>(r, "band", of ? of->band : 0);
    ro.radio_id = get<int32_t>(r, "radio_id", of ? of->id : 0);
    if (r.contains("config")) {
        const json &c = r["config"];
        // These optionals are set only when their key is present, so absent settings stay empty.
        if (c.contains("wlan_mode"))
            out.wlan_mode = get<uint32_t>(c, "wlan_mode", 0);
        if (c.contains("radioband"))
            out.radioband = get<uint8_t>(c, "radioband", 0);
    }
    if (r.contains("state")) {
        const json &s = r["state"];
        // Without "role_state", the value keeps the Role default of 11.
        out.role_state = get<uint16_t>(s, "role_state", out.role_state);
        if (s.contains("channel_ex")) {
            const json &x = s["channel_ex"];
            out.channel_ex = ChannelEx{static_cast<uint32_t>(number(x.at(0))),
                                       static_cast<uint32_t>(number(x.at(1))),
                                       static_cast<uint32_t>(number(x.at(2)))};
        }
        if (s.contains("channel_info"))
            out.channel_info = channel_info(s["channel_info"]);
        if (s.contains("mimo")) {
            std::vector<uint8_t> m;
            for (const json &b : s["mimo"])
                m.push_back(static_cast<uint8_t>(number(b)));
            out.mimo = m;
        }
        if (s.contains("capabilities"))
            out.capabilities = get<uint32_t>(s, "capabilities", 0);
    }
    entries(r, "stations", out.stations, station);
    if (r.contains("stats")) {
        const json &st = r["stats"];
        // Exactly 28 counters are required. They are written in order into stats viewed as
        // consecutive 64-bit words.
        if (st.size() != 28)
            throw std::runtime_error("stats need 28 counters");
        auto *counters = reinterpret_cast<uint64_t *>(&out.stats);
        for (std::size_t i = 0; i < 28; ++i)
            counters[i] = static_cast<uint64_t>(number(st[i]));
    }
    return out;
}

} // namespace

// This is a linear search where the first matching id wins. The pointer stays valid only while
// radios is not changed.
const Radio *Scenario::radio(int32_t id) const {
    for (const Radio &r : radios)
        if (r.id == id)
            return &r;
    return nullptr;
}

// Matches on the id inside the role record, again returning the first hit.
const Role *Scenario::role(int32_t id) const {
    for (const Role &r : roles)
        if (r.role.id == id)
            return &r;
    return nullptr;
}

// The scenario is built in a local and moved into *out only on success, so a failure leaves *out
// untouched. *error is written only on failure.
bool load_scenario(const std::string &path, Scenario *out, std::string *error) {
    try {
        std::ifstream in(path);
        if (!in)
            throw std::runtime_error("cannot open " + path);
        // Both parse errors from the JSON library and type errors from its get calls derive from
        // std::exception, so the catch below reports them.
        json doc = json::parse(in);
        Scenario s;
        if (doc.contains("radios"))
            for (const json &r : doc["radios"])
                s.radios.push_back(radio(r));
        // Roles are read after all radios, so a role can name any radio in the file regardless of
        // order.
        if (doc.contains("roles"))
            for (const json &r : doc["roles"])
                s.roles.push_back(role(r, s.radios));
        if (doc.contains("faults"))
            for (const auto &[name, f] : doc["faults"].items()) {
                Fault fault;
                fault.delay_ms = get<unsigned>(f, "delay_ms", 0);
                if (f.contains("status")) {
                    fault.status = static_cast<int32_t>(number(f["status"]));
                    fault.has_status = true;
                }
                fault.no_answer = f.value("no_answer", false);
                fault.late = f.value("late", false);
                fault.drop = f.value("drop", false);
                // The defaults of -1 match Fault's own: no forced exit, and the fault applies to
                // every request.
                fault.exit_status = get<int>(f, "exit", -1);
                fault.count = get<int>(f, "count", -1);
                s.faults[name] = fault;
            }
        *out = std::move(s);
        // The role records point at their own names.
        for (Role &r : out->roles) {
            // These pointers are set only after the move, because moving a short std::string can
            // change where its data lives. Any later copy of the roles or reallocation of the
            // vector also needs them reset.
            r.role.ifname = r.ifname.data();
            r.role.radio_name = r.radio_name.data();
        }
        return true;
    } catch (const std::exception &e) {
        *error = e.what();
        return false;
    }
}

} // namespace radiod_sim
