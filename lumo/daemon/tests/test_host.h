// The daemon side of the engine tests: a select loop on its own thread, a
// TCP server on loopback whose next connection is bound to a chosen device,
// and the notifications the engine sends, recorded.
#ifndef LUMO_TEST_HOST_H
#define LUMO_TEST_HOST_H

#include "clients.h"
#include "devices.h"

#include <veksoac/veksoac.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifndef LUMO_TEST_PLUGIN_DIR
#error LUMO_TEST_PLUGIN_DIR must name the directory of the test plug-ins
#endif

std::string plugin_path(const std::string &name); // e.g. "instant"

class TestHost {
public:
    static TestHost &get();

    // Runs fn on the loop thread and waits for it.
    void run(const std::function<void()> &fn);
    int port() const { return port_; }

    // Starts a device and waits for the start's outcome: the entry, or
    // nullptr with *status set.
    DeviceEntry *plug(const std::string &plugin, const std::string &path, int *status = nullptr);
    // Unplugs a device without connection and waits until it is gone.
    bool unplug(DeviceEntry *e);
    // The next accepted connection is bound to e.
    void bindNext(DeviceEntry *e);
    // Waits until the device has been released after its connection closed.
    bool waitReleased(DeviceEntry *e);

    // Waits (bounded) until pred holds; pred runs under the record lock.
    bool waitFor(const std::function<bool()> &pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct Plug {
        DeviceEntry *entry;
        uint16_t tag;
        int status;
    };
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Plug> plugs;
    std::vector<uint16_t> unplugs;
    std::vector<DeviceEntry *> deinited;
    int changes = 0;

    ~TestHost();

private:
    TestHost();
    void loop();
    static int accept_cb(int server, int sock, void *ctx);

    soac_SocketList *list_ = nullptr;
    int server_ = -1;
    int port_ = 0;
    bool stop_ = false;
    std::vector<std::function<void()>> tasks_;
    std::mutex taskMu_;
    std::condition_variable taskCv_;
    DeviceEntry *bindTarget_ = nullptr; // loop thread only
    uint16_t nextTag_ = 1;
    std::thread thread_;
};

#endif
