/*
 * Runs the daemon side of the engine tests in one process-wide TestHost. A loop thread waits in
 * soac_Select on a loopback TCP server and runs the tasks that other threads queue through run(),
 * waking the loop with soac_Stop_Select. plug, unplug, bindNext and waitReleased start engine
 * calls on that thread and then wait on mu and cv. The engine's notification functions at the end
 * of the file record their outcomes in plugs, unplugs and deinited. bindTarget_ is touched only on
 * the loop thread, so the next accepted connection goes to the device that bindNext chose.
 */
#include "test_host.h"

#include "notify.h"

#include <veksoac/veksoac.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

// For example, "instant" gives LUMO_TEST_PLUGIN_DIR + "/liblumotest_instant.so".
std::string plugin_path(const std::string &name) {
    return std::string(LUMO_TEST_PLUGIN_DIR) + "/liblumotest_" + name + ".so";
}

TestHost &TestHost::get() {
    // A function-local static is built, loop thread included, on the first get(), and destroyed at
    // exit.
    static TestHost host;
    return host;
}

TestHost::TestHost() {
    initClients();
    list_ = soac_SocketList_Alloc();
    // Port 0 lets the system pick a free port, which getsockname below reads back for port().
    server_ = soac_ServerTCP("127.0.0.1", 0, accept_cb, nullptr, this);
    if (!list_ || server_ < 0)
        throw std::runtime_error("test host: no loopback server");
    soac_SocketList_Add(list_, server_);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(server_, reinterpret_cast<sockaddr *>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread starts last, so the loop sees list_ and server_ already set.
    thread_ = std::thread([this] { loop(); });
}

TestHost::~TestHost() {
    // stop_ is set on the loop thread itself. The loop then ends after the batch that holds this
    // task.
    run([this] { stop_ = true; });
    thread_.join();
    soac_Close(server_);
}

void TestHost::loop() {
    while (!stop_) {
        soac_Select(list_);
        // Tasks are swapped out under taskMu_ and run without it, because each queued task takes
        // taskMu_ again to signal its caller.
        std::vector<std::function<void()>> todo;
        {
            std::lock_guard lock(taskMu_);
            todo.swap(tasks_);
        }
        for (auto &t : todo)
            t();
    }
}

void TestHost::run(const std::function<void()> &fn) {
    // On the loop thread, fn runs inline, because waiting there for the loop would never end.
    if (std::this_thread::get_id() == thread_.get_id()) {
        fn();
        return;
    }
    bool done = false;
    {
        std::lock_guard lock(taskMu_);
        // The task holds fn and done by reference. That holds only because this caller blocks
        // until done is set.
        tasks_.push_back([&] {
            fn();
            std::lock_guard l(taskMu_);
            done = true;
            taskCv_.notify_all();
        });
    }
    // Wakes soac_Select, so the queued task runs without waiting for socket activity.
    soac_Stop_Select();
    std::unique_lock lock(taskMu_);
    taskCv_.wait(lock, [&] { return done; });
}

bool TestHost::waitFor(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, pred);
}

DeviceEntry *TestHost::plug(const std::string &plugin, const std::string &path, int *status) {
    uint16_t tag;
    {
        std::lock_guard lock(mu);
        // Tags start at 1 and keep apart the notifications of plugs that run at once.
        tag = nextTag_++;
    }
    std::string lib = plugin_path(plugin);
    run([&] {
        plugDevice(7, 9, lib.c_str(), path.c_str(), "Name", "Maker", "Serial", tag, nullptr);
    });
    Plug result{};
    // Waits up to the default 10 s for DevicePlugedNotify with this tag. On timeout, *status is -1
    // and nullptr is returned.
    bool ok = waitFor([&] {
        auto it =
            std::find_if(plugs.begin(), plugs.end(), [&](const Plug &p) { return p.tag == tag; });
        if (it == plugs.end())
            return false;
        result = *it;
        return true;
    });
    if (status)
        *status = ok ? result.status : -1;
    return ok ? result.entry : nullptr;
}

bool TestHost::unplug(DeviceEntry *e) {
    uint16_t handle = e->handle;
    long before;
    {
        std::lock_guard lock(mu);
        // Counting earlier unplugs of this handle lets the wait below notice a new one, even when
        // the same handle was unplugged before.
        before = std::count(unplugs.begin(), unplugs.end(), handle);
        // The entry's memory may be reused by a later device.
        deinited.erase(std::remove(deinited.begin(), deinited.end(), e), deinited.end());
    }
    run([&] { unplugDevice(e); });
    return waitFor([&] { return std::count(unplugs.begin(), unplugs.end(), handle) > before; });
}

void TestHost::bindNext(DeviceEntry *e) {
    run([&] { bindTarget_ = e; });
}

bool TestHost::waitReleased(DeviceEntry *e) {
    return waitFor([&] { return std::count(deinited.begin(), deinited.end(), e) > 0; });
}

int TestHost::accept_cb(int, int sock, void *ctx) {
    auto *self = static_cast<TestHost *>(ctx);
    // Without a target from bindNext, returns 1 and binds nothing. A bound target is cleared, so
    // only one connection takes it.
    DeviceEntry *e = self->bindTarget_;
    if (!e)
        return 1;
    self->bindTarget_ = nullptr;
    soac_SetOpt(sock, IPPROTO_TCP, TCP_NODELAY, 1);
    DeviceBindConnection(e, sock);
    return 0;
}

// ---- what the daemon's manager does on the engine's reports ----

void DevicePlugedNotify(DeviceEntry *entry, uint16_t tag, ControlClient *, int status) {
    TestHost &h = TestHost::get();
    std::lock_guard lock(h.mu);
    h.plugs.push_back({entry, tag, status});
    h.cv.notify_all();
}

void DeviceUnplugNotify(uint16_t handle) {
    TestHost &h = TestHost::get();
    std::lock_guard lock(h.mu);
    h.unplugs.push_back(handle);
    h.cv.notify_all();
}

void DeviceDeinitedNotify(DeviceEntry *entry) {
    TestHost &h = TestHost::get();
    {
        std::lock_guard lock(h.mu);
        h.deinited.push_back(entry);
        h.cv.notify_all();
    }
    // A device that is stopping when it is released is unplugged here, after the record lock is
    // let go.
    if (entry->state == LUMO_STATE_STOPPING)
        unplugDevice(entry);
}

void UpnpapiNotifyChanges(void) {
    TestHost &h = TestHost::get();
    std::lock_guard lock(h.mu);
    // Only counted here; no waiter is woken.
    ++h.changes;
}
