// A host for libremusb in the test program: it exports the host table and
// the list and allocator symbols the plug-in takes from its process, loads
// the plug-in with dlopen and records every completion. Device files come
// from the simulated usbfs linked into the test program.
#ifndef REMUSB_HOST_HARNESS_H
#define REMUSB_HOST_HARNESS_H

#include <lumo/plugin.h>
#include <usbfs/sim.h>

#include "test_device.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#ifndef REMUSB_PLUGIN
#error REMUSB_PLUGIN must name the plug-in file to load
#endif

// The host's records, opaque to the plug-in.
struct DeviceEntry {
    int id;
};
struct RequestBuffer {
    int id;
    alignas(8) uint8_t data[8300];
};

namespace remusb_test {

using std::chrono::milliseconds;

struct Completion {
    std::string kind; // "plug", "unplug", "reset", "setconfig", "control", "bulkin", ...
    const void *who; // the entry or the record
    int status = 0;
    int length = 0;
};

class Host {
public:
    static Host &get();

    void *library() const { return lib_; }
    // A symbol of the plug-in (usbdev_Open, ...).
    void *symbol(const char *name) const;

    LumoDevice *alloc(const std::string &path);
    // Plugs a device at path: the object once PlugResult 0 arrived, else
    // nullptr with *status set (-1 when nothing arrived).
    LumoDevice *plug(const std::string &path, DeviceEntry *entry, int *status = nullptr);
    // Unplugs and waits for UnplugResult.
    bool unplug(LumoDevice *dev, DeviceEntry *entry);

    void record(const Completion &c);
    std::vector<Completion> completions();
    std::vector<Completion> of(const void *who);
    void clear();
    // Waits until who has n completions.
    bool wait(const void *who, size_t n = 1, milliseconds limit = milliseconds(10000));
    bool wait_for(const std::function<bool()> &pred, milliseconds limit = milliseconds(10000));

private:
    Host();
    void *lib_ = nullptr;
    LumoAllocFn alloc_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Completion> done_;
};

// Open descriptors of the process.
int open_descriptors();
// Log lines since the last clear that start with one of the prefixes.
std::vector<std::string> log_of(const std::vector<std::string> &prefixes);

} // namespace remusb_test

#endif
