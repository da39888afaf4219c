// Client libraries: loading each test plug-in, plugging and unplugging its
// devices, handles, unloading, and the host's log for plug-ins.
#include "engine_fixture.h"

#include <dlfcn.h>

namespace {

// dlopen with RTLD_NOLOAD hands back a handle only when the library is already in the process, and
// it never loads it. The dlclose drops the reference that a successful call added, so the check
// itself never keeps a plug-in loaded.
bool loaded(const std::string &plugin) {
    void *h = dlopen(plugin_path(plugin).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h)
        dlclose(h);
    return h != nullptr;
}

// Walks the daemon's client library list while holding its mutex and compares each entry's path
// with the plug-in's full path. It returns nullptr when nothing matches, which the tests read as
// "not loaded by the daemon".
ClientLibrary *library_of(const std::string &plugin) {
    std::string path = plugin_path(plugin);
    std::lock_guard lock(getClientsMutex());
    for (auto *l = static_cast<ClientLibrary *>(list_first_element(getClientList())); l;
         l = static_cast<ClientLibrary *>(list_next_element(l)))
        if (path == l->path)
            return l;
    return nullptr;
}

// Each test must unplug every device it plugged. TearDown then checks that the device count and
// the device slab are at zero, runs deinitClients, and expects the library list and the client
// slab to be empty.
class Clients : public ::testing::Test {
protected:
    TestHost &host = TestHost::get();
    int serial = 0;
    // Each call gives a new usbfs-style path ("/proc/bus/usb/002/1", then ".../2"), so two devices
    // in one test never share a path by accident.
    std::string path() { return "/proc/bus/usb/002/" + std::to_string(++serial); }

    void TearDown() override {
        EXPECT_EQ(getDeviceCount(), 0);
        EXPECT_EQ(slab_test_live_count("lumo/daemon/devices"), 0);
        // Devices are checked first because a library that still has a plugged device survives
        // deinitClients (see LibraryWithPluggedDeviceIsNotUnloaded), and the list would not empty.
        host.run([] { deinitClients(); });
        EXPECT_EQ(list_empty(getClientList()), 1);
        EXPECT_EQ(slab_test_live_count("lumo/daemon/clients"), 0);
    }
};

TEST_F(Clients, PluggedDeviceIsFoundByHandleAndPathAndGoneAfterUnplug) {
    std::string p = path();
    DeviceEntry *e = host.plug("instant", p);
    ASSERT_NE(e, nullptr);
    // The first handle given out is 0xFFFF. TopologyId 7, Class 9 and the three strings are what
    // this test expects the "instant" plug-in to report.
    EXPECT_EQ(e->handle, 0xFFFF);
    EXPECT_EQ(e->state.load(), LUMO_STATE_FREE);
    EXPECT_STREQ(e->lumo_dev->path, p.c_str());
    EXPECT_EQ(e->lumo_dev->host, &Interface);
    EXPECT_EQ(e->TopologyId, 7u);
    EXPECT_EQ(e->Class, 9);
    EXPECT_STREQ(e->name, "Name");
    EXPECT_STREQ(e->manufacturer, "Maker");
    EXPECT_STREQ(e->serial, "Serial");
    EXPECT_EQ(getDeviceFromHandle(0xFFFF), e);
    EXPECT_EQ(getDeviceFromPath(p.c_str()), e);
    // An empty path, a null path and handle 0 must all miss rather than match some device.
    EXPECT_EQ(getDeviceFromPath(""), nullptr);
    EXPECT_EQ(getDeviceFromPath(nullptr), nullptr);
    EXPECT_EQ(getDeviceFromHandle(0), nullptr);
    EXPECT_EQ(getDeviceCount(), 1);
    ASSERT_TRUE(host.unplug(e));
    EXPECT_EQ(getDeviceFromHandle(0xFFFF), nullptr);
    EXPECT_EQ(getDeviceFromPath(p.c_str()), nullptr);
}

// While a device is plugged, UnloadClientLibrary returns -1 and prints a notice, and deinitClients
// leaves the library loaded and listed too. Only after the unplug does the unload return 0 and the
// library leave the process.
TEST_F(Clients, LibraryWithPluggedDeviceIsNotUnloaded) {
    testing::internal::CaptureStdout();
    DeviceEntry *e = host.plug("instant", path());
    ASSERT_NE(e, nullptr);
    ClientLibrary *lib = library_of("instant");
    ASSERT_NE(lib, nullptr);
    int rc = 0;
    host.run([&] { rc = UnloadClientLibrary(lib); });
    EXPECT_EQ(rc, -1);
    host.run([] { deinitClients(); }); // the daemon ending with a device left
    EXPECT_TRUE(loaded("instant"));
    EXPECT_EQ(library_of("instant"), lib);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Lib '" + plugin_path("instant") +
                       "' not unloaded because of active device(s).\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(host.unplug(e));
    host.run([&] { rc = UnloadClientLibrary(lib); });
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(loaded("instant"));
}

// The path clash is detected before "delayed" is opened: library_of finds no entry for it, and the
// first device is the only one counted.
TEST_F(Clients, SecondDeviceWithSamePathFailsWithoutTouchingLibrary) {
    std::string p = path();
    DeviceEntry *e = host.plug("instant", p);
    ASSERT_NE(e, nullptr);
    int status = 0;
    EXPECT_EQ(host.plug("delayed", p, &status), nullptr);
    EXPECT_EQ(status, LUMO_STATUS_NO_DEVICE);
    EXPECT_EQ(library_of("delayed"), nullptr);
    EXPECT_EQ(getDeviceCount(), 1);
    ASSERT_TRUE(host.unplug(e));
}

// message is a printf format whose %s receives the library path; an empty message means the output
// is not checked. stays_loaded tells whether the library remains loaded and listed after the
// failed start.
struct FailCase {
    const char *plugin;
    const char *message; // printed, with the library path for %s
    bool stays_loaded;
};

class FailingPlugins : public Clients, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FailingPlugins, StartFailsWithNoDeviceAndLeavesNothing) {
    const FailCase &c = GetParam();
    testing::internal::CaptureStdout();
    int status = 0;
    EXPECT_EQ(host.plug(c.plugin, path(), &status), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, LUMO_STATUS_NO_DEVICE);
    EXPECT_EQ(getDeviceCount(), 0);
    EXPECT_EQ(loaded(c.plugin), c.stays_loaded);
    EXPECT_EQ(library_of(c.plugin) != nullptr, c.stays_loaded);
    // The plugfail case has an empty message, so only its status and load state are checked.
    if (*c.message) {
        char want[512];
        std::snprintf(want, sizeof want, c.message, plugin_path(c.plugin).c_str());
        EXPECT_NE(out.find(want), std::string::npos) << out;
    }
}

