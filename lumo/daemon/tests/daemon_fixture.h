// lumod as a process for the tests, with its peers: the UPnP server
// simulator, Python clients on TCP port 2066 and the control socket, and a
// clock shared with the daemon that the test steps.
//
// The test program runs under test/isolate with tmpfs over "/var" and the
// plug-in folder; it moves itself into a private network namespace, becomes
// the subreaper of the daemon (whose parent ends after the fork) and copies
// the test plug-ins into the plug-in folder. LUMOD_PATH and LUMOTEST_PLUGINS
// name the daemon and plug-ins of the test's own build tree (in the thread
// tree, built with ThreadSanitizer).
#ifndef LUMO_DAEMON_FIXTURE_H
#define LUMO_DAEMON_FIXTURE_H

#include <gtest/gtest.h>
#include <peers.h>
#include <testproc/process.h>

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "wire_client.h"

namespace lumotest {

using std::chrono::milliseconds;

// Polls pred every 10 ms until it holds or limit has passed.
template <typename F>
bool eventually(F pred, milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return pred();
        std::this_thread::sleep_for(milliseconds(10));
    }
    return true;
}

// What a connected client's answer may take, beside whatever other clients
// do; and what a program started for one may take, its own start included (a
// sanitized build on a loaded machine takes seconds to start alone). A held
// daemon misses both.
constexpr auto kAnswerBound = std::chrono::seconds(5);
constexpr auto kToolBound = std::chrono::seconds(20);

std::string lumod_path();
std::string lumoctl_path();
// lumoctl with args, its errors merged into its output, ended after kToolBound.
testproc::Ran run_lumoctl(const std::vector<std::string> &args);
std::string upnpsim_path();
// A test plug-in's file name in the plug-in folder ("instant" ->
// "liblumotest_instant.so") and its full path there.
std::string plugin_file(const std::string &plugin);
std::string plugin_in_folder(const std::string &plugin);
// prefix followed by n in decimal (a short literal + std::to_string trips a
// false -Wrestrict of g++ 12 at -O3).
std::string numbered(std::string prefix, long n);

// Sets up the process once: private network, subreaper, plug-ins, shared clock.
class World : public ::testing::Environment {
public:
    void SetUp() override;
};

// Moves the clock shared with the daemon on.
void step_clock(milliseconds ms);
// Waits (at most limit) until the daemon has nothing left to do at the clock's time.
bool settle(milliseconds limit = milliseconds(20000));

// The UPnP server simulator.
class Upnp {
public:
    struct Action {
        int result = -1;
        std::map<std::string, std::string> vars;
        std::string out;
    };
    bool start();
    void stop();
    Action action(const std::string &caller, const std::string &name,
                  const std::vector<std::string> &args = {}, bool credential = true);
    std::string status();
    std::map<std::string, std::string> vars();
    testproc::Ran tool(const std::vector<std::string> &args);
    // True once a device is published (within limit).
    bool published(milliseconds limit = milliseconds(10000));
    ~Upnp() { stop(); }

private:
    testproc::Process proc_;
};

// The daemon: started through its fork, its output in "/var/lumod.out".
class Daemon {
public:
    // Starts lumod and waits until it serves its control socket; false (and
    // a reason added to the test's failures) when it does not come up.
    bool start();
    bool running();
    // Set for the daemon's start only (ASAN_OPTIONS is added to the test's).
    std::map<std::string, std::string> env;
    void signal(int sig);
    // Waits for the daemon's end: its exit code (-1 when it had to be killed).
    int wait(milliseconds limit = milliseconds(20000));
    pid_t pid() const { return pid_; }
    // The daemon's output so far; wait_log waits until it holds text.
    std::string log() const;
    bool wait_log(const std::string &text, milliseconds limit = milliseconds(10000)) const;
    int parent_status() const { return parent_status_; }
    ~Daemon();

private:
    pid_t pid_ = -1;
    int parent_status_ = -1;
};

