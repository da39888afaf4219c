// Configuration-manager simulator: answers transactions in group
// "coex_group", loads saved powerline settings into coex_manager's status
// block and stores the current ones, and takes its script line by line on
// standard input (one answer line per command, see README.md).
#include <cfgclient/cfgclient.h>
#include <coex/coex_layout.h>
#include <lineshm/lineshm.h>
#include <vekcsock/vekcsock_test.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <platform/sim_script.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Per-transaction state. The load and store flags only ever turn on: once a set asks for "load", a
// later set cannot clear it.
struct Pending {
    std::vector<std::string> sets; // "module key value"
    bool load = false, store = false;
};

// Indexed with operator[], so a set for a transaction that never had a begin still creates an
// entry and collects its sets.
std::map<std::string, Pending> g_trans; // by transaction text
// Filled by the "saved" command or by do_store, and copied into the block by do_load.
std::vector<SCoexSavedConfig> g_store;
// Every set line from all transactions since the last "sets" command, which empties it.
std::vector<std::string> g_log;
// Number of upcoming group ends that get no answer at all; their load or store still runs.
int g_silent = 0;
// Number of upcoming answered group ends that first get an extra answer, for the transaction text
// with ".other" appended and with status 1.
int g_foreign = 0;
// Status sent for answered group ends whose load and store succeeded; a failure sends 1 instead.
int g_status = 0;
dsl_shm_if *g_block = nullptr;

// Tries the lock up to 200 times, sleeping 500000 ns (0.5 ms) between tries, so it gives up after
// about 100 ms of waiting. Any nonzero result counts as busy.
bool lock(bool writer) {
    for (int i = 0; i < 200; ++i) {
        int r = writer ? dsl_shared_memory_interface_writer_try_lock(g_block, "cfgmgr_sim")
                       : dsl_shared_memory_interface_reader_try_lock(g_block, "cfgmgr_sim");
        if (r == 0)
            return true;
        timespec t{0, 500000};
        nanosleep(&t, nullptr);
    }
    return false;
}

// Registers the block once; after success g_block is set and later calls return at once. A failed
// registration is tried again on the next call.
bool attach() {
    return g_block ||
           dsl_shared_memory_interface_register(COEX_STATUS_KEY, COEX_STATUS_SIZE, &g_block) == 0;
}

// Takes the writer lock because it writes the saved area. The whole array is zeroed first, so
// slots past g_store's size read as empty, and entries beyond COEX_MAX_DEVICES are dropped.
// Example: 3 stored entries fill saved[0..2] and leave the rest zero.
bool do_load() {
    if (!attach() || !lock(true))
        return false;
    auto *b = static_cast<SCoexStatusBlock *>(dsl_shared_memory_interface_address(g_block));
    std::memset(b->saved, 0, sizeof b->saved);
    for (size_t i = 0; i < g_store.size() && i < COEX_MAX_DEVICES; ++i)
        b->saved[i] = g_store[i];
    dsl_shared_memory_interface_writer_unlock(g_block, "cfgmgr_sim");
    return true;
}

// A reader lock is enough because only the block is read; g_store is replaced by the qualifying
// devices of the current setup.
bool do_store() {
    if (!attach() || !lock(false))
        return false;
    auto *b = static_cast<SCoexStatusBlock *>(dsl_shared_memory_interface_address(g_block));
    g_store.clear();
    // The modulo keeps an out-of-range crnt_set inside the setup array.
    const SCoexSetup &s = b->setup[b->crnt_set % COEX_SETUPS];
    static const uint8_t zero[6] = {};
    // The settings worth keeping are back-off bands: adapters without any are
    // not stored (re-applying them would only remove a back-off).
    for (const SCoexDevStatus &d : s.dev) {
        // Skips unused slots (all-zero MAC) and devices whose first band has stop 0.
        if (!std::memcmp(d.mac, zero, 6) || d.psd[0].stop == 0)
            continue;
        SCoexSavedConfig c{};
        std::memcpy(c.mac, d.mac, 6);
        std::memcpy(c.band, d.psd, sizeof c.band);
        g_store.push_back(c);
    }
    dsl_shared_memory_interface_reader_unlock(g_block, "cfgmgr_sim");
    return true;
}

// Formats the commit answer into a 4096-byte buffer. A zero length means nothing is sent; sendto's
// result is ignored, and the message is freed in every case.
void answer(int fd, const sockaddr_un &to, socklen_t tolen, const std::string &trans, int status) {
    cm_msg *a = cm_msg_make_answer(trans.c_str(), CM_TRANS_GROUP_COMMIT, status);
    char buf[4096];
    unsigned n = cm_msg_format(a, buf, sizeof buf);
    if (n)
        sendto(fd, buf, n, 0, reinterpret_cast<const sockaddr *>(&to), tolen);
    msg_free(a);
}

