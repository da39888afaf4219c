// airconfutil_test: one request of libairconf per run, printed in a fixed layout.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/sysinfo.h>
#include <unistd.h>

#include <airconf/airconf.h>
#include <toolcommon/toolcommon.h>

#include "le_bytes.h"
#include "radio_env_print.h"

namespace {

// Values given with -x. run accepts 1 through 12, so 1 and 7, which this enum leaves out, pass the
// range check but end with -1 in run's switch.
enum Mode {
    kScan = 2,
    kGetRadioEnv = 3,
    kScanNew = 4,
    kStaTbl = 5,
    kRepeaterMode = 6,
    kStatistics = 8,
    kAirtime = 9,
    kStaDisconnect = 10,
    kStaAuth = 11,
    kChanList = 12,
};

// Number of airtime pairs requested in the record's third word. The record is allocated with room
// for exactly this many, and all of them are printed.
constexpr int kAirtimePairs = 30;
// Room for channel entries. A count above this from the daemon is rejected so that the print loop
// stays inside the allocation.
constexpr int kChannels = 60;

// Writes to standard output like the rest of the report. With -h, run returns 0 after it; every
// other caller returns -1.
void usage(const char *prog) {
    std::printf("SCAN          :  %s -x %d -i <iface>\n", prog, kScan);
    std::printf("GET_RADIO_ENV :  %s -x %d -i <iface>\n", prog, kGetRadioEnv);
    std::printf("SCAN_NEW      :  %s -x %d -i <iface>\n", prog, kScanNew);
    std::printf("STA_TBL       :  %s -x %d -i <iface>\n", prog, kStaTbl);
    std::printf("STA_DISCONNECT:  %s -x %d -i <iface> -s <mac>\n", prog, kStaDisconnect);
    std::printf("STA_AUTH      :  %s -x %d -i <iface> -s <mac> -a <auth>\n", prog, kStaAuth);
    std::printf("                 auth: 0 set not authorized\n");
    std::printf("                 auth: 1 set authorized\n");
    std::printf("REPEATERMODE  :  %s -x %d -r <repeater mode>\n", prog, kRepeaterMode);
    std::printf("STATISTICS:   :  %s -x %d -i <iface>\n", prog, kStatistics);
    std::printf("AIRTIME       :  %s -x %d -i <wifi-iface>\n", prog, kAirtime);
    std::printf("CHAN_LIST     :  %s -x %d -b <band>\n", prog, kChanList);
    std::printf("                 band: '2.4' or '5.0'\n");
    std::printf("                 repeater mode: %2d ACTIVE\n", 1);
    std::printf("                 repeater mode: %2d AP only\n", 2);
    std::printf("                 repeater mode: %2d Off\n", 3);
}

// Six values or nothing: the address stays all zero otherwise. Each value is
// read into a full unsigned first, so no conversion writes past a byte.
void parse_mac(const char *text, uint8_t mac[6]) {
    unsigned v[6] = {};
    // %02x takes at most two hex digits per field. For "1ff:2:3" the first field reads "1f", then
    // the next 'f' fails to match ':', so sscanf returns 1 and mac keeps what it held.
    if (std::sscanf(text, "%02x:%02x:%02x:%02x:%02x:%02x", &v[0], &v[1], &v[2], &v[3], &v[4],
                    &v[5]) != 6)
        return;
    for (int i = 0; i < 6; ++i)
        mac[i] = static_cast<uint8_t>(v[i]);
}

// Prints the scan time and the parsed radio environment. Every failure is reported on standard
// output, and the function returns 0 on every path.
int radio_env(const char *iface) {
    const char *what = "wlan_get_env";
    uint32_t size = 0;
    // A null buffer asks only for the needed size. The size query is treated as answered only when
    // it returns 4; any other code is printed and the mode stops.
    int r = wlan_airconfutil_get_radio_env(iface, nullptr, &size);
    if (r != 4) {
        std::printf("ERR: %s: Get buffer size failed with 0x%08x\n", what,
                    static_cast<unsigned>(r));
        return 0;
    }
    // When the size is zero, one byte is allocated, so that a null return from malloc(0) is not
    // mistaken for an allocation failure.
    auto *buf = static_cast<uint8_t *>(std::malloc(size ? size : 1));
    if (!buf) {
        std::printf("ERR: %s: Alloc buffer of size 0x%08x failed.\n", what, size);
        return 0;
    }
    // The second call fills buf and may rewrite size. From here on, the size after this call
    // bounds everything printed.
    r = wlan_airconfutil_get_radio_env(iface, buf, &size);
    if (r != 0) {
        std::printf("ERR: %s: Query radio environment failed with 0x%08x\n", what,
                    static_cast<unsigned>(r));
        std::free(buf);
        return 0;
    }
    // The time is printed only when a whole header came back. Its field is read as a little-endian
    // 32-bit value.
    if (size >= WLAN_RADIO_ENV_HEADER_LEN) {
        time_t when =
            static_cast<time_t>(airconf::load_le32(buf + WLAN_RADIO_ENV_SCAN_TIME_LOW_AT));
        struct sysinfo info {};
        // The scan value is taken as seconds since boot. Adding the boot time (now minus uptime)
        // turns it into wall time: with uptime 1000 and a value of 4711, it shows now + 3711 s. If
        // sysinfo fails, the raw value is printed as seconds since the epoch.
        if (sysinfo(&info) == 0)
            when += time(nullptr) - info.uptime;
        // The ctime string already ends in a newline, so an empty line follows this one.
        std::printf("Last Scan Time: %s\n", ctime(&when));
    }
    // The printer checks its own bounds against size. What it finds does not change this
    // function's result.
    airconfutil::print_radio_env(stdout, buf, size);
    std::free(buf);
    return 0;
}

int station_table(const char *iface) {
    // A failed allocation returns -1 without printing anything.
    auto *table = static_cast<wlan_sta_tbl *>(std::calloc(1, sizeof(wlan_sta_tbl)));
    if (!table)
        return -1;
    if (wlan_get_sta_tbl2(iface, table) != 0) {
        std::printf("ERR: Get station table failed\n");
        std::free(table);
        return -1;
    }
    for (int i = 0; i < WLAN_STA_TBL_ENTRIES; ++i) {
        const wlan_sta_entry &e = table->entries[i];
        const uint8_t *m = e.hwaddr;
        // An all-zero address ends the table and is printed with STOP. If no entry has one, all
        // WLAN_STA_TBL_ENTRIES entries are printed.
        if (!(m[0] | m[1] | m[2] | m[3] | m[4] | m[5])) {
            std::printf("%02d: hwaddr=%02x:%02x:%02x:%02x:%02x:%02x -> STOP\n", i, m[0], m[1], m[2],
                        m[3], m[4], m[5]);
            break;
        }
        std::printf("%02d: hwaddr=%02x:%02x:%02x:%02x:%02x:%02x, state=%d, active_rate=%d\n", i,
                    m[0], m[1], m[2], m[3], m[4], m[5], static_cast<int>(e.state), e.active_rate);
        std::printf("  wme=0x%x, cipher=0x%x, rssi=%d, quality=%d, ssid:'%.32s'\n",
                    static_cast<unsigned>(e.wme), e.cipher, e.rssi, e.quality, e.ssid);
        std::printf("  channel=%d, freq=%d, wlan_mode=0x%x, flags=0x%x, flags_set=0x%x\n",
                    e.channel, e.freq, static_cast<unsigned>(e.wlan_mode),
                    static_cast<unsigned>(e.flags), static_cast<unsigned>(e.flags_set));
        std::printf("  streams_rx=%u, streams_tx=%u, channel_width=0x%u\n", e.streams_rx,
                    e.streams_tx, e.channel_width);
        // This line appears only for MU-MIMO stations, and the next only for a nonzero station
        // type.
        if (e.flags & WLAN_STA_FLAG_MU_MIMO)
            std::printf("  MU-MIMO capable, group=%u, position=%u\n", e.mu_mimo_group,
                        e.mu_mimo_position);
        if (e.station_type != 0)
            std::printf("  VEK: station-type=%d, capabilities=0x%0x\n", e.station_type,
                        static_cast<unsigned>(e.capabilities));
    }
    std::free(table);
    return 0;
}

int statistics(const char *iface) {
    radioctl_statistics s{};
    // Only a negative return counts as failure, so zero and positive results both print the table.
    if (wlan_airconfutil_get_statistics(iface, &s) < 0) {
        std::printf("Query statistics from intereface '%s' failed.\n", iface);
        return -1;
    }
    // Labels paired with counters, printed in this order. %-20s pads each label so the '=' signs
    // line up.
    const struct {
        const char *name;
        uint64_t value;
    } rows[] = {
        {"rx.unicast.bytes", s.rx.unicast.bytes},
        {"rx.unicast.packets", s.rx.unicast.packets},
        {"rx.unicast.errors", s.rx.unicast.errors},
        {"rx.unicast.dropped", s.rx.unicast.dropped},
        {"rx.multicast.bytes", s.rx.multicast.bytes},
        {"rx.multicast.packets", s.rx.multicast.packets},
        {"rx.multicast.errors", s.rx.multicast.errors},
        {"rx.multicast.dropped", s.rx.multicast.dropped},
        {"rx.collisions", s.rx.collisions},
        {"rx.err_length", s.rx.err_length},
        {"rx.err_over", s.rx.err_over},
        {"rx.err_crc", s.rx.err_crc},
        {"rx.err_frame", s.rx.err_frame},
        {"rx.err_fifo", s.rx.err_fifo},
        {"rx.err_missed", s.rx.err_missed},
        {"tx.unicast.bytes", s.tx.unicast.bytes},
        {"tx.unicast.packets", s.tx.unicast.packets},
        {"tx.unicast.errors", s.tx.unicast.errors},
        {"tx.unicast.dropped", s.tx.unicast.dropped},
        {"tx.multicast.bytes", s.tx.multicast.bytes},
        {"tx.multicast.packets", s.tx.multicast.packets},
        {"tx.multicast.errors", s.tx.multicast.errors},
        {"tx.multicast.dropped", s.tx.multicast.dropped},
        {"tx.err_aborted", s.tx.err_aborted},
        {"tx.err_carrier", s.tx.err_carrier},
        {"tx.err_fifo", s.tx.err_fifo},
        {"tx.err_heartbeat", s.tx.err_heartbeat},
        {"tx.err_window", s.tx.err_window},
    };
    std::printf("Interface statistics from '%s'\n", iface);
    for (const auto &row : rows)
        std::printf("  %-20s = %lld\n", row.name, static_cast<long long>(row.value));
    return 0;
}

int airtime(const char *radio) {
    // calloc leaves words[0] and all pairs zero. Any pair the daemon does not write prints as
    // zeros.
    auto *record = static_cast<wlan_airtime_log *>(
        std::calloc(1, sizeof(wlan_airtime_log) + kAirtimePairs * sizeof(wlan_airtime_pair)));
    if (!record) {
        std::printf("Failed - No mem.\n");
        return -1;
    }
    // Request words 1 and 2. Word 2 is the pair count and must match the room allocated above.
    record->words[1] = 1;
    record->words[2] = kAirtimePairs;
    int r = wlan_airconfutil_get_airtime_log(radio, record);
    if (r != 0) {
        std::printf("Query airtime failed with 0x%08x.\n", static_cast<unsigned>(r));
        std::free(record);
        return -1;
    }
    for (int i = 0; i < kAirtimePairs; ++i)
        std::printf("rxc=%d,txf=%d\n", record->pairs[i].rx_load, record->pairs[i].tx_load);
    std::free(record);
    return 0;
}

// count goes in as the capacity and comes back as the daemon's channel count.
int channel_list(int band) {
    auto *list = static_cast<wlan_channel_list *>(
        std::calloc(1, sizeof(wlan_channel_list) + kChannels * sizeof(wlan_channel_entry)));
    if (!list) {
        std::printf("Failed - No mem.\n");
        return -1;
    }
    list->count = kChannels;
    int r = wlan_airconfutil_get_channel_list(band, list);
    int result = 0;
    if (r != 0) {
        std::printf("Query channel list failed with 0x%08x.\n", static_cast<unsigned>(r));
        result = -1;
    } else if (list->count > kChannels) {
        std::printf("Invalid max. channel count: %d\n", static_cast<int>(list->count));
        result = -1;
    } else {
        for (uint32_t i = 0; i < list->count; ++i) {
            const wlan_channel_entry &e = list->entries[i];
            std::printf("chan=%d,freq=%d,mpow=%d,rpow=%d,caps=0x%08x,state=0x%08x,"
                        "user_flags=0x%08x\n",
                        static_cast<int>(e.channel), static_cast<int>(e.freq), e.max_power,
                        e.max_reg_power, e.caps, e.state, e.user_flags);
        }
    }
    std::free(list);
    return result;
}

// The report is the tool's whole result: one that could not be written all
// ends it with a failure and says so on standard error.
int run(int argc, char **argv) {
    // Defaults: repeater mode 1 when -r is absent, and band 0 meaning no valid -b was given.
    int mode = 0;
    const char *iface = nullptr;
    uint8_t mac[6] = {};
    int authorized = 0;
    int repeater_mode = 1;
    int band = 0;
    int c;
    // -m and -p take an argument but have no case, so they reach default and end in usage with -1.
    // For unknown letters getopt prints its own message on standard error.
    while ((c = getopt(argc, argv, "hx:m:p:i:r:s:a:b:")) != -1) {
        switch (c) {
        case 'h': usage(argv[0]); return 0;
        case 'x':
            // atoi yields 0 for text such as "five", which the range check then rejects.
            mode = std::atoi(optarg);
            if (mode < 1 || mode > 12) {
                usage(argv[0]);
                return -1;
            }
            break;
        case 'i': iface = optarg; break;
        // When -s is repeated, a later unparsable address leaves the earlier one in place.
        case 's': parse_mac(optarg, mac); break;
        // No range check is applied; the value goes to the library as parsed.
        case 'a': authorized = static_cast<int>(std::strtol(optarg, nullptr, 10)); break;
        case 'r':
            repeater_mode = std::atoi(optarg);
            if (repeater_mode < 1 || repeater_mode > 3) {
                std::printf("Invalid mode: %d\n", repeater_mode);
                return -1;
            }
            break;
        case 'b':
            if (std::strcmp(optarg, "2.4") == 0) {
                band = WLAN_BAND_2_4GHZ;
            } else if (std::strcmp(optarg, "5.0") == 0) {
                band = WLAN_BAND_5GHZ;
            } else {
                std::printf("Invalid band: %s\n", optarg);
                return -1;
            }
            break;
        default: usage(argv[0]); return -1;
        }
    }
    if (mode == 0) {
        usage(argv[0]);
        return -1;
    }
    // Called before the interface and band checks below.
    wlan_airconfutil_init();
    // Only repeater mode, channel list and the unassigned modes 1 and 7 run without -i.
    bool needs_iface = mode != kRepeaterMode && mode != kChanList && mode != 1 && mode != 7;
    if ((needs_iface && !iface) || (mode == kChanList && !band)) {
        usage(argv[0]);
        return -1;
    }
    int result = 0;
    // The request's result is only printed. run still returns 0, so the exit status is 0 even when
    // the daemon cannot be reached, and only argument errors give -1, seen as status 255.
    switch (mode) {
    case kScan: result = wlan_set_scan(iface); break;
    case kGetRadioEnv: result = radio_env(iface); break;
    case kScanNew: result = wlan_airconfutil_scan(iface); break;
    case kStaTbl: result = station_table(iface); break;
    case kRepeaterMode: result = wlan_repeater_set_mode(repeater_mode); break;
    case kStatistics: result = statistics(iface); break;
    case kAirtime: result = airtime(iface); break;
    case kStaDisconnect: result = wlan_station_disconnect(iface, mac); break;
    case kStaAuth: result = wlan_station_authorized(iface, mac, authorized); break;
    case kChanList: result = channel_list(band); break;
    default: return -1; // modes 1 and 7
    }
    wlan_airconfutil_deinit();
    std::printf("return code: %d\n", result);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    // A closed standard output would otherwise be the daemon's socket.
    if (!toolcommon::keep_standard_descriptors())
        return -1;
    // run's value goes through finish_output. The tests expect status 1 when the report could not
    // be written, while an option error keeps 255.
    return toolcommon::finish_output(run(argc, argv));
}
