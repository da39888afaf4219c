// Local peers against the simulated WLAN daemon and the client library while a
// well-behaved client keeps calling: another user's folders, files, links and
// servers at the fixed paths before and between restarts, and slow,
// fragmenting, flooding, vanishing, crowding, head-value-squatting and
// event-triggering peers.
//
// Invariants: the daemon starts whatever is at its paths; a client never
// takes an answer from another user (no call succeeds while the daemon is
// down, and every answer is the daemon's); while the daemon runs, the client's
// calls succeed; every call ends within its bound.
#include <campaign/campaign.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <radioctl/radioctl_client.h>
#include <radioctl/radioctl_priv_rpc.h>
#include <radiod_sim/drive.h>
#include <radiod_sim/process.h>

namespace {

using campaign::Json;
using campaign::Rng;
using campaign::Verdict;

constexpr uid_t kNobody = 65534;
constexpr const char kScenario[] = "/var/tmp/scenario.json";
// One client's whole run (connect, register, a request, unregister) ends
// within this; each of its steps is bounded by 2 s.
constexpr auto kCallBound = std::chrono::seconds(15);

const char *path_named(const std::string &name) {
    if (name == "sync")
        return RADIOCTL_SYNC_SOCKET_PATH;
    if (name == "async")
        return RADIOCTL_ASYNC_SOCKET_PATH;
    return RADIOCTL_LOCK_FILE_PATH;
}

template <class F>
xdrproc_t xp(F f) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(f));
}

// One framed call record of the synchronous program.
std::vector<char> call_record(uint32_t xid, rpcproc_t proc, xdrproc_t args_xdr, void *args) {
    std::vector<char> out(4096);
    XDR x;
    xdrmem_create(&x, out.data() + 4, static_cast<u_int>(out.size() - 4), XDR_ENCODE);
    rpc_msg m{};
    m.rm_xid = xid;
    m.rm_direction = CALL;
    m.rm_call = {RPC_MSG_VERSION, RADIOCTL_SYNC_PROGRAM, RADIOCTL_PROGRAM_VERSION, proc, _null_auth,
                 _null_auth};
    if (!xdr_callmsg(&x, &m) || !args_xdr(&x, args)) {
        xdr_destroy(&x);
        return {};
    }
    uint32_t len = xdr_getpos(&x);
    xdr_destroy(&x);
    uint32_t mark = htonl(0x80000000u | len);
    std::memcpy(out.data(), &mark, 4);
    out.resize(4 + len);
    return out;
}

std::vector<char> hello(uint32_t xid) {
    radioctl_arg_say_hello a{};
    a.head.transaction_id = {xid, 0};
    a.value = static_cast<int32_t>(xid);
    return call_record(xid, RADIOCTL_PROC_SAY_HELLO, xp(xdr_radioctl_arg_say_hello), &a);
}

int connect_to(const char *path, bool nonblocking = false) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 &&
        errno != EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

int listen_at(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path);
    if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64))) {
        close(fd);
        return -1;
    }
    return fd;
}

void pause_ms(int ms) { poll(nullptr, 0, ms); }

// Reads whatever is there without waiting.
void drain(int fd) {
    char b[4096];
    while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
    }
}

// ---- Another user ----------------------------------------------------------------

// A server that answers every call it is sent with an accepted, successful
// reply whose results are zeros: an impostor of the daemon.
[[noreturn]] void impostor_at(const char *path, bool rebind) {
    int lfd = listen_at(path);
    std::vector<int> conns;
    for (;;) {
        if (lfd < 0 || rebind) {
            int fd = listen_at(path);
            if (fd >= 0) {
                if (lfd >= 0)
                    close(lfd);
                lfd = fd;
            }
        }
        std::vector<pollfd> fds;
        if (lfd >= 0)
            fds.push_back({lfd, POLLIN, 0});
        for (int c : conns)
            fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), rebind ? 5 : 200) <= 0)
            continue;
        for (const pollfd &p : fds) {
            if (!(p.revents & (POLLIN | POLLHUP)))
                continue;
            if (p.fd == lfd) {
                int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    conns.push_back(c);
                continue;
            }
            char b[8192];
            ssize_t n = recv(p.fd, b, sizeof b, 0);
            if (n <= 0) {
                close(p.fd);
                std::erase(conns, p.fd);
                continue;
            }
            if (n < 8)
                continue;
            uint32_t xid;
            std::memcpy(&xid, b + 4, 4);
            uint32_t reply[6 + 16] = {xid, htonl(1), 0, 0, 0, 0};
            uint32_t mark = htonl(0x80000000u | sizeof reply);
            send(p.fd, &mark, 4, MSG_NOSIGNAL);
            send(p.fd, reply, sizeof reply, MSG_NOSIGNAL);
        }
    }
}