// Handles one datagram per call. An empty or failed receive, or a message that does not parse, is
// dropped without an answer.
void serve(int fd) {
    char buf[4096];
    sockaddr_un from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &flen);
    if (n <= 0)
        return;
    cm_msg *m = cm_msg_parse(buf, static_cast<unsigned>(n));
    if (!m)
        return;
    std::string trans = msg_getTransaction(m);
    char group[64] = "", module[64] = "", key[128] = "", value[128] = "";
    msg_getField(m, "group", group, sizeof group);
    int type = msg_getType(m);
    // A repeated begin discards whatever the same transaction text had collected.
    if (type == CM_MSG_TRANS_GROUP_BEGIN) {
        g_trans[trans] = Pending{};
    } else if (type == CM_MSG_TRANS_SET) {
        msg_getField(m, "module", module, sizeof module);
        msg_getField(m, "key", key, sizeof key);
        msg_getField(m, "value", value, sizeof value);
        Pending &p = g_trans[trans];
        std::string set = std::string(group) + " " + module + " " + key + " " + value;
        p.sets.push_back(set);
        g_log.push_back(set);
        // Only the key coex_group/sar/settings/coex_ctrl with value "load" or "store" triggers
        // work; every other set is only recorded.
        if (!std::strcmp(group, "coex_group") && !std::strcmp(module, "sar") &&
            !std::strcmp(key, "settings/coex_ctrl")) {
            p.load = p.load || !std::strcmp(value, "load");
            p.store = p.store || !std::strcmp(value, "store");
        }
    } else if (type == CM_MSG_TRANS_GROUP_END) {
        // Copied before the erase. An end without a begin gets a default Pending, so it does no
        // work and is still answered.
        Pending p = g_trans[trans];
        g_trans.erase(trans);
        // Load runs before store. If load fails, short-circuiting skips the store and ok is false.
        bool ok = (!p.load || do_load()) && (!p.store || do_store());
        // A silent end consumes only g_silent, never g_foreign.
        if (g_silent > 0) {
            --g_silent;
        } else {
            if (g_foreign > 0) {
                --g_foreign;
                answer(fd, from, flen, trans + ".other", 1);
            }
            answer(fd, from, flen, trans, ok ? g_status : 1);
        }
    }
    msg_free(m);
}

// Runs one script line and returns its answer line. A numeric argument that fails to parse leaves
// the extracted value as 0 (C++11 stream rules), so "silent" with no number sets 0.
std::string command(const std::string &line) {
    std::stringstream ss(line);
    std::string cmd;
    ss >> cmd;
    if (cmd == "silent") {
        ss >> g_silent;
    } else if (cmd == "foreign") {
        ss >> g_foreign;
    } else if (cmd == "status") {
        ss >> g_status;
    } else if (cmd == "saved") {
        // saved MAC [START:ATT:STOP:ATT ...]
        std::string mac;
        ss >> mac;
        // The MAC takes six hex fields, each cut to 8 bits. At most COEX_BANDS band tokens are
        // read, and any extra ones are ignored. Fields a token lacks stay 0. Example:
        // "100:-3:200:-5" gives start 100, att_start -3, stop 200, att_stop -5. The entry is
        // appended to what is already there.
        SCoexSavedConfig c{};
        unsigned v[6];
        if (std::sscanf(mac.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4],
                        &v[5]) != 6)
            return "err mac";
        for (int i = 0; i < 6; ++i)
            c.mac[i] = static_cast<uint8_t>(v[i]);
        std::string band;
        for (unsigned k = 0; k < COEX_BANDS && ss >> band; ++k) {
            unsigned long s = 0, e = 0;
            int a = 0, b = 0;
            std::sscanf(band.c_str(), "%lu:%d:%lu:%d", &s, &a, &e, &b);
            c.band[k].start = static_cast<uint32_t>(s);
            c.band[k].att_start = static_cast<int8_t>(a);
            c.band[k].stop = static_cast<uint32_t>(e);
            c.band[k].att_stop = static_cast<int8_t>(b);
        }
        g_store.push_back(c);
    } else if (cmd == "clear") {
        g_store.clear();
    } else if (cmd == "stored") {
        // Each entry becomes " mac" followed by ",start:att:stop:att" for each band with a nonzero
        // stop, e.g. "stored 00:11:22:33:44:55,100:-3:200:-5".
        std::string s = "stored";
        for (const auto &c : g_store) {
            char b[32];
            std::snprintf(b, sizeof b, " %02x:%02x:%02x:%02x:%02x:%02x", c.mac[0], c.mac[1],
                          c.mac[2], c.mac[3], c.mac[4], c.mac[5]);
            s += b;
            // Appended piece by piece: g++ 12 at -O3 takes "," + std::string for
            // an overlapping copy.
            for (const auto &band : c.band)
                if (band.stop) {
                    s += ',';
                    s += std::to_string(band.start);
                    s += ':';
                    s += std::to_string(band.att_start);
                    s += ':';
                    s += std::to_string(band.stop);
                    s += ':';
                    s += std::to_string(band.att_stop);
                }
        }
        return s;
    } else if (cmd == "sets") {
        // Each logged set appears in brackets, and the log is then emptied, so the next "sets"
        // shows only newer ones.
        std::string s = "sets";
        for (const auto &x : g_log)
            s += " [" + x + "]";
        g_log.clear();
        return s;
    } else {
        // An unknown command changes no state.
        return "err unknown";
    }
    return "ok";
}

} // namespace

// Removes any socket file left at CM_MANAGER_PATH before binding the datagram socket there; a
// failed mkdir is not checked. Readiness is signalled only after the bind succeeds. The loop
// serves a pending datagram before a pending script line, and stops on a poll error other than
// EINTR or when the script input ends.
int main() {
    mkdir(CM_ENDPOINT_DIR, 0770);
    unlink(CM_MANAGER_PATH);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, CM_MANAGER_PATH, sizeof a.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        std::perror("cfgmgr_sim: socket");
        return 1;
    }
    platform::CSimScript input(command);
    platform::CSimScript::ready();
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
        if (csock_test_clock_poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents & POLLIN)
            serve(fd);
        if (fds[0].revents && !input.serve())
            break;
    }
    close(fd);
    unlink(CM_MANAGER_PATH);
    dsl_shared_memory_interface_unregister(g_block);
    return 0;
}
