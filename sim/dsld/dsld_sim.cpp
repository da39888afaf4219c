// DSL daemon simulator: keeps the line-data block of the DSL subsystem
// filled, refreshes it when the event channel "coex_dsl_stat" is triggered,
// and takes its script line by line on standard input (one answer line per
// command, see README.md).
#include <lineshm/dsl_block.h>
#include <lineshm/lineshm.h>
#include <linemath/linemath.h>
#include <vekcsock/vekcsock_test.h>
#include <vekevent/vek_event.h>

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <platform/sim_script.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Read on every block write; it must hold a MAC followed by two millisecond timestamps.
constexpr const char *kTrafficFile = "/var/run/powerlined/traffic";

// An SNR reduction of db over tones from..to inclusive. It applies only while the traffic file
// names this MAC.
struct Dip {
    std::string mac; // lower-case hex without separators
    unsigned from, to;
    int db;
};

// Script-controlled line values, all copied into the block on each write. By default the line is
// in showtime at rate 100000, with SNR 40 on every tone.
struct Line {
    uint8_t state = DSL_LINE_SHOWTIME;
    uint8_t tone_param = 1, band_plan = 9;
    uint16_t group = 32, peak = 0;
    uint32_t rate = 100000, crc_down = 0, crc_up = 0;
    uint16_t resync = 0;
    int16_t mad = 0;
    std::array<int16_t, 5> mpd{}, mpu{};
    std::array<int8_t, DSL_BLOCK_TONES> snr, max, min;
    Line() {
        snr.fill(40);
        max.fill(40);
        min.fill(40);
    }
};

Line g_line;
std::vector<Dip> g_dips;
dsl_shm_if *g_block = nullptr;
// While set, triggers are still counted but do not rewrite the block.
bool g_hold = false;
// g_triggers counts event reads; g_writes counts successful block writes from any source.
unsigned g_triggers = 0, g_writes = 0;

// Returns the MAC only while now is strictly between since and until; a missing or malformed file
// gives an empty string. Example: since 1000, until 5000 gives the MAC at now 3000 but nothing at
// now 5000.
std::string sending_target() {
    std::ifstream f(kTrafficFile);
    std::string mac;
    unsigned long long since = 0, until = 0;
    if (!(f >> mac >> since >> until))
        return {};
    // Only data taken after the traffic began show it, however the two
    // simulators' reactions to one request interleave.
    uint64_t now = dsl_utils_common_get_curr_timestamp_in_msecs();
    return since < now && now < until ? mac : std::string{};
}

// Stores v's bytes in host order at a byte offset, with no alignment needed.
template <typename T>
void put(uint8_t *b, unsigned off, T v) {
    std::memcpy(b + off, &v, sizeof v);
}

// Retries only while the lock reports -EBUSY, up to 200 times 0.5 ms apart; any other error
// returns false at once.
bool write_block() {
    int r = -EBUSY;
    for (int i = 0; i < 200 && r == -EBUSY; ++i) {
        r = dsl_shared_memory_interface_writer_try_lock(g_block, "dsld_sim");
        if (r == -EBUSY) {
            timespec t{0, 500000};
            nanosleep(&t, nullptr);
        }
    }
    if (r != 0)
        return false;
    auto *b = static_cast<uint8_t *>(dsl_shared_memory_interface_address(g_block));
    // Dips are applied to a copy, so g_line.snr keeps the undipped values for later writes.
    std::array<int8_t, DSL_BLOCK_TONES> snr = g_line.snr;
    std::string target = sending_target();
    for (const Dip &d : g_dips)
        if (d.mac == target)
            for (unsigned t = d.from; t <= d.to && t < DSL_BLOCK_TONES; ++t)
                snr[t] = static_cast<int8_t>(std::max(-128, snr[t] - d.db));
    b[DSL_OFF_LINE_STATE] = g_line.state;
    b[DSL_OFF_TONE_PARAM] = g_line.tone_param;
    put(b, DSL_OFF_DS_RATE, g_line.rate);
    put(b, DSL_OFF_MAD, g_line.mad);
    std::memcpy(b + DSL_OFF_MPD, g_line.mpd.data(), sizeof g_line.mpd);
    std::memcpy(b + DSL_OFF_MPU, g_line.mpu.data(), sizeof g_line.mpu);
    put(b, DSL_OFF_US_CRC, g_line.crc_up);
    put(b, DSL_OFF_DS_CRC, g_line.crc_down);
    put(b, DSL_OFF_PEAK_PARAM, g_line.peak);
    put(b, DSL_OFF_GROUP_SIZE, g_line.group);
    std::memcpy(b + DSL_OFF_SNR, snr.data(), snr.size());
    b[DSL_OFF_BAND_PLAN] = g_line.band_plan;
    std::memcpy(b + DSL_OFF_SNR_MAX, g_line.max.data(), g_line.max.size());
    std::memcpy(b + DSL_OFF_SNR_MIN, g_line.min.data(), g_line.min.size());
    // Stamps the data with the current time on each write.
    put(b, DSL_OFF_DATA_TIME, dsl_utils_common_get_curr_timestamp_in_msecs());
    put(b, DSL_OFF_RESYNC, g_line.resync);
    dsl_shared_memory_interface_writer_unlock(g_block, "dsld_sim");
    ++g_writes;
    return true;
}

