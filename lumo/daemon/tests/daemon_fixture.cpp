/*
 * Test support for running lumod as a real process. Once per program, World sets up a private
 * network, the child subreaper, a plug-in folder filled with the test .so files and a shared test
 * clock. Before each test, DaemonTest::SetUp starts the UPnP simulator, then lumod, waits until
 * the device is published, and starts a Python peer helper that owns the client sockets and takes
 * one text command per call. ask sends framed requests over a "ctl" unix connection that is opened
 * on first use, and parse_reply turns the helper's hex answers back into Reply values. TearDown
 * stops a still-running daemon with the 0x0202 control command and expects exit code 0.
 */
#include "daemon_fixture.h"

#include <vekcsock/vekcsock_test.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace lumotest {

namespace {

// The shell in Daemon::start sends lumod's stdout and stderr here, and log and wait_log read it
// back.
constexpr const char *kLog = "/var/lumod.out";
constexpr const char *kClock = "/var/lumotest.clock";

// Copies the bytes and makes the copy mode 0755. It returns false if either stream failed or chmod
// failed.
bool copy_file(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return in && out && chmod(to.c_str(), 0755) == 0;
}

// Returns the whole file as a string, or an empty string if it cannot be opened.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The process that is our child and runs the program of that path.
pid_t child_running(const std::string &program) {
    // The kernel keeps at most 15 characters of a program name in /proc/<pid>/stat, so the last
    // path component is cut to match.
    std::string comm = program.substr(program.rfind('/') + 1).substr(0, 15);
    DIR *d = opendir("/proc");
    if (!d)
        return -1;
    pid_t found = -1;
    while (dirent *e = readdir(d)) {
        char *end;
        long pid = std::strtol(e->d_name, &end, 10);
        // Skips entries that are not positive numbers, such as "self".
        if (*end || pid <= 0)
            continue;
        std::string stat = read_file("/proc/" + std::string(e->d_name) + "/stat");
        // The name is taken between the first '(' and the last ')', so a name that itself contains
        // ')' still parses.
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        // close + 2 skips ") " and leaves the state letter and the parent pid first in the stream.
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long ppid = 0;
        rest >> state >> ppid;
        // This matches only because World made the test a subreaper: when lumod forks and its
        // parent exits, the orphaned child is reparented to this process. The first match wins,
        // and -1 means none was found.
        if (ppid == getpid() && stat.substr(open + 1, close - open - 1) == comm) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

} // namespace

std::string lumod_path() { return LUMOD_PATH; }
std::string lumoctl_path() { return LUMOCTL_PATH; }
// stderr is merged into out, no input is given, and the run is bounded by kToolBound.
testproc::Ran run_lumoctl(const std::vector<std::string> &args) {
    std::vector<std::string> argv{lumoctl_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::run(argv, testproc::Errors::Merged, std::nullopt, kToolBound);
}
std::string upnpsim_path() { return UPNPSIM_PATH; }
std::string plugin_file(const std::string &plugin) { return "liblumotest_" + plugin + ".so"; }
// Appends n in decimal, for example ("n", 3) → "n3" or ("/proc/", 812) → "/proc/812".
std::string numbered(std::string prefix, long n) { return prefix.append(std::to_string(n)); }
std::string plugin_in_folder(const std::string &plugin) {
    return std::string(LUMOTEST_PLUGIN_FOLDER) + "/" + plugin_file(plugin);
}

void World::SetUp() {
    std::string why;
    ASSERT_TRUE(hgtest::private_net(&why)) << why;
    // Without the subreaper, the daemon's forked child would be adopted by init, and child_running
    // could not find it.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << "the daemon's parent ends after the fork";
    // The folder is a tmpfs of this test: the test plug-ins are all it holds.
    DIR *d = opendir(LUMOTEST_PLUGINS);
    ASSERT_NE(d, nullptr) << LUMOTEST_PLUGINS;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // The length check keeps "." and "..", and a file named just ".so", out of the copy.
        if (n.size() > 3 && n.compare(n.size() - 3, 3, ".so") == 0) {
            ASSERT_TRUE(copy_file(std::string(LUMOTEST_PLUGINS) + "/" + n,
                                  std::string(LUMOTEST_PLUGIN_FOLDER) + "/" + n));
        }
    }
    closedir(d);
    ASSERT_EQ(csock_test_clock_share(kClock, 1000), 0);
}

namespace {
// Every program that links the fixture sets the world up first.
[[maybe_unused]] ::testing::Environment *const g_world =
    ::testing::AddGlobalTestEnvironment(new World);
} // namespace

// Advances the shared test clock by ms milliseconds for every process that maps it.
void step_clock(milliseconds ms) { csock_test_clock_step(static_cast<uint64_t>(ms.count())); }

// True only when the settle call returns 0 within the limit.
bool settle(milliseconds limit) {
    return csock_test_clock_settle(1, static_cast<int>(limit.count())) == 0;
}

// ---- UPnP server ----

bool Upnp::start() {
    testproc::Options o;
    o.out = testproc::Stream::Pipe;
    proc_ = testproc::Process::spawn({upnpsim_path(), "serve"}, o);
    // The simulator is ready once it prints "ready\n" on the piped stdout, within 10 seconds.
    return proc_.wait_for("ready\n", milliseconds(10000));
}

void Upnp::stop() {
    // If it is still running, it is asked to quit through the tool and given 5 seconds.
    if (proc_.started() && proc_.running()) {
        tool({"quit"});
        proc_.wait(milliseconds(5000));
    }
}

testproc::Ran Upnp::tool(const std::vector<std::string> &args) {
    std::vector<std::string> argv{upnpsim_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return testproc::run(argv);
}

// The first stdout line is the numeric result and later "name=value" lines fill vars. If the first
// line is empty, result keeps its default. out holds stdout and stderr for failure messages.
Upnp::Action Upnp::action(const std::string &caller, const std::string &name,
                          const std::vector<std::string> &args, bool credential) {
    std::vector<std::string> argv{"action", "--caller", caller};
    if (!credential)
        argv.push_back("--no-credential");
    argv.push_back(name);
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tool(argv);
    Action a;
    a.out = r.out + r.err;
    std::istringstream lines(r.out);
    std::string line;
    if (std::getline(lines, line) && !line.empty())
        a.result = std::atoi(line.c_str());
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            a.vars[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return a;
}

std::string Upnp::status() { return tool({"status"}).out; }

std::map<std::string, std::string> Upnp::vars() {
    std::map<std::string, std::string> v;
    // Lines without '=' are skipped, and a repeated name keeps its last value.
    std::istringstream lines(tool({"vars"}).out);
    std::string line;
    while (std::getline(lines, line)) {
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            v[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return v;
}

bool Upnp::published(milliseconds limit) {
    // Polls the simulator's status until a "device " entry appears or the limit passes.
    return eventually([&] { return status().find("device ") != std::string::npos; }, limit);
}

// ---- daemon ----

bool Daemon::start() {
    // Removing the old log keeps the "wait for events" check from matching an earlier run.
    unlink(kLog);
    // Its resident memory is measured: freed blocks are kept back by the
    // address sanitizer (where it is built with it) only briefly.
    std::map<std::string, std::string> set = env;
    // Forces quarantine_size_mb=8 after any ASAN_OPTIONS from env. At 738 the test process's own
    // value is put in front, so "detect_leaks=1" would become
    // "detect_leaks=1:quarantine_size_mb=8".
    set["ASAN_OPTIONS"] =
        ":quarantine_size_mb=8" + (env.count("ASAN_OPTIONS") ? ":" + env.at("ASAN_OPTIONS") : "");
    // The old values are saved so that the variables affect only the spawned shell, and the test's
    // own environment is restored right after the spawn.
    std::map<std::string, std::optional<std::string>> was;
    for (const auto &[name, value] : set) {
        const char *v = std::getenv(name.c_str());
        was[name] = v ? std::optional<std::string>(v) : std::nullopt;
        std::string to = value;
        if (name == "ASAN_OPTIONS")
            to = (v ? v : "") + value;
        setenv(name.c_str(), to.c_str(), 1);
    }
    // lumod's path is passed as $0, and exec replaces the shell with lumod itself, with both
    // streams going to the log file.
    auto parent = testproc::Process::spawn(
        {"/bin/sh", "-c", "exec \"$0\" >/var/lumod.out 2>&1", lumod_path()});
    for (const auto &[name, value] : was)
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    // This waits for the process that forked, not the daemon. SetUp expects it to end with 1.
    parent_status_ = parent.wait(milliseconds(20000));
    pid_ = child_running(lumod_path());
    if (pid_ < 0) {
        ADD_FAILURE() << "lumod did not come up (parent status " << parent_status_ << "):\n"
                      << log();
        return false;
    }
    // The daemon counts as up once its log says "wait for events" and /var/lumodcntl exists,
    // within 20 seconds.
    bool up = eventually(
        [&] {
            struct stat st {};
            return log().find("wait for events") != std::string::npos &&
                   stat("/var/lumodcntl", &st) == 0;
        },
        milliseconds(20000));
    if (!up)
        ADD_FAILURE() << "lumod does not serve its control socket:\n" << log();
    return up;
}

bool Daemon::running() {
    if (pid_ < 0)
        return false;
    int st;
    // waitpid with WNOHANG returns 0 while the child lives. Any other result (reaped now, or an
    // error) forgets the pid, so a later wait returns -1.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == 0)
        return true;
    pid_ = -1;
    return false;
}

void Daemon::signal(int sig) {
    if (pid_ > 0)
        kill(pid_, sig);
}

int Daemon::wait(milliseconds limit) {
    if (pid_ < 0)
        return -1;
    int st = 0;
    // Polls until the daemon is reaped. After the limit it is killed and reaped with a blocking
    // wait, the test fails, and -1 is returned.
    bool ended = eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, limit);
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
        ADD_FAILURE() << "lumod still ran after " << limit.count() << " ms:\n" << log();
        return -1;
    }
    pid_ = -1;
    return testproc::exit_code(st);
}

std::string Daemon::log() const { return read_file(kLog); }

bool Daemon::wait_log(const std::string &text, milliseconds limit) const {
    return eventually([&] { return log().find(text) != std::string::npos; }, limit);
}

Daemon::~Daemon() {
    // Kills and reaps any daemon that is left, so no stray lumod outlives the fixture.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// ---- clients ----

std::string hex(const Bytes &b) {
    // Two lowercase digits per byte, for example {0x0C, 0x1D} → "0c1d". This is the format the
    // peer helper takes and returns.
    static const char *digits = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

std::optional<Reply> parse_reply(const std::string &answer) {
    // Any helper answer that does not start with "msg ", such as a timeout, is no reply.
    if (answer.rfind("msg ", 0) != 0)
        return std::nullopt;
    Bytes b;
    // Reads two digits at a time from just after "msg ". A trailing odd digit is ignored.
    for (size_t i = 4; i + 1 < answer.size(); i += 2)
        b.push_back(static_cast<uint8_t>(std::stoul(answer.substr(i, 2), nullptr, 16)));
    if (b.size() < 8)
        return std::nullopt;
    // The 8-byte header is four little-endian 16-bit fields (length, command, tag, status), and
    // everything after them is the body.
    Reply r{get16(b.data()), get16(b.data() + 2), get16(b.data() + 4), get16(b.data() + 6), {}};
    r.body.assign(b.begin() + 8, b.end());
    return r;
}

bool Peers::start() { return peer_.start({PYTHON3, LUMOTEST_PEER}); }

std::string Peers::cmd(const std::string &line) { return peer_.cmd(line); }

bool Peers::tcp(const std::string &name, const std::string &source, int rcvbuf) {
    std::string line = "tcp " + name + " " + source;
    // A rcvbuf of 0 leaves the size off the command, so the helper keeps its default.
    return cmd(rcvbuf ? numbered(line + " ", rcvbuf) : line) == "ok";
}

bool Peers::unix_client(const std::string &name, int rcvbuf) {
    std::string line = "unix " + name;
    return cmd(rcvbuf ? numbered(line + " ", rcvbuf) : line) == "ok";
}

bool Peers::send(const std::string &name, const Bytes &bytes) {
    return cmd("send " + name + " " + hex(bytes)) == "ok";
}

// The helper waits up to ms milliseconds for a full message on that connection.
std::optional<Reply> Peers::recv(const std::string &name, int ms) {
    return parse_reply(cmd("recv " + name + " " + std::to_string(ms)));
}

bool Peers::quiet(const std::string &name, int ms) {
    // "quiet" means nothing arrived within ms; "eof" and "hup" below report a close and a hang-up.
    return cmd("quiet " + name + " " + std::to_string(ms)) == "quiet";
}

bool Peers::closed(const std::string &name, int ms) {
    return cmd("eof " + name + " " + std::to_string(ms)) == "eof";
}

bool Peers::hung_up(const std::string &name, int ms) {
    return cmd("hup " + name + " " + std::to_string(ms)) == "hup";
}

void Peers::close(const std::string &name) { cmd("close " + name); }

// Requests always carry status 0; only replies set it.
Bytes control(uint16_t command, uint16_t tag, const Bytes &body) {
    return msg(command, tag, 0, body);
}

Bytes control16(uint16_t command, uint16_t tag, uint16_t value) {
    Bytes b;
    put16(b, value);
    return msg(command, tag, 0, b);
}

// The body is the 32-bit topology, the class byte, then the library, path, name, manufacturer and
// serial, each followed by a NUL, under command 0x0203.
Bytes start_request(uint16_t tag, const StartTexts &t, uint32_t topology, uint8_t cls) {
    Bytes b;
    put32(b, topology);
    b.push_back(cls);
    for (const std::string *s : {&t.library, &t.path, &t.name, &t.manufacturer, &t.serial}) {
        b.insert(b.end(), s->begin(), s->end());
        b.push_back(0);
    }
    return msg(0x0203, tag, 0, b);
}

Bytes bulk_in(uint16_t tag, uint8_t ep, uint32_t n) {
    // The endpoint byte, then the number of bytes wanted as 32 bits.
    Bytes body{ep};
    put32(body, n);
    return msg(0x0403, tag, 0, body);
}

Bytes get_device_descriptor(uint16_t tag) {
    return msg(0x0401, tag, 0, {0x00, 0x80, 6, 0x00, 0x01, 0, 0, 64, 0});
}

Bytes open_request(uint16_t tag, uint16_t version) {
    // The body is the two-byte version, for 10 bytes in all.
    Bytes b;
    put16(b, version);
    return msg(0x0300, tag, 0, b);
}

// ---- the fixture ----

void DaemonTest::SetUp() {
    // The simulator must run first, because published waits for lumod to show up in it.
    ASSERT_TRUE(upnp.start());
    ASSERT_TRUE(daemon.start());
    // lumod forks, and the parent it leaves behind exits with 1.
    EXPECT_EQ(daemon.parent_status(), 1) << "the parent ends with 1 after the fork";
    ASSERT_TRUE(upnp.published()) << daemon.log();
    ASSERT_TRUE(peers.start());
}

void DaemonTest::TearDown() {
    // Tests that stopped the daemon themselves are not stopped again.
    if (daemon.running())
        stop_daemon();
}

std::optional<Reply> DaemonTest::ask(const Bytes &request, int ms) {
    // The "ctl" connection is opened once per test and reused. A failed connect, a failed send or
    // no reply within ms all yield nullopt.
    if (!ctl_open) {
        ctl_open = peers.unix_client("ctl");
        if (!ctl_open)
            return std::nullopt;
    }
    if (!peers.send("ctl", request))
        return std::nullopt;
    return peers.recv("ctl", ms);
}

uint16_t DaemonTest::start_device(const std::string &plugin, const std::string &path,
                                  const std::string &name, uint16_t *status) {
    // Only the file name is sent, so the daemon loads it from its plug-in folder.
    return start_library(plugin_file(plugin), path, name, status);
}

uint16_t DaemonTest::start_library(const std::string &file, const std::string &path,
                                   const std::string &name, uint16_t *status) {
    StartTexts t{file, path, name};
    auto r = ask(start_request(0x5A, t));
    // status reads 0xFFFF when no reply came at all.
    if (status)
        *status = r ? r->status : 0xFFFF;
    // 0 stands for failure, as real handles count down from 0xFFFF.
    if (!r || r->command != 0x8203 || r->status != 0 || r->body.size() != 2)
        return 0;
    return get16(r->body.data());
}

bool DaemonTest::open_device(const std::string &client, const std::string &source, uint16_t handle,
                             int rcvbuf) {
    // The network client from source sends its open with tag 0x0777. The daemon must hold that
    // open without answering until UPnP's ConnectDevice reserves the handle for the same address.
    if (!peers.tcp(client, source, rcvbuf) || !peers.send(client, open_request(0x0777)))
        return false;
    if (!peers.quiet(client, 100))
        return false;
    // The open is sent, but on a loaded machine the daemon may not have read
    // it yet: "no client of that address waits" (719) is asked again.
    Upnp::Action a;
    eventually(
        [&] {
            a = upnp.action(source, "ConnectDevice", {"NewDeviceHandle=" + std::to_string(handle)});
            return a.result != 719;
        },
        kToolBound);
    if (a.result != 0) {
        ADD_FAILURE() << "ConnectDevice: " << a.out;
        return false;
    }
    auto r = peers.recv(client);
    // Success is only the held open's reply: command 0x8300, length 36 and the client's tag.
    return r && r->command == 0x8300 && r->length == 36 && r->tag == 0x0777;
}

bool DaemonTest::wait_bound(uint16_t handle, bool bound) {
    return eventually(
        [&] {
            auto r = ask(control16(0x0201, 1, handle));
            // Status bytes are the handle and a third byte that is nonzero while a client holds
            // the device.
            return r && r->status == 0 && r->body.size() == 3 && (r->body[2] != 0) == bound;
        },
        kToolBound);
}

std::set<int> descriptors_of(pid_t pid) {
    std::set<int> fds;
    std::string dir = numbered("/proc/", pid) + "/fd";
    // An unreadable directory, for example when the process is gone, gives an empty set.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                fds.insert(std::atoi(e->d_name));
        closedir(d);
    }
    return fds;
}

bool holds(pid_t pid, size_t n) {
    // Hundreds of connections are taken or closed on a loaded machine too.
    return eventually([&] { return descriptors_of(pid).size() == n; }, kToolBound);
}

long resident_kib(pid_t pid) {
    // Returns the VmRSS figure in KiB, or 0 if the line is missing.
    std::ifstream f(numbered("/proc/", pid) + "/status");
    for (std::string line; std::getline(f, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

// A burst of count copies of request is sent from burster. Twice, the other device's client, a
// control request and lumoctl must each be served within their bounds, and a new ConnectDevice for
// free_handle once. Peak resident memory is tracked, and the daemon must still end cleanly on
// SIGTERM within 5 seconds.
void DaemonTest::serve_beside_burst(const std::string &burster, const Bytes &request, long count,
                                    uint16_t free_handle, const std::string &other,
                                    const Bytes &other_request) {
    const pid_t pid = daemon.pid();
    long peak = resident_kib(pid);
    auto within = [&](const char *what, auto bound, auto served) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(served()) << what;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, bound) << what;
        peak = std::max(peak, resident_kib(pid));
    };
    ASSERT_EQ(peers.cmd("burst " + burster + " " + hex(request) + " " + std::to_string(count)),
              "ok");
    // Twice: while the burst is read, and once the daemon reads no more of it.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        within("the other device's client", kAnswerBound, [&] {
            auto r = peers.send(other, other_request) ? peers.recv(other) : std::nullopt;
            // A reply counts only if its tag equals bytes 4–5 of the request sent.
            return r && r->tag == get16(other_request.data() + 4);
        });
        within("a control request", kAnswerBound, [&] {
            auto r = ask(control(0x0101, 2));
            return r && r->command == 0x8101 && r->status == 0;
        });
        within("lumoctl", kToolBound, [&] {
            auto ctl = run_lumoctl({"-a"});
            return ctl.status == 0 && ctl.out.find("LUMO Device List (c=") != std::string::npos;
        });
        if (round == 0)
            within("ConnectDevice", kToolBound,
                   [&] { return open_device("late", "127.0.0.4", free_handle); });
        peers.cmd("burstsent " + burster + " 1000");
    }
    // The peak includes readings taken after every check, not only at the start.
    EXPECT_LT(peak, kResidentBoundKiB);
    auto t0 = std::chrono::steady_clock::now();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(milliseconds(5000)), 0) << daemon.log();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    std::printf("resident peak %ld KiB; burst %s\n", peak,
                peers.cmd("burstsent " + burster + " 0").c_str());
}

void DaemonTest::stop_daemon() {
    // 0x0202 is sent with an empty body. An 0x8202 reply with status 0 is expected, and then lumod
    // must exit with code 0.
    auto r = ask(msg(0x0202, 0x99, 0));
    EXPECT_TRUE(r && r->command == 0x8202 && r->status == 0);
    EXPECT_EQ(daemon.wait(), 0) << daemon.log();
}

} // namespace lumotest
