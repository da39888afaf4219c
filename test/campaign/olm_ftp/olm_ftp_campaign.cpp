// Seeded sequences against the recovery FTP server in process: RAM uploads
// of clients that retry every second, hostile hosts on port 21, blind
// segments in the clients' names, pings, and a link that loses,
// duplicates, reorders and delays frames. Invariants: an upload reported
// finished is in RAM byte for byte; every client is served within the
// sharing bound (with room for the link's losses) and finishes; pings
// are answered.
#include <campaign/campaign.h>

#include "net/tests/ftp_world.h"

namespace {

using campaign::Json;
using campaign::Verdict;
using namespace ftpworld;

// Served within the sharing bound, with room for retransmissions on a
// lossy link.
constexpr uint32_t SERVED_MS = olm::FTP_SHARE_MS + 30000;
// Every client done this long after its start, times the clients.
constexpr uint32_t DONE_MS = 240000;

// A world step with its seed comes first; after that, each action drawn is followed by a run of
// the world, so actions and runs alternate.
Json generate(uint64_t seed) {
    campaign::Rng r(seed);
    Json steps = Json::array();
    steps.push_back({{"op", "world"}, {"seed", r.next() % 100000}});
    const int n = int(r.range(3, 10));
    for (int i = 0; i < n; i++) {
        // Clients are drawn twice as often as each other kind (cases 1 and 2 of six), and any draw
        // of 5 is a ping.
        switch (r.below(6)) {
        case 0:
            steps.push_back({{"op", "link"},
                             {"loss", r.pick({0, 0, 10, 20, 50, 100})},
                             {"duplicate", r.pick({0, 0, 10, 50})},
                             {"reorder", r.pick({0, 0, 20, 100})},
                             {"delay", r.pick({0, 0, 2, 20})}});
            break;
        case 1:
        case 2: steps.push_back({{"op", "client"}, {"size", r.range(1, 200000)}}); break;
        case 3:
            steps.push_back({{"op", "hog"},
                             {"kind", r.below(3)},
                             {"period", r.pick({0, 20, 1000, 5000, 100000})}});
            break;
        case 4: steps.push_back({{"op", "blind"}, {"period", r.pick({5, 50, 500})}}); break;
        default: steps.push_back({{"op", "ping"}}); break;
        }
        steps.push_back({{"op", "run"}, {"ms", r.range(0, 20000)}});
    }
    return steps;
}

// A run can go to 0 ms, a client to a single byte, or one impairment of the link at a time to 0;
// world, hog, blind and ping steps offer no simpler form.
std::vector<Json> simplify(const Json &step) {
    std::vector<Json> out;
    const std::string op = step["op"];
    if (op == "run" && step["ms"] != 0)
        out.push_back({{"op", "run"}, {"ms", 0}});
    if (op == "client" && step["size"] > 1)
        out.push_back({{"op", "client"}, {"size", 1}});
    if (op == "link")
        for (const char *k : {"loss", "duplicate", "reorder", "delay"})
            if (step[k] != 0) {
                Json s = step;
                s[k] = 0;
                out.push_back(s);
            }
    return out;
}

// State shared by the steps and the world's scripts: the clients with their start times, the hogs,
// the pinger and the first broken invariant, after which run_ms and check do no more work.
struct Run {
    std::unique_ptr<World> world;
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<uint32_t> started;
    std::vector<std::unique_ptr<Hog>> hogs;
    std::string broken;
    // Host numbers are handed out from 2 on, one for each client, hog and the pinger.
    uint8_t next_host = 2;
    uint32_t pings_sent = 0;
    Host *pinger = nullptr;

    Host &new_host() { return world->host(next_host++); }

    // Only uploads whose reply code is 226 or 553 count as finished, and their bytes must then be
    // in RAM at the client's address; the scan stops at the first client found broken.
    void check() {
        for (size_t i = 0; i < clients.size() && broken.empty(); i++) {
            Client &c = *clients[i];
            // substr takes fewer than three characters of a shorter result, so an empty result
            // gives an empty code that counts as unfinished.
            const std::string code = c.result.substr(0, 3);
            // Finished: "553 Execution failed." for bytes that are no image.
            if ((code == "226" || code == "553") && !ram_holds(c.data, c.address))
                broken =
                    "client " + std::to_string(i) + " reported " + c.result + " but RAM differs";
        }
    }