// What another user leaves at path.
[[noreturn]] void plant_main(const char *path, const std::string &kind) {
    if (kind == "dir") {
        mkdir(path, 0755);
    } else if (kind == "dir_file") {
        mkdir(path, 0700);
        close(open((std::string(path) + "/kept").c_str(), O_CREAT | O_WRONLY, 0600));
        symlink("/etc", (std::string(path) + "/etc").c_str());
    } else if (kind == "file") {
        close(open(path, O_CREAT | O_WRONLY | O_NOFOLLOW, 0666));
    } else if (kind == "link") {
        symlink("/etc/hostname", path);
    } else if (kind == "server") {
        impostor_at(path, false);
    } else if (kind == "binder") {
        impostor_at(path, true);
    }
    for (;;)
        pause();
}

// A misbehaving peer of the daemon's synchronous program.
[[noreturn]] void peer_main(const std::string &kind, pid_t next_pid) {
    uint32_t xid = 1000;
    if (kind == "slow") {
        // A call a byte at a time, 200 ms apart, again and again.
        for (;;) {
            int fd = connect_to(RADIOCTL_SYNC_SOCKET_PATH);
            std::vector<char> r = hello(++xid);
            for (size_t i = 0; fd >= 0 && i < r.size(); ++i) {
                if (send(fd, &r[i], 1, MSG_NOSIGNAL) != 1)
                    break;
                pause_ms(200);
            }
            if (fd >= 0)
                close(fd);
            pause_ms(100);
        }
    }
    if (kind == "fragment") {
        // Calls in fragments of one to three bytes, replies read.
        for (;;) {
            int fd = connect_to(RADIOCTL_SYNC_SOCKET_PATH);
            for (int k = 0; fd >= 0 && k < 20; ++k) {
                std::vector<char> r = hello(++xid);
                std::vector<char> body(r.begin() + 4, r.end());
                bool ok = true;
                for (size_t at = 0; ok && at < body.size();) {
                    size_t n = std::min<size_t>(1 + (at % 3), body.size() - at);
                    uint32_t mark =
                        htonl((at + n == body.size() ? 0x80000000u : 0) | static_cast<uint32_t>(n));
                    ok = send(fd, &mark, 4, MSG_NOSIGNAL) == 4 &&
                         send(fd, body.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
                    at += n;
                }
                pause_ms(20);
                drain(fd);
            }
            if (fd >= 0)
                close(fd);
        }
    }
    if (kind == "flood") {
        // Calls without end, replies never read.
        for (;;) {
            int fd = connect_to(RADIOCTL_SYNC_SOCKET_PATH);
            while (fd >= 0) {
                std::vector<char> r = hello(++xid);
                if (send(fd, r.data(), r.size(), MSG_NOSIGNAL) < 0)
                    break;
            }
            if (fd >= 0)
                close(fd);
            pause_ms(50);
        }
    }
    if (kind == "trigger") {
        // Events for every listener without end, each reply read.
        for (;;) {
            int fd = connect_to(RADIOCTL_SYNC_SOCKET_PATH);
            char b[4096];
            for (bool ok = fd >= 0; ok;) {
                radioctl_arg_event_trigger a{};
                a.head.transaction_id = {++xid, 0};
                a.value = xid;
                std::vector<char> r = call_record(xid, RADIOCTL_PROC_EVENT_TRIGGER,
                                                  xp(xdr_radioctl_arg_event_trigger), &a);
                pollfd pf{fd, POLLIN, 0};
                ok = send(fd, r.data(), r.size(), MSG_NOSIGNAL) > 0 && poll(&pf, 1, 2000) > 0 &&
                     recv(fd, b, sizeof b, 0) > 0;
            }
            if (fd >= 0)
                close(fd);
            pause_ms(50);
        }
    }
    if (kind == "vanish") {
        // Half a call, then gone.
        for (;;) {
            int fd = connect_to(RADIOCTL_SYNC_SOCKET_PATH);
            std::vector<char> r = hello(++xid);
            if (fd >= 0) {
                send(fd, r.data(), r.size() / 2, MSG_NOSIGNAL);
                close(fd);
            }
            pause_ms(30);
        }
    }
    if (kind == "crowd") {
        // As many busy connections as the daemon takes, calling all the time.
        std::vector<int> fds;
        for (;;) {
            while (fds.size() < 40) {
                int fd = connect_to(RADIOCTL_SYNC_SOCKET_PATH, true);
                if (fd < 0)
                    break;
                fds.push_back(fd);
            }
            for (size_t i = 0; i < fds.size(); ++i) {
                std::vector<char> r = hello(++xid);
                if (send(fds[i], r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN) {
                    close(fds[i]);
                    fds[i] = -1;
                } else {
                    drain(fds[i]);
                }
            }
            std::erase(fds, -1);
            pause_ms(20);
        }
    }
    if (kind == "squat") {
        // Registers the head values the next processes' handles would have
        // if they followed from their pids, 8 per connection.
        std::string lpath = std::string(RADIOCTL_LISTENER_PATH_PREFIX) + "f00d" +
                            std::to_string(getpid()) + RADIOCTL_LISTENER_PATH_SUFFIX;
        int lfd = listen_at(lpath.c_str());
        std::vector<int> conns;
        for (pid_t pid = next_pid; lfd >= 0 && pid < next_pid + 64; pid += 8) {
            int fd = connect_to(RADIOCTL_SYNC_SOCKET_PATH);
            for (pid_t p = pid; fd >= 0 && p < pid + 8; ++p) {
                radioctl_arg_register_listener reg{};
                reg.head.value = (static_cast<uint32_t>(p) << 8) ^ 1u;
                reg.head.transaction_id = {++xid, 0};
                reg.address = lpath.data();
                reg.name = const_cast<char *>("squatter");
                std::vector<char> r = call_record(xid, RADIOCTL_PROC_REGISTER_LISTENER,
                                                  xp(xdr_radioctl_arg_register_listener), &reg);
                send(fd, r.data(), r.size(), MSG_NOSIGNAL);
                pollfd pf{fd, POLLIN, 0};
                poll(&pf, 1, 2000);
                drain(fd);
            }
            if (fd >= 0)
                conns.push_back(fd);
        }
        for (;;) {
            int c = lfd >= 0 ? accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC) : -1;
            if (c < 0)
                pause();
        }
    }
    for (;;)
        pause();
}

// ---- The well-behaved client -------------------------------------------------------

void on_state(radioctl_handle *, radioctl_status_t) {}
void on_stations(radioctl_handle *, void *ctx, radioctl_status_t st,
                 const radioctl_station_table *) {
    *static_cast<radioctl_status_t *>(ctx) = st;
}
struct Roles {
    int calls = 0;
    radioctl_status_t status = -1;
    std::vector<std::string> names;
};
void on_roles(radioctl_handle *, void *ctx, radioctl_status_t st, const radioctl_role_list *l) {
    auto *g = static_cast<Roles *>(ctx);
    ++g->calls;
    g->status = st;
    for (uint32_t i = 0; l && i < l->count; ++i)
        g->names.push_back(std::string(l->roles[i].ifname) + "/" + l->roles[i].radio_name);
}

// Exit codes of one client run.
enum ClientExit { kAnswered = 0, kNoInit = 1, kNoRoles = 2, kWrongAnswer = 3, kNoListener = 4 };

[[noreturn]] void client_main() {
    alarm(60); // a run past any bound ends as a failure the parent sees
    radioctl_connection_record rec{};
    rec.state_cb = on_state;
    std::snprintf(rec.name, sizeof rec.name, "campaign");
    radioctl_handle *h = nullptr;
    int st = radioctl_init(RADIOCTL_CLIENT_VERSION, &rec, &h);
    if (st != RADIOCTL_STATUS_SUCCESS || !h)
        _exit(kNoInit);
    Roles g;
    uint32_t id = 0;
    st = radioctl_cfg_get_roles(h, &g, on_roles, &id);
    int code = kAnswered;
    if (st != RADIOCTL_STATUS_SUCCESS || g.calls != 1)
        code = kNoRoles;
    else if (g.status != 0 || g.names != std::vector<std::string>{"wlan0/wifi0", "wlan1/wifi0"})
        code = kWrongAnswer;
    // A while without reading its listener, as a busy client has, and then an
    // answer that comes there.
    pause_ms(300);
    radioctl_status_t stations = 12345;
    if (code == kAnswered &&
        (radioctl_get_stations(h, &stations, 10, on_stations, nullptr) != RADIOCTL_STATUS_PENDING ||
         radiod_sim_test::drive_handle(h, [&] { return stations != 12345; }) != 0 ||
         stations == 12345))
        code = kNoListener;
    else if (code == kAnswered && stations != RADIOCTL_STATUS_SUCCESS)
        code = kWrongAnswer;
    radioctl_deinit(h);
    _exit(code);
}

// ---- The run -----------------------------------------------------------------------

class Run {
public:
    Run() {
        chmod("/var/tmp", 01777);
        std::ofstream(kScenario) << R"({"radios": [{"id": 1, "name": "wifi0", "band": 1}],
  "roles": [{"id": 10, "ifname": "wlan0", "radio": "wifi0"},
            {"id": 11, "ifname": "wlan1", "radio": "wifi0"}], "faults": {}})";
    }
    ~Run() {
        calm();
        daemon_.reset();
    }

    std::optional<Verdict> step(const Json &s) {
        const std::string op = s["op"];
        if (op == "restart")
            return restart();
        if (op == "stop") {
            daemon_.reset();
            return std::nullopt;
        }
        if (op == "call")
            return call(s.value("times", 1));
        if (op == "plant")
            return as_nobody([&] { plant_main(path_named(s["path"]), s["kind"]); });
        if (op == "peer") {
            if (!daemon_)
                return std::nullopt; // nothing to reach
            pid_t next = next_pid_guess();
            return as_nobody([&] { peer_main(s["kind"], next); });
        }
        if (op == "calm") {
            calm();
            return std::nullopt;
        }
        return Verdict::fail("unknown step " + op);
    }

    std::optional<Verdict> finish() {
        calm();
        if (!daemon_)
            if (auto v = restart())
                return v;
        return call(1);
    }

