// A device of one test plug-in bound to a fresh loopback connection.
#ifndef LUMO_ENGINE_FIXTURE_H
#define LUMO_ENGINE_FIXTURE_H

#include <gtest/gtest.h>
#include <vekcsock/vekcsock_test.h>

#include <memory>
#include <thread>

#include "plugins/descriptors.h"
#include "plugins/hooks.h"
#include "test_host.h"
#include "wire_client.h"

constexpr uint16_t kTag = 0x21;
constexpr uint16_t kPingTag = 0x7FFF;

// Polls a condition that no notification announces (bounded).
template <typename F>
bool eventually(F pred) {
    for (int i = 0; i < 10000; ++i) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

// A test hook exported by a loaded test plug-in.
template <typename Fn>
Fn plugin_hook(const std::string &plugin, const char *name) {
    return test_plugin_hook<Fn>(plugin_path(plugin).c_str(), name);
}

class EngineFixture : public ::testing::Test {
protected:
    TestHost &host = TestHost::get();
    DeviceEntry *entry = nullptr;
    std::unique_ptr<WireClient> client;

    void open(const std::string &plugin) {
        static int serial = 0;
        std::string path = "/proc/bus/usb/001/" + std::to_string(100 + ++serial);
        entry = host.plug(plugin, path);
        ASSERT_NE(entry, nullptr) << "plug of " << plugin << " failed";
        host.bindNext(entry);
        client = std::make_unique<WireClient>(host.port());
        ASSERT_TRUE(eventually([&] { return DeviceSocket(entry) != 0; }));
    }

    // Ends the connection, waits for the release, unplugs; nothing of the
    // device may stay allocated.
    void finish() {
        if (!entry)
            return;
        client.reset();
        ASSERT_TRUE(host.waitReleased(entry));
        EXPECT_EQ(entry->state.load(), LUMO_STATE_FREE);
        ASSERT_TRUE(host.unplug(entry));
        entry = nullptr;
        EXPECT_EQ(slab_test_live_count("lumo/daemon/devices"), 0);
        EXPECT_EQ(slab_test_live_count("lumo/daemon/clients") - libraries_held(), 0);
    }

    void TearDown() override { finish(); }

    static long libraries_held() {
        std::lock_guard lock(getClientsMutex());
        long n = 0;
        for (void *l = list_first_element(getClientList()); l; l = list_next_element(l))
            ++n;
        return n;
    }

    std::optional<Reply> next() { return client->recv(); }

    // A request that always gets an answer: the answer arriving next proves
    // that nothing else was sent before it.
    void expect_quiet() {
        Bytes body;
        put16(body, 0xFFFF);
        client->send(msg(0x0303, kPingTag, 0, body));
        auto r = next();
        ASSERT_TRUE(r.has_value()) << "no reply to the ping";
        EXPECT_EQ(r->command, 0x8303);
        EXPECT_EQ(r->tag, kPingTag)
            << "an unexpected reply came first (command " << std::hex << r->command << ")";
        EXPECT_EQ(r->status, 0x13);
    }
};

inline Bytes in_data(uint8_t ep, uint32_t n) {
    Bytes b;
    for (uint32_t i = 0; i < n; ++i)
        b.push_back(test_in_byte(ep, i));
    return b;
}

#endif
