// Requests that wait in their queues while the plug-in works on its own
// thread: busy endpoints, cancel, abort, device reset with requests pending,
// and a client that goes away while a transfer is pending.
#include "engine_fixture.h"

namespace {

using HoldFn = void (*)(int);
using CountFn = int (*)(void);

// Fixture for the delayed plug-in. hold and started are its exported hooks, looked up by name
// after open.
class Threaded : public EngineFixture {
protected:
    HoldFn hold = nullptr;
    CountFn started = nullptr;

    // A failed ASSERT inside a helper only returns from the helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test too.
    void openDelayed() {
        ASSERT_NO_FATAL_FAILURE(open("delayed"));
        hold = plugin_hook<HoldFn>("delayed", "delayed_hold");
        started = plugin_hook<CountFn>("delayed", "delayed_started");
        ASSERT_TRUE(hold && started);
    }

    // Clears any hold that a failing test left set before the base fixture tears the device down.
    void TearDown() override {
        if (hold)
            hold(0);
        EngineFixture::TearDown();
    }

    // Bulk-in request 0x0403. Its body is the endpoint byte followed by the 32-bit length n
    // written by put32.
    Bytes bulk_in(uint16_t tag, uint8_t ep, uint32_t n) {
        Bytes body{ep};
        put32(body, n);
        return msg(0x0403, tag, 0, body);
    }

    // Takes the next reply and checks its command, tag and status. length is checked only when it
    // is non-zero.
    void expect(uint16_t command, uint16_t tag, uint16_t status, size_t length = 0) {
        auto r = next();
        ASSERT_TRUE(r.has_value()) << "reply to tag " << tag << " missing";
        EXPECT_EQ(r->command, command) << "tag " << tag;
        EXPECT_EQ(r->tag, tag);
        EXPECT_EQ(r->status, status) << "tag " << tag;
        if (length) {
            EXPECT_EQ(r->length, length) << "tag " << tag;
        }
    }
};

TEST_F(Threaded, SecondRequestOnBusyEndpointWaitsForTheFirst) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    // started counts from the plug-in's start, so only its growth from base is compared.
    int base = started();
    client->send(bulk_in(1, 0x81, 64));
    client->send(bulk_in(2, 0x81, 64));
    client->send(bulk_in(3, 0x82, 64)); // another endpoint is not held up
    expect_quiet();
    EXPECT_EQ(started() - base, 2) << "only the queue heads reach the plug-in";
    hold(0);
    // 1 and 3 run at once; 2 only after 1.
    std::vector<uint16_t> order;
    // Replies are gathered in arrival order. 1 and 3 may come either way; only 1 before 2 is
    // required. Each reply's length is 9 plus the 64 data bytes.
    for (int i = 0; i < 3; ++i) {
        auto r = next();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 0);
        EXPECT_EQ(r->length, 9 + 64);
        order.push_back(r->tag);
    }
    auto pos = [&](uint16_t t) { return std::find(order.begin(), order.end(), t) - order.begin(); };
    EXPECT_LT(pos(1), pos(2));
}

TEST_F(Threaded, EndpointResetOnBusyQueueIsRefusedAndQueueUnchanged) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    client->send(bulk_in(1, 0x81, 8));
    // Endpoint reset 0x0406 of 0x81 while request 1 is held there is answered at once with an
    // error status. Request 1 still completes after the hold ends, and nothing else follows.
    client->send(msg(0x0406, 2, 0, {0x81}));
    expect(0x8406, 2, 0x1012, 9);
    hold(0);
    expect(0x8403, 1, 0, 9 + 8);
    expect_quiet();
}

TEST_F(Threaded, ResetWhileResettingIsWrongState) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    // Two device resets 0x0304. The second arrives while the first is held and is answered with an
    // error before the first completes.
    client->send(msg(0x0304, 1, 0));
    client->send(msg(0x0304, 2, 0));
    expect(0x8304, 2, 0x1013, 8);
    hold(0);
    expect(0x8304, 1, 0, 8);
}

TEST_F(Threaded, CancelOfWaitingRequestAnswersItCancelled) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    client->send(bulk_in(1, 0x81, 8));
    client->send(bulk_in(2, 0x81, 8));
    // The cancel body {2, 0} is tag 2 as a little-endian 16-bit value. The cancelled request is
    // answered first, then the cancel, whose body starts with that tag.
    client->send(msg(0x0303, 3, 0, {2, 0}));
    expect(0x8403, 2, 0x12, 9);
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 0x8303);
    EXPECT_EQ(r->status, 0);
    EXPECT_EQ(get16(r->body.data()), 2);
    hold(0);
    expect(0x8403, 1, 0, 9 + 8);
    expect_quiet();
}