// A reply read by a client.
std::optional<Reply> parse_reply(const std::string &answer);
std::string hex(const Bytes &b);

// Python clients, one line command each.
class Peers {
public:
    bool start();
    std::string cmd(const std::string &line);
    bool tcp(const std::string &name, const std::string &source, int rcvbuf = 0);
    bool unix_client(const std::string &name, int rcvbuf = 0);
    bool send(const std::string &name, const Bytes &bytes);
    std::optional<Reply> recv(const std::string &name, int ms = 5000);
    // Nothing arrives within ms.
    bool quiet(const std::string &name, int ms = 200);
    // The daemon closes the connection within ms (what it sent is read).
    bool closed(const std::string &name, int ms = 5000);
    // The daemon hangs up within ms; nothing is read.
    bool hung_up(const std::string &name, int ms = 5000);
    void close(const std::string &name);

private:
    hgtest::LinePeer peer_;
};

// Control messages.
Bytes control(uint16_t command, uint16_t tag, const Bytes &body = {});
Bytes control16(uint16_t command, uint16_t tag, uint16_t value);
struct StartTexts {
    std::string library, path, name = "Name", manufacturer = "Maker", serial = "Serial";
};
Bytes start_request(uint16_t tag, const StartTexts &t, uint32_t topology = 7, uint8_t cls = 9);
// Device requests: bulk-in of n bytes from ep; the device descriptor.
Bytes bulk_in(uint16_t tag, uint8_t ep, uint32_t n);
Bytes get_device_descriptor(uint16_t tag);
// The open request of a network client.
Bytes open_request(uint16_t tag, uint16_t version = 0x0100);

// A daemon with the UPnP server and clients, ready for each test.
class DaemonTest : public ::testing::Test {
protected:
    Upnp upnp;
    Daemon daemon;
    Peers peers;
    bool ctl_open = false;

    void SetUp() override;
    void TearDown() override;

    // The test's control client "ctl" (opened on first use).
    std::optional<Reply> ask(const Bytes &request, int ms = 5000);
    // Starts a device of a test plug-in; its handle, or 0 with the status.
    uint16_t start_device(const std::string &plugin, const std::string &path,
                          const std::string &name = "Name", uint16_t *status = nullptr);
    // The same for a plug-in file of the plug-in folder.
    uint16_t start_library(const std::string &file, const std::string &path,
                           const std::string &name = "Name", uint16_t *status = nullptr);
    // A network client from source opens a device reserved for it by
    // ConnectDevice; true once its open reply arrived.
    bool open_device(const std::string &client, const std::string &source, uint16_t handle,
                     int rcvbuf = 0);
    // Waits (bounded) until DEVICE_STATUS tells that a network client is bound
    // to the device, or that none is.
    bool wait_bound(uint16_t handle, bool bound);
    // Stops the daemon with STOP_DAEMON and expects it to end with status 0.
    void stop_daemon();
    // While the bound client burster sends count copies of request and reads
    // nothing: the client other (bound to another device, its other_request
    // answered) and a control request are served within kAnswerBound,
    // lumoctl and a ConnectDevice of free_handle (opened by a client from
    // 127.0.0.4) within kToolBound, the daemon stays under kResidentBound;
    // then SIGTERM ends it with 0 within 5 s.
    void serve_beside_burst(const std::string &burster, const Bytes &request, long count,
                            uint16_t free_handle, const std::string &other,
                            const Bytes &other_request);
};

// What the daemon's memory stays under with a few devices whatever their
// clients send (its README says how it is made up), in KiB.
constexpr long kResidentBoundKiB = 96 * 1024;
// The resident memory of a process in KiB (0 when it cannot be read).
long resident_kib(pid_t pid);
// The descriptors a process holds; holds waits (bounded) until it holds n.
std::set<int> descriptors_of(pid_t pid);
bool holds(pid_t pid, size_t n);

} // namespace lumotest

#endif
