// powerlined simulator: serves the service interface on its socket with
// scripted adapters and results, and takes its script line by line on
// standard input (one answer line per command, see README.md).
#include <powerline/service_interface.h>

#include <linemath/linemath.h>
#include <vekcsock/vekcsock_test.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <platform/sim_script.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace ServiceInterface;

namespace {

// record_traffic rewrites this file on every traffic request, so it holds only the latest one.
constexpr const char *kTrafficFile = "/var/run/powerlined/traffic";

// The defaults are what a data answer reports until an "adapter" command changes a field.
struct Adapter {
    Mac mac{};
    int local = 0;
    int product = 40;
    int streams = 3;
    std::string fw = "2.6.1.0-12";
    int active = 1;
    std::vector<Mac> peers;
    int coupling = 3;
    // The key "psd" sets these five fields together.
    int psd_present = 1, psd_sel = 0, psd_adj = 1, psd_min = 0, psd_max = 12;
    int up_present = 1;
    uint32_t uptime = 1000;
    int pbo = 1;
    // Item type numbers that adapter_items leaves out of this adapter's answer.
    std::vector<int> omit;
};

// One scripted answer. A default Result (code 0, ext 0, sent at once) is used when none is queued.
struct Result {
    bool silent = false;
    bool hold = false; // kept until "answer KIND"
    uint16_t code = 0;
    uint32_t ext = 0;
};

struct Client {
    int fd;
    // Received bytes wait here until SConnection::CheckMsgBuffer finds a whole message.
    Bytes in;
};

std::vector<Adapter> g_adapters;
// One queue per request kind, and each request of that kind takes the front entry.
std::map<std::string, std::deque<Result>> g_results;
std::vector<Mac> g_traffic;
std::map<std::string, std::vector<std::pair<int, Bytes>>> g_held_cnf; // by kind: client, message
std::vector<Client> g_clients;
// "bytes" and "pair" change how send_msg writes, and any other word writes whole messages.
std::string g_mode = "whole";
Bytes g_held; // "pair" mode: the message waiting for the next one
// Entries are "message:size" and "message:result", and the requests and replies commands drain
// them.
std::vector<std::string> g_requests, g_replies;
// Hex of every byte received from any client, and it is never cleared.
std::string g_rx;
std::vector<SPrescalerBackOff> g_last_bands;
// Counts every accepted connection, including clients already gone.
unsigned g_accepted = 0;
FILE *g_log = nullptr;

// sscanf ignores text after the sixth field, and each field is cut to its low byte.
std::optional<Mac> parse_mac(const std::string &s) {
    Mac m{};
    unsigned v[6];
    if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6)
        return std::nullopt;
    for (int i = 0; i < 6; ++i)
        m[i] = static_cast<uint8_t>(v[i]);
    return m;
}

// Invalid entries are skipped without an error.
std::vector<Mac> parse_macs(const std::string &s) {
    std::vector<Mac> out;
    std::stringstream ss(s);
    std::string one;
    while (std::getline(ss, one, ','))
        if (auto m = parse_mac(one))
            out.push_back(*m);
    return out;
}