private:
    template <class F>
    std::optional<Verdict> as_nobody(F body) {
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(1);
            body();
        }
        if (pid < 0)
            return Verdict::fail("cannot fork");
        nobody_.push_back(pid);
        pause_ms(30); // it has done its first deed by the next step, mostly
        return std::nullopt;
    }

    void calm() {
        for (pid_t p : nobody_)
            kill(p, SIGKILL);
        for (pid_t p : nobody_)
            waitpid(p, nullptr, 0);
        nobody_.clear();
    }

    static pid_t next_pid_guess() {
        pid_t p = fork();
        if (p == 0)
            _exit(0);
        waitpid(p, nullptr, 0);
        return p + 1;
    }

    std::optional<Verdict> restart() {
        daemon_.reset();
        daemon_ = std::make_unique<radiod_sim_test::Daemon>(kScenario);
        if (!daemon_->up())
            return Verdict::fail("the daemon did not start: " + daemon_->errors());
        // Peers of the daemon's group reach it: here, everybody.
        chmod(RADIOCTL_SYNC_SOCKET_PATH, 0666);
        chmod(RADIOCTL_ASYNC_SOCKET_PATH, 0666);
        return std::nullopt;
    }

    // A client run while the daemon serves may meet a busy moment: each of its
    // steps is bounded by 2 s of real time, which a loaded machine (the
    // sanitizers, parallel runs, a build beside) can take from a client and
    // the daemon both, for a few seconds on end. So it calls again while its
    // runs have been failing for less than kKeptOut (and at least kTries
    // times): a peer that holds the service keeps holding it that long (peers
    // run until "calm"), a busy machine lets a call through in between.
    static constexpr int kTries = 3;
    static constexpr auto kKeptOut = std::chrono::seconds(30);

    std::optional<Verdict> call(int times) {
        using Clock = std::chrono::steady_clock;
        // Since when the client has been failing (while failing is set).
        Clock::time_point failing_since{};
        bool failing = false;
        for (int i = 0, tries = 0; i < times; ++i) {
            auto start = Clock::now();
            pid_t pid = fork();
            if (pid == 0)
                client_main();
            int status = 0;
            waitpid(pid, &status, 0);
            auto took = Clock::now() - start;
            if (took > kCallBound)
                return Verdict::fail(
                    "a client run took " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
                    " ms");
            if (!WIFEXITED(status))
                return Verdict::fail("the client did not end by itself (signal " +
                                     std::to_string(WTERMSIG(status)) + ")");
            int code = WEXITSTATUS(status);
            if (code == kWrongAnswer)
                return Verdict::fail("the client took an answer that is not the daemon's");
            if (!daemon_ && code == kAnswered)
                return Verdict::fail("the client was answered while no daemon runs");
            if (!daemon_ || code == kAnswered) {
                failing = false;
                tries = 0;
                continue;
            }
            if (!failing) {
                failing = true;
                failing_since = start;
            }
            auto failed_for = Clock::now() - failing_since;
            if (++tries < kTries || failed_for < kKeptOut) {
                --i;
                continue;
            }
            return Verdict::fail(
                "the client failed while the daemon runs (exit " + std::to_string(code) + ", " +
                std::to_string(tries) + " runs failing for " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(failed_for).count()) +
                " s)");
        }
        return std::nullopt;
    }

    std::unique_ptr<radiod_sim_test::Daemon> daemon_;
    std::vector<pid_t> nobody_;
};