TEST_F(Threaded, CancelOfRunningRequestCompletesItThroughThePlugin) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    client->send(bulk_in(1, 0x81, 8));
    // Request 1 is already with the plug-in, so its cancelled reply comes through the plug-in even
    // while the hold is set.
    client->send(msg(0x0303, 2, 0, {1, 0}));
    expect(0x8403, 1, 0x12, 9);
    expect(0x8303, 2, 0, 10);
    expect_quiet();
}

TEST_F(Threaded, CancelOfWaitingBulkOutTakesTheRestOfItsTransfer) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    // A third argument of 1 chains a fragment to the next one, so tags 2, 3 and 4 form one
    // transfer that ends at the fragment with 0.
    client->send(msg(0x0402, 1, 0, {0x02, 1})); // running
    client->send(msg(0x0402, 2, 1, {0x02, 2})); // waiting transfer: 2, 3, 4
    client->send(msg(0x0402, 3, 1, {0x02, 3}));
    client->send(msg(0x0402, 4, 0, {0x02, 4}));
    client->send(msg(0x0303, 5, 0, {2, 0}));
    auto r = next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command, 0x8402);
    EXPECT_EQ(r->tag, 4) << "answered with the tag of the transfer's last fragment";
    EXPECT_EQ(r->status, 0x12);
    // The 32-bit count after the endpoint byte is 0: nothing of the cancelled transfer went out.
    EXPECT_EQ(get32(r->body.data() + 1), 0u);
    expect(0x8303, 5, 0, 10);
    hold(0);
    expect(0x8402, 1, 0, 13);
    expect_quiet();
}

TEST_F(Threaded, AbortAnswersWaitingRequestsFromTheBackAndCancelsTheRunningOne) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    client->send(bulk_in(1, 0x81, 8));
    client->send(bulk_in(2, 0x81, 8));
    client->send(bulk_in(3, 0x81, 8));
    // Abort 0x0407 of 0x81, with 1 running and 2 and 3 waiting. Replies come 3, 2, 1, and the
    // abort's own reply comes last.
    client->send(msg(0x0407, 4, 0, {0x81}));
    expect(0x8403, 3, 0x12, 9);
    expect(0x8403, 2, 0x12, 9);
    expect(0x8403, 1, 0x12, 9);
    expect(0x8407, 4, 0, 9);
    hold(0);
    expect_quiet();
}

TEST_F(Threaded, AbortAnswersEachWaitingBulkOutTransferOnce) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    client->send(msg(0x0402, 1, 0, {0x02, 1})); // running transfer
    client->send(msg(0x0402, 2, 1, {0x02, 2})); // transfer 2..3
    client->send(msg(0x0402, 3, 0, {0x02, 3}));
    client->send(msg(0x0402, 4, 0, {0x02, 4})); // transfer 4
    // The waiting transfers are answered back to front, 4 and then 2..3, each once. Then come the
    // running 1 and the abort's reply.
    client->send(msg(0x0407, 5, 0, {0x02}));
    expect(0x8402, 4, 0x12, 13);
    expect(0x8402, 2, 0x12, 13);
    expect(0x8402, 1, 0x12, 13); // the running one, cancelled by the plug-in
    expect(0x8407, 5, 0, 9);
    hold(0);
    expect_quiet();
}

// An abort after the first reply of a long bulk-in: the chunk in flight is
// answered as cancelled, whether the plug-in takes the cancel or refuses it
// and delivers the chunk anyway, no further chunk is asked for, and the
// request queued behind runs next.
TEST_F(Threaded, AbortMidBulkInEndsTheTransferWithOneCancelledReply) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    // The same steps run on TEST_HELD_EP and TEST_STUBBORN_EP. The trace names mark the first as
    // taking the cancel and the second as refusing it.
    for (uint8_t ep : {uint8_t{TEST_HELD_EP}, uint8_t{TEST_STUBBORN_EP}}) {
        SCOPED_TRACE(ep == TEST_HELD_EP ? "cancel accepted" : "cancel refused");
        int base = started();
        // 1u << 20 asks for 1048576 bytes. The first reply carries 8192 of them with
        // LUMO_STATUS_MORE, so the transfer is still running when the abort is sent.
        client->send(bulk_in(1, ep, 1u << 20));
        expect(0x8403, 1, LUMO_STATUS_MORE, 9 + 8192);
        client->send(msg(0x0407, 2, 0, {ep}));
        client->send(bulk_in(3, ep, 100));
        std::vector<Reply> of1;
        bool aborted = false;
        // Replies to 1 and to the abort may arrive in any order before 3's. The loop ends at the
        // first reply with another tag, which must be 3.
        for (;;) {
            auto r = next();
            ASSERT_TRUE(r) << "no reply to the request behind the abort";
            if (r->tag == 1) {
                of1.push_back(*r);
            } else if (r->tag == 2) {
                EXPECT_EQ(r->command, 0x8407);
                EXPECT_EQ(r->status, 0);
                aborted = true;
            } else {
                EXPECT_EQ(r->tag, 3);
                EXPECT_EQ(r->status, 0);
                EXPECT_EQ(r->length, 9 + 100);
                break;
            }
        }
        EXPECT_TRUE(aborted);
        ASSERT_EQ(of1.size(), 1u) << "one reply of the aborted transfer";
        EXPECT_EQ(of1[0].status, LUMO_STATUS_CANCELLED);
        EXPECT_EQ(of1[0].length, 9);
        // The first chunk, the second when it was asked before the abort came,
        // and the request behind: nothing more was asked.
        EXPECT_GE(started() - base, 2);
        EXPECT_LE(started() - base, 3);
        expect_quiet();
    }
}