std::string hex(const uint8_t *p, size_t n) {
    std::string s;
    char b[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// Retries after EINTR and short writes. On any other error the rest of the data is dropped without
// notice.
void write_all(int fd, const uint8_t *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// In "bytes" mode a 10-byte message takes about 20 ms and blocks the whole loop. In "pair" mode
// the first message waits in g_held and goes out with the next one in a single write to that next
// message's descriptor.
void send_msg(int fd, const Bytes &b) {
    if (g_mode == "bytes") {
        for (uint8_t c : b) {
            write_all(fd, &c, 1);
            timespec t{0, 2000000};
            nanosleep(&t, nullptr);
        }
    } else if (g_mode == "pair") {
        if (g_held.empty()) {
            g_held = b;
            return;
        }
        Bytes both = g_held;
        both.insert(both.end(), b.begin(), b.end());
        g_held.clear();
        write_all(fd, both.data(), both.size());
    } else {
        write_all(fd, b.data(), b.size());
    }
}

Bytes cnf(uint16_t message, uint16_t tag, const Result &r, const Bytes &payload) {
    return MakeConfirmation(message, tag, r.code, r.ext, payload);
}

// The confirmation as the result wants it: sent, held or never.
void confirm(const Client &c, const std::string &kind, const Result &r, const Bytes &msg) {
    // hold is tested first, so a held result is kept even if silent is also set.
    if (r.hold)
        g_held_cnf[kind].emplace_back(c.fd, msg);
    else if (!r.silent)
        send_msg(c.fd, msg);
}

// operator[] creates an empty queue for a new kind, which then gives the default result.
Result next_result(const std::string &kind) {
    auto &q = g_results[kind];
    if (q.empty())
        return Result{};
    Result r = q.front();
    q.pop_front();
    return r;
}

// Items are appended in a fixed order, and each one is skipped when its type is in omit.
Bytes adapter_items(const Adapter &a) {
    auto omitted = [&](int t) {
        for (int o : a.omit)
            if (o == t)
                return true;
        return false;
    };
    Bytes out;
    if (!omitted(ItemLocal))
        AppendItem(out, ItemLocal, Bytes{static_cast<uint8_t>(a.local)});
    if (!omitted(ItemProduct))
        AppendItem(out, ItemProduct,
                   Bytes{static_cast<uint8_t>(a.product), 0, 1, static_cast<uint8_t>(a.streams)});
    if (!omitted(ItemFirmware))
        AppendItem(out, ItemFirmware, Bytes(a.fw.begin(), a.fw.end()));
    if (!omitted(ItemPeers)) {
        // The peer count is one byte, so more than 255 peers wraps.
        Bytes c{static_cast<uint8_t>(a.peers.size())};
        for (const Mac &p : a.peers) {
            Bytes e(kPeerEntry, 0);
            e[1] = 1;
            std::memcpy(&e[2], p.data(), 6);
            c.insert(c.end(), e.begin(), e.end());
        }
        AppendItem(out, ItemPeers, c);
    }
    if (!omitted(ItemActive))
        AppendItem(out, ItemActive, Bytes{static_cast<uint8_t>(a.active)});
    if (!omitted(ItemPsd))
        AppendItem(out, ItemPsd,
                   Bytes{static_cast<uint8_t>(a.coupling), 0, static_cast<uint8_t>(a.psd_present),
                         static_cast<uint8_t>(a.psd_sel), static_cast<uint8_t>(a.psd_adj),
                         static_cast<uint8_t>(a.psd_min), static_cast<uint8_t>(a.psd_max)});
    if (!omitted(ItemUptime)) {
        Bytes c{static_cast<uint8_t>(a.up_present), 0, 0, 0, 0};
        // The uptime follows the presence byte in the four bytes after it.
        put32(&c[1], a.uptime);
        AppendItem(out, ItemUptime, c);
    }
    if (!omitted(ItemBackOffCaps))
        AppendItem(out, ItemBackOffCaps, Bytes{static_cast<uint8_t>(a.pbo)});
    return out;
}

void record_traffic(const SGenerateTraffic &t) {
    FILE *f = std::fopen(kTrafficFile, "w");
    if (!f)
        return;
    // Example: value2 30 with a timestamp of 5000 writes "<target hex> 5000 35000".
    unsigned long long now = dsl_utils_common_get_curr_timestamp_in_msecs();
    std::fprintf(f, "%s %llu %llu\n", hex(t.target.data(), 6).c_str(), now,
                 now + 1000ull * t.value2);
    std::fclose(f);
}

void handle(Client &c, std::span<const uint8_t> msg) {
    SMsgHeader h = SMsgHeader::Decode(msg.data());
    // Replies from clients are only recorded, never answered.
    if (h.type == MsgTypeReply) {
        SMsgHeaderReply r = SMsgHeaderReply::Decode(msg);
        g_replies.push_back(std::to_string(h.message) + ":" + std::to_string(r.result));
        return;
    }
    // Every non-reply message is recorded, but only requests get an answer.
    g_requests.push_back(std::to_string(h.message) + ":" + std::to_string(msg.size()));
    if (h.type != MsgTypeRequest)
        return;
    Bytes payload;
    std::string kind;
    switch (h.message) {
    case MsgRegisterNotifications: kind = "register"; break;
    case MsgGetAdapterData: {
        kind = "data";
        Result r = next_result(kind);
        // A silent result returns before the adapter list is built, and a held one is built now
        // and sent at "answer data".
        if (r.silent)
            return;
        // A non-zero code is confirmed with an empty payload.
        if (r.code == 0) {
            // Payload is a count byte followed by each adapter, in the order the script first
            // named them.
            payload.push_back(static_cast<uint8_t>(g_adapters.size()));
            for (const Adapter &a : g_adapters) {
                AppendAdapter(payload, a.mac, adapter_items(a));
            }
        }
        confirm(c, kind, r, cnf(h.message, h.tag, r, payload));
        return;
    }
    case MsgSetPrescalerBackOff:
        kind = "backoff";
        // The bands are replaced by every such request, whatever its scripted result. A trailing
        // partial entry is ignored.
        g_last_bands.clear();
        for (size_t p = SReqSetPrescalerBackOff::kSize; p + SPrescalerBackOff::kSize <= msg.size();
             p += SPrescalerBackOff::kSize)
            g_last_bands.push_back(SPrescalerBackOff::Decode(&msg[p]));
        break;
    case MsgSetGenerateTraffic:
        kind = "settraffic";
        // A request too short for one entry is still confirmed, but the traffic file is not
        // written.
        if (msg.size() >= SReqSetGenerateTraffic::kSize + SGenerateTraffic::kSize) {
            SGenerateTraffic t{};
            std::memcpy(t.target.data(), &msg[8], 6);
            t.value1 = get16(&msg[14]);
            t.value2 = get16(&msg[16]);
            record_traffic(t);
        }
        break;
    case MsgGetGenerateTraffic: {
        kind = "gettraffic";
        Result r = next_result(kind);
        if (r.silent)
            return;
        if (r.code == 0) {
            // Payload is a count byte followed by six bytes per MAC.
            payload.push_back(static_cast<uint8_t>(g_traffic.size()));
            for (const Mac &m : g_traffic)
                payload.insert(payload.end(), m.begin(), m.end());
        }
        confirm(c, kind, r, cnf(h.message, h.tag, r, payload));
        return;
    }
    case MsgSetGcoex: kind = "gcoex"; break;
    case MsgSetCoupling: kind = "coupling"; break;
    case MsgReset: kind = "reset"; break;
    // Unknown requests are answered at once with code 101. The script cannot queue, hold or
    // silence these.
    default: {
        Result r;
        r.code = 101;
        send_msg(c.fd, cnf(h.message, h.tag, r, {}));
        return;
    }
    }
    // The remaining kinds share this path: the next scripted result with an empty payload.
    Result r = next_result(kind);
    confirm(c, kind, r, cnf(h.message, h.tag, r, {}));
}

// false when the client is gone.
bool serve(Client &c) {
    uint8_t buf[4096];
    // At most 4096 bytes per wakeup, and a longer message is assembled over several calls.
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n <= 0)
        return false;
    // Logged before parsing, so bytes of malformed messages still appear in g_rx and the log.
    std::string h = hex(buf, static_cast<size_t>(n));
    g_rx += h;
    if (g_log) {
        std::fprintf(g_log, "rx %s\n", h.c_str());
        std::fflush(g_log);
    }
    c.in.insert(c.in.end(), buf, buf + n);
    // Every complete message in the buffer is handled, and a partial tail waits for the next read.
    // Any check result other than incomplete or complete drops the client.
    for (;;) {
        size_t len = 0;
        auto r = SConnection::CheckMsgBuffer(c.in, &len);
        if (r == SConnection::MsgIncomplete)
            return true;
        if (r != SConnection::MsgComplete)
            return false;
        Bytes msg(c.in.begin(), c.in.begin() + static_cast<long>(len));
        c.in.erase(c.in.begin(), c.in.begin() + static_cast<long>(len));
        handle(c, msg);
    }
}

void indicate(const Bytes &b) {
    for (Client &c : g_clients)
        send_msg(c.fd, b);
}

// The buffer is zero-filled with the header at the front, and length is the whole size. Callers
// fill the bytes after the header.
Bytes ind_header(uint16_t message, size_t size) {
    Bytes b(size, 0);
    SMsgHeader h;
    h.message = message;
    h.type = MsgTypeInd;
    h.tag = 77;
    h.length = static_cast<uint16_t>(size);
    h.Encode(b.data());
    return b;
}

Adapter *find(const Mac &m) {
    for (Adapter &a : g_adapters)
        if (a.mac == m)
            return &a;
    return nullptr;
}

// One field of an adapter from its key=value word: false for an unknown key.
bool set_adapter_field(Adapter &a, const std::string &k, const std::string &v) {
    // Numeric keys use atoi, so non-numbers become 0, while fw and peers take the raw text.
    int n = std::atoi(v.c_str());
    if (k == "local")
        a.local = n;
    else if (k == "product")
        a.product = n;
    else if (k == "streams")
        a.streams = n;
    else if (k == "fw")
        a.fw = v;
    else if (k == "active")
        a.active = n;
    else if (k == "peers")
        a.peers = parse_macs(v);
    else if (k == "coupling")
        a.coupling = n;
    else if (k == "psd")
        std::sscanf(v.c_str(), "%d:%d:%d:%d:%d", &a.psd_present, &a.psd_sel, &a.psd_adj, &a.psd_min,
                    &a.psd_max);
    else if (k == "uptime")
        a.uptime = static_cast<uint32_t>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "uptime_present")
        a.up_present = n;
    else if (k == "pbo")
        a.pbo = n;
    else if (k == "omit") {
        // omit replaces the whole list, and "omit=" empties it.
        a.omit.clear();
        std::stringstream os(v);
        std::string t;
        while (std::getline(os, t, ','))
            a.omit.push_back(std::atoi(t.c_str()));
    } else
        return false;
    return true;
}

std::string cmd_adapter(std::stringstream &ss) {
    std::string mac;
    ss >> mac;
    auto m = parse_mac(mac);
    if (!m)
        return "err mac";
    // New adapters go to the end, so the data answer lists adapters in the order they were first
    // mentioned.
    Adapter *a = find(*m);
    if (!a) {
        g_adapters.push_back(Adapter{});
        a = &g_adapters.back();
        a->mac = *m;
    }
    std::string kv;
    while (ss >> kv) {
        auto eq = kv.find('=');
        // Fields before the bad word stay set, and a new adapter stays added.
        if (eq == std::string::npos)
            return "err " + kv;
        std::string k = kv.substr(0, eq);
        if (!set_adapter_field(*a, k, kv.substr(eq + 1)))
            return "err " + k;
    }
    return "ok";
}

std::string cmd_remove(std::stringstream &ss) {
    std::string mac;
    ss >> mac;
    auto m = parse_mac(mac);
    // An invalid or unknown MAC still answers "ok".
    for (size_t i = 0; m && i < g_adapters.size(); ++i)
        if (g_adapters[i].mac == *m)
            g_adapters.erase(g_adapters.begin() + static_cast<long>(i));
    return "ok";
}

std::string cmd_result(std::stringstream &ss) {
    std::string kind, code;
    ss >> kind >> code;
    Result r;
    // Example: "result data 5 0x10" queues code 5 and ext 16, and "result data hold" queues a held
    // code 0. A non-numeric code becomes 0.
    if (code == "silent")
        r.silent = true;
    else if (code == "hold")
        r.hold = true;
    else
        r.code = static_cast<uint16_t>(std::atoi(code.c_str()));
    std::string ext;
    if (ss >> ext)
        r.ext = static_cast<uint32_t>(std::strtoul(ext.c_str(), nullptr, 0));
    g_results[kind].push_back(r);
    return "ok";
}

// The held confirmations of a kind, to clients still connected.
std::string cmd_answer(std::stringstream &ss) {
    std::string kind;
    ss >> kind;
    // Confirmations for clients that have left are dropped, and the rest go through send_msg, so
    // the current mode applies.
    for (const auto &[fd, msg] : g_held_cnf[kind])
        for (const Client &c : g_clients)
            if (c.fd == fd)
                send_msg(fd, msg);
    g_held_cnf[kind].clear();
    return "ok";
}

std::string cmd_traffic(std::stringstream &ss) {
    std::string v;
    ss >> v;
    // "none" empties the list, and invalid entries in a list are skipped.
    g_traffic = v == "none" ? std::vector<Mac>{} : parse_macs(v);
    return "ok";
}

std::string cmd_ind(std::stringstream &ss) {
    std::string what, mac;
    ss >> what >> mac;
    // "ind raw N" sends only a header, with message number N.
    if (what == "raw") {
        indicate(ind_header(static_cast<uint16_t>(std::atoi(mac.c_str())), kHeaderSize));
        return "ok";
    }
    auto m = parse_mac(mac);
    if (!m)
        return "err mac";
    if (what == "addremove") {
        int added = 1;
        // With no number after the MAC, added stays 1.
        ss >> added;
        Bytes b = ind_header(MsgAdapterAddRemove, kIndAddRemoveSize);
        b[8] = static_cast<uint8_t>(added);
        std::memcpy(&b[9], m->data(), 6);
        indicate(b);
    } else if (what == "update") {
        Bytes b = ind_header(MsgAdapterUpdate, kIndUpdateSize);
        std::memcpy(&b[8], m->data(), 6);
        indicate(b);
    } else {
        return "err " + what;
    }
    return "ok";
}

// Raw bytes in hex to every client, in one write.
std::string cmd_send(std::stringstream &ss) {
    std::string h;
    ss >> h;
    Bytes b;
    // A trailing odd digit is ignored. This goes straight to write_all, so the mode does not
    // apply.
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::strtoul(h.substr(i, 2).c_str(), nullptr, 16)));
    for (Client &c : g_clients)
        write_all(c.fd, b.data(), b.size());
    return "ok";
}