Json generate(uint64_t seed) {
    Rng rng(seed);
    Json steps = Json::array();
    static const char *const paths[] = {"sync", "async", "lock"};
    static const char *const kinds[] = {"dir", "dir_file", "file", "link", "server", "binder"};
    static const char *const peers[] = {"slow",  "fragment", "flood",  "vanish",
                                        "crowd", "squat",    "trigger"};
    // Before the first start, another user may have been at the paths.
    for (int i = static_cast<int>(rng.range(0, 2)); i > 0; --i)
        steps.push_back({{"op", "plant"}, {"path", rng.pick(paths)}, {"kind", rng.pick(kinds)}});
    steps.push_back({{"op", "restart"}});
    int n = static_cast<int>(rng.range(4, 14));
    for (int i = 0; i < n; ++i) {
        uint64_t r = rng.below(100);
        if (r < 30)
            steps.push_back({{"op", "call"}, {"times", rng.range(1, 3)}});
        else if (r < 50)
            steps.push_back({{"op", "peer"}, {"kind", rng.pick(peers)}});
        else if (r < 65)
            steps.push_back(
                {{"op", "plant"}, {"path", rng.pick(paths)}, {"kind", rng.pick(kinds)}});
        else if (r < 80)
            steps.push_back({{"op", "restart"}});
        else if (r < 92)
            steps.push_back({{"op", "stop"}});
        else
            steps.push_back({{"op", "calm"}});
    }
    return steps;
}

std::vector<Json> simplify(const Json &step) {
    std::vector<Json> out;
    if (step.value("times", 1) > 1) {
        Json s = step;
        s["times"] = 1;
        out.push_back(s);
    }
    if (step.value("kind", "") == "dir_file" || step.value("kind", "") == "binder") {
        Json s = step;
        s["kind"] = step["kind"] == "dir_file" ? "dir" : "server";
        out.push_back(s);
    }
    return out;
}

Verdict run(const Json &steps) { return campaign::walk_in_private_var_tmp<Run>(steps); }

} // namespace

int main(int argc, char **argv) {
    campaign::Area area{"radioctl", generate, run, simplify, 240};
    return campaign::main(area, argc, argv);
}