// "N" sets, "+N" and "-N" step.
template <typename T>
void set_or_step(T &v, const std::string &s) {
    // Base 0 also accepts hex such as "0x10", and unparsable text gives 0. Because a leading sign
    // means a step, a negative absolute value cannot be set. Example: rate 100000 with "-500"
    // becomes 99500.
    long n = std::strtol(s.c_str(), nullptr, 0);
    if (!s.empty() && (s[0] == '+' || s[0] == '-'))
        v = static_cast<T>(static_cast<long>(v) + n);
    else
        v = static_cast<T>(n);
}

// Sets tones from..to inclusive, clipped to the array. Numbers that are missing stay 0, and if to
// is below from nothing changes.
void fill(std::array<int8_t, DSL_BLOCK_TONES> &t, std::stringstream &ss) {
    unsigned from = 0, to = 0;
    int v = 0;
    ss >> from >> to >> v;
    for (unsigned i = from; i <= to && i < t.size(); ++i)
        t[i] = static_cast<int8_t>(v);
}

std::string command(const std::string &line) {
    std::stringstream ss(line);
    std::string cmd, a;
    ss >> cmd;
    if (cmd == "state") {
        ss >> a;
        set_or_step(g_line.state, a);
    } else if (cmd == "rate") {
        ss >> a;
        set_or_step(g_line.rate, a);
    } else if (cmd == "crc") {
        std::string up;
        // The upstream count is optional; without it only the downstream count changes.
        ss >> a >> up;
        set_or_step(g_line.crc_down, a);
        if (!up.empty())
            set_or_step(g_line.crc_up, up);
    } else if (cmd == "resync") {
        ss >> a;
        set_or_step(g_line.resync, a);
    } else if (cmd == "mad") {
        // Set as given, with no step form.
        ss >> g_line.mad;
    } else if (cmd == "mpd" || cmd == "mpu") {
        auto &v = cmd == "mpd" ? g_line.mpd : g_line.mpu;
        for (auto &x : v)
            ss >> x;
    } else if (cmd == "snr") {
        fill(g_line.snr, ss);
    } else if (cmd == "max") {
        fill(g_line.max, ss);
    } else if (cmd == "min") {
        fill(g_line.min, ss);
    } else if (cmd == "params") {
        // All four values are rewritten; trailing numbers left out fall back to 1, 9, 32 and 0,
        // not to the current values.
        unsigned tone = 1, plan = 9, group = 32, peak = 0;
        ss >> tone >> plan >> group >> peak;
        g_line.tone_param = static_cast<uint8_t>(tone);
        g_line.band_plan = static_cast<uint8_t>(plan);
        g_line.group = static_cast<uint16_t>(group);
        g_line.peak = static_cast<uint16_t>(peak);
    } else if (cmd == "dip") {
        Dip d{};
        std::string mac;
        ss >> mac >> d.from >> d.to >> d.db;
        // Colons are dropped and letters lower-cased, so "00:AA:..." matches a target written
        // "00aa...".
        for (char c : mac)
            if (c != ':')
                d.mac += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        g_dips.push_back(d);
    } else if (cmd == "nodips") {
        g_dips.clear();
    } else if (cmd == "hold") {
        int h = 0;
        ss >> h;
        g_hold = h != 0;
    } else if (cmd == "clock") {
        unsigned long long ms = 0;
        ss >> ms;
        // Hands the given millisecond value to the test clock.
        csock_test_clock_install(ms);
    } else if (cmd == "write") {
        // Writes at once, even while hold is on.
        return write_block() ? "ok" : "err lock";
    } else if (cmd == "triggers") {
        // Answer form: "triggers <event reads> <successful writes>".
        return "triggers " + std::to_string(g_triggers) + " " + std::to_string(g_writes);
    } else {
        return "err unknown";
    }
    return "ok";
}

} // namespace

int main(int argc, char **argv) {
    const char *script = nullptr;
    // Only a --script followed by a value counts, and the last such one wins.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--script")
            script = argv[++i];
    if (int r = dsl_shared_memory_interface_register(DSL_BLOCK_KEY, DSL_BLOCK_SIZE, &g_block);
        r != 0) {
        std::fprintf(stderr, "dsld_sim: block: %s\n", std::strerror(-r));
        return 1;
    }
    // A result below 1 is a failure, and its negation is reported as an errno value.
    int ev = vek_event_register20("coex_dsl_stat", 1, 16);
    if (ev < 1) {
        std::fprintf(stderr, "dsld_sim: event channel: %s\n", std::strerror(-ev));
        return 1;
    }
    // Script lines run before the first write, so the initial block already reflects them. Empty
    // lines and lines starting with '#' are skipped, and their answers are discarded.
    if (script) {
        std::ifstream f(script);
        std::string l;
        while (std::getline(f, l))
            if (!l.empty() && l[0] != '#')
                command(l);
    }
    write_block();
    platform::CSimScript input(command);
    platform::CSimScript::ready();
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {ev, POLLIN, 0}};
        if (csock_test_clock_poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN) {
            uint32_t bits[16];
            // The words read are not looked at; only the fact of a read counts as a trigger.
            if (read(ev, bits, sizeof bits) > 0) {
                ++g_triggers;
                if (!g_hold)
                    write_block();
            }
        }
        if (fds[0].revents && !input.serve())
            break;
    }
    vek_event_release(ev);
    dsl_shared_memory_interface_unregister(g_block);
    return 0;
}