// Of the four plug-ins, only plugfail's library stays loaded after its failed start. Each instance
// is named after its plug-in, for example "Plugins/FailingPlugins.noalloc".
INSTANTIATE_TEST_SUITE_P(
    Plugins, FailingPlugins,
    ::testing::Values(FailCase{"noalloc", "Could not find plug function in '%s'.\n", false},
                      FailCase{"nullalloc", "Plugging device in '%s' failed.\n", false},
                      FailCase{"plugfail", "", true},
                      FailCase{"missing", "Could not open lib %s.\n", false}),
    [](const ::testing::TestParamInfo<FailCase> &i) { return std::string(i.param.plugin); });

// A 300-character library name is given to plugDevice directly. The unique tag 0x4242 lets the
// test pick this plug's result out of host.plugs once the host records it.
TEST_F(Clients, TooLongLibraryPathIsRefused) {
    int status = 0;
    std::string lib(300, 'x');
    uint16_t tag = 0x4242;
    host.run([&] { plugDevice(1, 1, lib.c_str(), "/dev/x", "", "", "", tag, nullptr); });
    ASSERT_TRUE(host.waitFor([&] {
        for (auto &p : host.plugs)
            if (p.tag == tag)
                return (status = p.status), true;
        return false;
    }));
    EXPECT_EQ(status, LUMO_STATUS_NO_DEVICE);
}

// Handles count down from 0xFFFF. After a's 0xFFFF is freed, the next device gets 0xFFFF again and
// not 0xFFFC.
TEST_F(Clients, HandlesCountDownAndFreedHandleIsReused) {
    DeviceEntry *a = host.plug("instant", path());
    DeviceEntry *b = host.plug("delayed", path());
    DeviceEntry *c = host.plug("instant", path());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->handle, 0xFFFF);
    EXPECT_EQ(b->handle, 0xFFFE);
    EXPECT_EQ(c->handle, 0xFFFD);
    ASSERT_TRUE(host.unplug(a));
    DeviceEntry *d = host.plug("instant", path());
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->handle, 0xFFFF);
    for (DeviceEntry *e : {b, c, d})
        ASSERT_TRUE(host.unplug(e));
}

// The plug-in's slab count rises by exactly one while its device exists and falls back when it is
// unplugged.
TEST_F(Clients, PluginTakesAllocatorAndListsFromTheDaemon) {
    long before = slab_test_live_count("delayed");
    DeviceEntry *e = host.plug("delayed", path());
    ASSERT_NE(e, nullptr);
    // Its device object came from the daemon's allocator.
    EXPECT_EQ(slab_test_live_count("delayed"), before + 1);
    ASSERT_TRUE(host.unplug(e));
    EXPECT_EQ(slab_test_live_count("delayed"), before);
}