std::string cmd_drop(std::stringstream &) {
    // Confirmations already held for these clients stay queued until "answer".
    for (Client &c : g_clients)
        close(c.fd);
    g_clients.clear();
    return "ok";
}

std::string cmd_mode(std::stringstream &ss) {
    // Any word is stored, and words other than "bytes" and "pair" act as "whole".
    ss >> g_mode;
    return "ok";
}

std::string cmd_clock(std::stringstream &ss) {
    unsigned long long ms = 0;
    // A missing value passes 0.
    ss >> ms;
    csock_test_clock_install(ms);
    return "ok";
}

// The words of a list after its name; the list is emptied.
std::string joined(std::vector<std::string> &v) {
    // Each word gets a leading space, and the list is emptied so the next query shows only newer
    // entries.
    std::string s;
    for (const auto &x : v)
        s += " " + x;
    v.clear();
    return s;
}

std::string cmd_requests(std::stringstream &) { return "requests" + joined(g_requests); }
std::string cmd_replies(std::stringstream &) { return "replies" + joined(g_replies); }
std::string cmd_rx(std::stringstream &) { return "rx " + g_rx; }

// Shows connected clients, then every client ever accepted.
std::string cmd_clients(std::stringstream &) {
    return "clients " + std::to_string(g_clients.size()) + " " + std::to_string(g_accepted);
}