    // Takes one world step per millisecond asked for and checks RAM on steps 0, 97, 194 and so on,
    // so a 0 ms run checks nothing and a 200 ms run checks three times.
    void run_ms(uint32_t ms) {
        for (uint32_t t = 0; t < ms && broken.empty(); t++) {
            world->step();
            if (t % 97 == 0)
                check();
        }
    }
};

// The seed comes from the world step before anything else, so the world, the payloads (seed + i)
// and the blind segments all follow it; with no world step it is 1.
Verdict run(const Json &steps) {
    Run r;
    uint64_t seed = 1;
    for (const Json &s : steps)
        if (s["op"] == "world")
            seed = s["seed"];
    r.world = std::make_unique<World>(seed);
    World &w = *r.world;
    campaign::Rng blind_rng(seed * 31 + 7);
    // Called by the world with its time; it reads r.clients and r.hogs when it runs, so clients
    // and hogs added later are ticked too.
    w.scripts.push_back([&r](uint32_t t) {
        for (auto &c : r.clients)
            c->tick(t);
        for (auto &h : r.hogs)
            h->tick(t);
    });
    for (const Json &s : steps) {
        const std::string op = s["op"];
        // The log's tail shows where a run that failed or ran out of time was.
        std::printf("%u ms: %s\n", w.now(), s.dump().c_str());
        std::fflush(stdout);
        if (op == "link") {
            // The same impairment applies to both directions of the link.
            for (Impair *im : {&w.up, &w.down})
                *im = {s["loss"], s["duplicate"], s["reorder"], s["delay"]};
        } else if (op == "client" && r.clients.size() < 6) {
            const size_t i = r.clients.size();
            auto c = std::make_unique<Client>(r.new_host(), payload(size_t(s["size"]), seed + i),
                                              1000, w.now());
            // Each client writes to its own 0x400000-byte window of RAM, so client 2 starts at
            // RAM_AT + 0x800000.
            c->address = RAM_AT + uint32_t(i) * 0x400000;
            r.clients.push_back(std::move(c));
            r.started.push_back(w.now());
        } else if (op == "hog" && r.hogs.size() < 3) {
            r.hogs.push_back(
                std::make_unique<Hog>(r.new_host(), Hog::Kind(int(s["kind"])), s["period"]));
        } else if (op == "blind") {
            // Segments in the clients' names (their addresses, both of
            // them) with guessed numbers.
            const uint32_t period = s["period"];
            // Each blind step adds a script that lasts for the rest of the run, so two blind steps
            // send at both of their periods.
            w.scripts.push_back([&r, &w, &blind_rng, period](uint32_t t) {
                // Only on times that are multiples of the period, for example every 50 ms for
                // period 50.
                if (t % period)
                    return;
                for (auto &c : r.clients)
                    for (Conn *conn : {c->control(), c->data_conn()}) {
                        if (!conn)
                            continue;
                        // The segment carries the connection's own ports with random sequence and
                        // acknowledgement numbers, and is sent as if it came from the client's
                        // host.
                        nettest::Tcp seg{
                            .sport = conn->port,
                            .dport = conn->dport,
                            .seq = uint32_t(blind_rng.next()),
                            .ack = uint32_t(blind_rng.next()),
                            .flags = uint8_t(blind_rng.pick({0x04, 0x14, 0x11, 0x18, 0x02}))};
                        if (seg.flags == 0x18)
                            seg.payload = Bytes(100, 0x41);
                        const Ip ip = c->host.ip;
                        w.to_loader(nettest::ether(
                            nettest::LOADER_MAC, c->host.mac, 0x0800,
                            nettest::ipv4(ip, nettest::LOADER_IP, 6,
                                          nettest::tcp_segment(ip, nettest::LOADER_IP, seg))));
                    }
            });
        } else if (op == "ping") {
            // One pinger host serves every ping step, so its answers add up across them.
            if (!r.pinger)
                r.pinger = &r.new_host();
            // Ten echo requests 100 ms apart, each with the next sequence number; pings_sent
            // counts them across all ping steps.
            for (int i = 0; i < 10; i++) {
                w.to_loader(
                    nettest::ether(nettest::LOADER_MAC, r.pinger->mac, 0x0800,
                                   nettest::ipv4(r.pinger->ip, nettest::LOADER_IP, 1,
                                                 nettest::icmp_echo(8, 1, uint16_t(r.pings_sent++),
                                                                    Bytes(8, 1)))));
                r.run_ms(100);
            }
        } else if (op == "run") {
            r.run_ms(s["ms"]);
        }
        // A broken invariant ends the run right after the step that found it.
        if (!r.broken.empty())
            return Verdict::fail(r.broken);
    }
    // Every client is served in time and finishes.
    for (size_t i = 0; i < r.clients.size(); i++) {
        Client &c = *r.clients[i];
        // The deadline grows with the number of clients: with three clients it is 720 s after the
        // client's start.
        const uint32_t until = r.started[i] + DONE_MS * uint32_t(r.clients.size());
        // The signed difference keeps the comparison right when the millisecond counter wraps.
        while (c.phase != Client::DONE && int32_t(until - w.now()) > 0 && r.broken.empty()) {
            r.run_ms(100);
            // Prints progress about once every 10 s of world time.
            if (w.now() % 10000 < 100) {
                std::printf("%u ms: client %zu phase %d tries %u last %s\n", w.now(), i, c.phase,
                            c.tries, c.last_failure.substr(0, 80).c_str());
                std::fflush(stdout);
            }
        }
        if (!r.broken.empty())
            return Verdict::fail(r.broken);
        if (c.phase != Client::DONE)
            return Verdict::fail("client " + std::to_string(i) + " not done, phase " +
                                 std::to_string(c.phase) + ", tries " + std::to_string(c.tries) +
                                 ", last " + c.last_failure);
        // Real clients are served in turn: each one ahead of it may take
        // its share.
        if (c.served_ms - c.first_try_ms > SERVED_MS * uint32_t(r.clients.size()))
            return Verdict::fail("client " + std::to_string(i) + " served after " +
                                 std::to_string(c.served_ms - c.first_try_ms) + " ms");
        const std::string code = c.result.substr(0, 3);
        if (code != "553" && code != "426" && code != "425")
            return Verdict::fail("client " + std::to_string(i) + " ended with " + c.result);
    }
    // One last check covers uploads that finished after the latest periodic check.
    r.check();
    if (!r.broken.empty())
        return Verdict::fail(r.broken);
    // pinger is set whenever pings_sent is nonzero, because both change only in ping steps.
    if (r.pings_sent && r.pinger->pings_answered == 0)
        return Verdict::fail("no ping answered");
    return Verdict::pass();
}

} // namespace

int main(int argc, char **argv) {
    // Name, generator, runner, simplifier and a timeout of 600 s for each sequence, in that order.
    campaign::Area area{"olm_ftp", generate, run, simplify, 600};
    return campaign::main(area, argc, argv);
}