TEST_F(Threaded, AbortOfEmptyQueueOnlyReplies) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    // With nothing queued on 0x81, the abort gets only its own reply.
    client->send(msg(0x0407, 1, 0, {0x81}));
    expect(0x8407, 1, 0, 9);
    expect_quiet();
}

TEST_F(Threaded, ResetFlushesWaitingRequestsAndRetiresHeldOnes) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    client->send(bulk_in(1, 0x81, 8));
    client->send(bulk_in(2, 0x81, 8));
    client->send(bulk_in(3, 0x82, 8));
    // Reset 0x0304 while 1 and 3 are held: nothing is answered until hold(0).
    client->send(msg(0x0304, 4, 0));
    expect_quiet();
    hold(0);
    // 1 and 3 were with the plug-in before the reset and complete first; 2
    // reached the plug-in after 1 and is flushed by the reset without reply.
    std::vector<uint16_t> tags;
    // Three replies are expected: 1, 3, and the reset's 4, which must come last. Request 2 is
    // never answered.
    for (int i = 0; i < 3; ++i) {
        auto r = next();
        ASSERT_TRUE(r);
        tags.push_back(r->tag);
        if (r->tag == 4) {
            EXPECT_EQ(r->command, 0x8304);
        }
    }
    EXPECT_EQ(tags.back(), 4);
    EXPECT_EQ(std::count(tags.begin(), tags.end(), 2), 0);
    // The device works on after the reset.
    client->send(bulk_in(5, 0x81, 8));
    expect(0x8403, 5, 0, 9 + 8);
    expect_quiet();
}

TEST_F(Threaded, ClientGoneWhileTransferPendingReleasesDevice) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    client->send(bulk_in(1, 0x81, 8));
    // Request 2 waits behind the held 1 when the connection closes.
    client->send(bulk_in(2, 0x81, 8));
    expect_quiet();
    // Destroying the client closes its connection. hold(0) then lets the held transfer finish, so
    // the device can be released.
    client.reset();
    hold(0);
    ASSERT_TRUE(host.waitReleased(entry));
    EXPECT_EQ(entry->state.load(), LUMO_STATE_FREE);
    // After release, the entry has no socket left.
    EXPECT_EQ(DeviceSocket(entry), 0);
}

TEST_F(Threaded, ClientGoneDuringItsResetReleasesDevice) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    hold(1);
    client->send(msg(0x0304, 1, 0));
    expect_quiet();
    // The client closes while its reset is still held.
    client.reset();
    hold(0);
    ASSERT_TRUE(host.waitReleased(entry));
    EXPECT_EQ(entry->state.load(), LUMO_STATE_FREE);
}

TEST_F(Threaded, ManyRequestsFromClientAndPluginThreadNeverInterleave) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    constexpr int kCount = 40;
    for (int i = 1; i <= kCount; ++i) {
        // The endpoint follows i % 3: a remainder of 1 gives 0x82, 2 gives 0x84 and 0 gives 0x81.
        // So i = 1, 2, 3 use 0x82, 0x84, 0x81.
        client->send(bulk_in(static_cast<uint16_t>(i),
                             static_cast<uint8_t>(i % 3 == 2 ? 0x84 : 0x81 + i % 3), 5000));
        // {0xFF, 0xFE} names tag 0xFEFF, which no request uses.
        client->send(msg(0x0303, static_cast<uint16_t>(1000 + i), 0,
                         {0xFF, 0xFE})); // answered by the main thread
    }
    int data = 0, cancels = 0;
    // Expects 80 replies, one per message sent. Each must parse whole, so replies written by the
    // two threads never split each other.
    for (int i = 0; i < 2 * kCount; ++i) {
        auto r = next();
        ASSERT_TRUE(r) << "stream broken after " << i << " replies";
        if (r->command == 0x8403) {
            ++data;
            EXPECT_EQ(r->length, 9 + 5000);
            // A data reply's body is the endpoint byte followed by that endpoint's 5000-byte
            // pattern.
            EXPECT_EQ(r->body, cat({r->body[0]}, in_data(r->body[0], 5000)));
        } else {
            ++cancels;
            EXPECT_EQ(r->command, 0x8303);
            EXPECT_EQ(r->length, 10);
        }
    }
    EXPECT_EQ(data, kCount);
    EXPECT_EQ(cancels, kCount);
}