std::string cmd_bands(std::stringstream &) {
    std::string s = "bands";
    for (const auto &b : g_last_bands) {
        char band[64];
        // Example: start 100, att_start -3, stop 200, att_stop 0 give " 100:-3:200:0".
        std::snprintf(band, sizeof band, " %u:%d:%u:%d", unsigned(b.start), int(b.att_start),
                      unsigned(b.stop), int(b.att_stop));
        s += band;
    }
    return s;
}

struct ScriptCommand {
    const char *word;
    std::string (*run)(std::stringstream &args);
};

// Looked up by the line's first word, in table order.
const ScriptCommand kCommands[] = {
    {"adapter", cmd_adapter}, {"remove", cmd_remove},     {"result", cmd_result},
    {"answer", cmd_answer},   {"traffic", cmd_traffic},   {"ind", cmd_ind},
    {"send", cmd_send},       {"drop", cmd_drop},         {"mode", cmd_mode},
    {"clock", cmd_clock},     {"requests", cmd_requests}, {"replies", cmd_replies},
    {"rx", cmd_rx},           {"clients", cmd_clients},   {"bands", cmd_bands},
};

// The returned text is the answer line, and an empty or unknown command gives "err unknown".
std::string command(const std::string &line) {
    std::stringstream ss(line);
    std::string cmd;
    ss >> cmd;
    for (const ScriptCommand &c : kCommands)
        if (cmd == c.word)
            return c.run(ss);
    return "err unknown";
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN); // clients may leave while answers are under way
    // Only "--log FILE" is read, and other arguments are ignored. The log is opened for appending.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--log")
            g_log = std::fopen(argv[++i], "a");
    sockaddr_un addr{};
    socklen_t alen = 0;
    GetSocketBindings(&addr, &alen);
    // An existing directory is fine. unlink removes a socket left from an earlier run so that bind
    // can succeed.
    mkdir("/var/run/powerlined", 0770);
    unlink(addr.sun_path);
    int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), alen) != 0 ||
        listen(lfd, 8) != 0) {
        std::perror("powerlined_sim: socket");
        return 1;
    }
    platform::CSimScript input(command);
    platform::CSimScript::ready();
    for (;;) {
        // The list is rebuilt every pass because clients come and go: index 0 is stdin, 1 the
        // listener, and 2 onward the clients in g_clients order.
        std::vector<pollfd> fds{{0, POLLIN, 0}, {lfd, POLLIN, 0}};
        for (const Client &c : g_clients)
            fds.push_back({c.fd, POLLIN, 0});
        if (csock_test_clock_poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        if (fds[1].revents & POLLIN) {
            int cfd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
            if (cfd >= 0) {
                g_clients.push_back(Client{cfd, {}});
                ++g_accepted;
            }
        }
        // Clients are matched by descriptor, because erasing a client shifts the indexes of
        // g_clients.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            for (size_t k = 0; k < g_clients.size(); ++k) {
                if (g_clients[k].fd != fds[i].fd)
                    continue;
                if (!serve(g_clients[k])) {
                    close(g_clients[k].fd);
                    g_clients.erase(g_clients.begin() + static_cast<long>(k));
                }
                break;
            }
        }
        // Script input is handled after the client traffic of the same wakeup, and a false from
        // serve ends the simulator.
        if (fds[0].revents && !input.serve())
            break;
    }
    // The socket file is removed on exit, as at start.
    for (Client &c : g_clients)
        close(c.fd);
    close(lfd);
    unlink(addr.sun_path);
    return 0;
}