TEST_F(Clients, HostRefusingAPlugUnplugsTheDeviceAgain) {
    // Load the library first, so the allocations of the start are: the entry,
    // its first record, then the endpoint queues in the plug result.
    DeviceEntry *warm = host.plug("instant", path());
    ASSERT_NE(warm, nullptr);
    int status = 0;
    // With the library already loaded, allocation 3 is the endpoint queues (see the comment
    // above), so the plug result cannot be built. Passing 0 afterward turns failure injection off
    // again.
    slab_test_fail_nth(3);
    EXPECT_EQ(host.plug("instant", path(), &status), nullptr);
    slab_test_fail_nth(0);
    EXPECT_EQ(status, LUMO_STATUS_NO_DEVICE);
    // Only the warm device remains, so the refused device was unplugged again and not left behind.
    EXPECT_EQ(getDeviceCount(), 1);
    ASSERT_TRUE(host.unplug(warm));
}

// Fails the first allocation of a start, then the second, and resets injection after each try.
// Both must fail the plug with NO_DEVICE and leave no device.
TEST_F(Clients, AllocationFailuresFailTheStart) {
    for (unsigned long n = 1; n <= 2; ++n) {
        int status = 0;
        slab_test_fail_nth(n);
        EXPECT_EQ(host.plug("instant", path(), &status), nullptr) << "failing allocation " << n;
        slab_test_fail_nth(0);
        EXPECT_EQ(status, LUMO_STATUS_NO_DEVICE);
        EXPECT_EQ(getDeviceCount(), 0);
    }
}

// Lines read "[<device name or Unknown device>[<pid>]]: <message>". A name full of % sequences
// must come out literally, which shows the name is printed as an argument and never used as the
// format.
TEST_F(Clients, LogMessageNamesDeviceAndNeverTakesNameAsFormat) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(Interface.LogMessage(nullptr, 0, "value %d\n", 42), 1);
    LumoDevice dev{};
    dev.name = "odd %n%s%x name";
    EXPECT_EQ(Interface.LogMessage(&dev, 3, "%s!\n", "text"), 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::string pid = std::to_string(getpid());
    EXPECT_NE(out.find("[Unknown device[" + pid + "]]: value 42\n"), std::string::npos) << out;
    EXPECT_NE(out.find("[odd %n%s%x name[" + pid + "]]: text!\n"), std::string::npos) << out;
}

// ---- list helpers ----

struct Node {
    // Nodes are passed to the list calls by their own address, and the list hands the same
    // pointers back.
    LumoListNode links;
    int value;
};

TEST(Lists, AddRemoveAndWalkBothWays) {
    LumoListHead l;
    init_list(&l);
    EXPECT_TRUE(list_empty(&l));
    EXPECT_EQ(list_first_element(&l), nullptr);
    EXPECT_EQ(list_last_element(&l), nullptr);
    // On an empty list, the outer links of the head and tail sentinels are null.
    EXPECT_EQ(l.head.prev, nullptr);
    EXPECT_EQ(l.tail.next, nullptr);
    Node a{{}, 1}, b{{}, 2}, c{{}, 3};
    list_add_tail(&l, &b);
    list_add_head(&l, &a);
    list_add_tail(&l, &c);
    EXPECT_FALSE(list_empty(&l));
    EXPECT_EQ(list_first_element(&l), &a);
    EXPECT_EQ(list_last_element(&l), &c);
    EXPECT_EQ(list_next_element(&a), &b);
    EXPECT_EQ(list_next_element(&c), nullptr);
    EXPECT_EQ(list_prev_element(&a), nullptr);
    EXPECT_EQ(list_prev_element(&c), &b);
    list_remove_element(&b);
    // Removal clears both links of the removed node.
    EXPECT_EQ(b.links.next, nullptr);
    EXPECT_EQ(b.links.prev, nullptr);
    EXPECT_EQ(list_next_element(&a), &c);
    list_remove_element(&a);
    list_remove_element(&c);
    EXPECT_TRUE(list_empty(&l));
}

TEST(Lists, RemoveAndFreeAllEmptiesList) {
    LumoListHead l;
    init_list(&l);
    for (int i = 0; i < 3; ++i)
        list_add_tail(&l, std::calloc(1, sizeof(Node)));
    list_remove_and_free_all(&l);
    EXPECT_TRUE(list_empty(&l));
}

} // namespace