TEST_F(Threaded, StoppingDeviceIsResetAndUnpluggedWhenItsConnectionCloses) {
    ASSERT_NO_FATAL_FAILURE(openDelayed());
    uint16_t handle = entry->handle;
    hold(1);
    client->send(bulk_in(1, 0x81, 8));
    expect_quiet();
    // Counts unplugs of this handle so far, so the wait below sees a new one.
    long before;
    {
        std::lock_guard lock(host.mu);
        before = std::count(host.unplugs.begin(), host.unplugs.end(), handle);
    }
    DeviceEntry *e = entry;
    // Run on the loop thread like other host calls. DeviceDeinitedNotify then sees the stopping
    // state and calls unplugDevice itself.
    host.run([e] { e->state = LUMO_STATE_STOPPING; }); // as a stop command does
    client.reset();
    hold(0);
    ASSERT_TRUE(host.waitFor(
        [&] { return std::count(host.unplugs.begin(), host.unplugs.end(), handle) > before; }));
    {
        std::lock_guard lock(host.mu);
        // Removing the unplugged entry from deinited keeps a later device at the same address from
        // matching waitReleased.
        host.deinited.erase(std::remove(host.deinited.begin(), host.deinited.end(), e),
                            host.deinited.end());
    }
    // Cleared so the fixture does not touch the unplugged entry.
    entry = nullptr;
    // No device record remains allocated.
    EXPECT_EQ(slab_test_live_count("lumo/daemon/devices"), 0);
}

// ---- a plug-in that never completes a transfer ----

TEST_F(Threaded, ResetWithTransferNeverCompletedKeepsRecordUntilUnplug) {
    ASSERT_NO_FATAL_FAILURE(open("never"));
    // With never, request 1 is started at the plug-in and never completes, and 2 waits behind it.
    // The reset is answered anyway.
    client->send(bulk_in(1, 0x81, 8));
    client->send(bulk_in(2, 0x81, 8));
    client->send(msg(0x0304, 3, 0));
    expect(0x8304, 3, 0, 8);
    // The plug-in still holds record 1: it stays allocated, retired.
    EXPECT_GE(slab_test_live_count("lumo/daemon/devices"), 2);
    // finish(): unplug releases it; nothing stays allocated.
}

TEST_F(Threaded, ClientGoneWithTransferNeverCompletedReleasesDevice) {
    ASSERT_NO_FATAL_FAILURE(open("never"));
    client->send(bulk_in(1, 0x81, 8));
    // Transfers on two endpoints that the never plug-in does not complete when the client closes.
    client->send(msg(0x0402, 2, 0, {0x02, 1}));
    expect_quiet();
    client.reset();
    ASSERT_TRUE(host.waitReleased(entry));
    EXPECT_EQ(entry->state.load(), LUMO_STATE_FREE);
}

TEST_F(Threaded, NoRecordForTheNextRequestClosesConnectionAndReleasesDevice) {
    ASSERT_NO_FATAL_FAILURE(open("never"));
    slab_test_fail_nth(1); // the spare that replaces the queued record
    client->send(bulk_in(1, 0x81, 8));
    // The failed allocation closes the connection from the daemon's side.
    EXPECT_TRUE(client->closed_by_peer());
    // Set back to 0, so no later allocation is made to fail.
    slab_test_fail_nth(0);
    ASSERT_TRUE(host.waitReleased(entry));
    EXPECT_EQ(entry->state.load(), LUMO_STATE_FREE);
}

TEST_F(Threaded, CancelRefusedByPluginIsNotFound) {
    ASSERT_NO_FATAL_FAILURE(open("never"));
    client->send(bulk_in(1, 0x81, 8));
    // never's cancel returns 0x13, and the cancel reply carries that value as its status.
    client->send(msg(0x0303, 2, 0, {1, 0}));
    expect(0x8303, 2, 0x13, 10);
}

} // namespace
