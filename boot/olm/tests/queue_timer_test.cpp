// Message queues, timers and the error display on the virtual clock.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/rt.h"
#include "sim_fixture.h"

namespace {

using namespace olm;

// Walks a queue and checks that its links agree with its count.
size_t walk(const msg_queue &q) {
    // The loop stops after MSG_BUFFER_COUNT + 1 links. A cycle in the links therefore ends the
    // walk with a count that fails the check, and the test does not hang.
    size_t n = 0;
    const msg_buffer *last = nullptr;
    for (const msg_buffer *b = q.head; b && n <= MSG_BUFFER_COUNT; b = b->next) {
        last = b;
        n++;
    }
    // The count field and the tail pointer must both agree with the links. For an empty queue last
    // stays null, so tail must be null too.
    EXPECT_EQ(n, q.count);
    EXPECT_EQ(last, q.tail);
    return n;
}

// Collects the message codes from head to tail, so a queue's order can be compared as a whole.
// Unlike walk, it puts no bound on the links.
std::vector<uint16_t> codes(const msg_queue &q) {
    std::vector<uint16_t> v;
    for (const msg_buffer *b = q.head; b; b = b->next)
        v.push_back(b->code);
    return v;
}

// Queues and Timers use SimLoader's set-up unchanged. Each test expects to start with every buffer
// on free_Queue, as AllBuffersStartFree checks.
class Queues : public SimLoader {};

TEST_F(Queues, AllBuffersStartFree) {
    EXPECT_EQ(walk(free_Queue), MSG_BUFFER_COUNT);
    EXPECT_EQ(walk(timer_Queue), 0u);
}

// The three sends keep their order. queue_remove_last takes the tail (param 13) and Dequeue takes
// the head (param 11), leaving the middle one. The 3-byte payload is expected to sit in the
// buffer's inline area.
TEST_F(Queues, FifoOrderAndRemoveLast) {
    uint8_t payload[3] = {1, 2, 3};
    queue_send(&flash_Queue, 11, MSG_FLASH_ERASE, payload, sizeof payload);
    queue_send(&flash_Queue, 12, MSG_FLASH_CHECK, nullptr, 0);
    queue_send(&flash_Queue, 13, MSG_SEND_DONE, nullptr, 0);
    EXPECT_EQ(codes(flash_Queue),
              (std::vector<uint16_t>{MSG_FLASH_ERASE, MSG_FLASH_CHECK, MSG_SEND_DONE}));
    msg_buffer *last = queue_remove_last(&flash_Queue);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->param, 13u);
    msg_buffer *first = Dequeue(&flash_Queue);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->param, 11u);
    EXPECT_EQ(first->payload, first->inline_payload);
    EXPECT_EQ(first->inline_payload[2], 3);
    EXPECT_EQ(walk(flash_Queue), 1u);
    // Both buffers go back, and the remaining one is flushed from flash_Queue. The free count must
    // then be MSG_BUFFER_COUNT again, so queue_flush is expected to return its buffers to
    // free_Queue.
    Enqueue(&free_Queue, first);
    Enqueue(&free_Queue, last);
    queue_flush(&flash_Queue);
    EXPECT_EQ(walk(flash_Queue), 0u);
    EXPECT_EQ(walk(free_Queue), MSG_BUFFER_COUNT);
    // Both ends of an empty queue give null rather than failing.
    EXPECT_EQ(Dequeue(&flash_Queue), nullptr);
    EXPECT_EQ(queue_remove_last(&flash_Queue), nullptr);
}

// The dirtied buffer goes back at the tail, so it comes out again only after the other
// MSG_BUFFER_COUNT - 1 buffers have been moved away. By then every field it set must be reset, and
// return_queue must point at free_Queue.
TEST_F(Queues, BufferTakenFromFreeQueueIsReset) {
    msg_buffer *b = Dequeue(&free_Queue);
    b->data_length = 77;
    b->spare = 5;
    b->payload = nullptr;
    b->return_queue = &tcp_Queue;
    Enqueue(&free_Queue, b);
    for (size_t i = 0; i + 1 < MSG_BUFFER_COUNT; i++)
        Enqueue(&flash_Queue, Dequeue(&free_Queue));
    msg_buffer *again = Dequeue(&free_Queue);
    ASSERT_EQ(again, b);
    EXPECT_EQ(again->data_length, 0);
    EXPECT_EQ(again->spare, 0u);
    EXPECT_EQ(again->payload, again->inline_payload);
    EXPECT_EQ(again->return_queue, &free_Queue);
}

// The second Enqueue, onto tcp_Queue, is refused with a console message, and both queues stay as
// they were. Enqueueing the buffer again on the queue that already holds it leaves that queue's
// count at 1.
TEST_F(Queues, BufferOnTwoQueuesIsRefusedAndReported) {
    msg_buffer *b = Dequeue(&free_Queue);
    Enqueue(&flash_Queue, b);
    Enqueue(&tcp_Queue, b);
    EXPECT_NE(sim::console_take_output().find("QueueError: buffer on two queues"),
              std::string::npos);
    EXPECT_EQ(walk(flash_Queue), 1u);
    EXPECT_EQ(walk(tcp_Queue), 0u);
    Enqueue(&flash_Queue, b);
    EXPECT_EQ(walk(flash_Queue), 1u);
}

// Buffers are moved until one more than the reserve is free, which is not yet short. One fewer is
// short. So "short" means a free count at or below MSG_RECEIVE_RESERVE.
TEST_F(Queues, ShortOfBuffersOnceOnlyTheReserveIsLeft) {
    while (queue_free_count() > MSG_RECEIVE_RESERVE + 1)
        Enqueue(&flash_Queue, Dequeue(&free_Queue));
    EXPECT_FALSE(queue_buffers_short());
    Enqueue(&flash_Queue, Dequeue(&free_Queue));
    EXPECT_TRUE(queue_buffers_short());
    queue_flush(&flash_Queue);
    EXPECT_FALSE(queue_buffers_short());
}

// Runs in a death-test child. Console input comes from an empty pipe and output goes to standard
// error, where EXPECT_EXIT matches the message. Once all buffers are taken, one more Dequeue from
// free_Queue must print it and exit with sim::EXIT_RESET.
TEST_F(Queues, ExhaustedFreeQueueResetsAfterTheMessage) {
    EXPECT_EXIT(
        {
            int fds[2];
            if (pipe(fds) != 0)
                _exit(1);
            sim::console_attach(fds[0], STDERR_FILENO);
            for (size_t i = 0; i < MSG_BUFFER_COUNT; i++)
                Enqueue(&flash_Queue, Dequeue(&free_Queue));
            Dequeue(&free_Queue);
        },
        ::testing::ExitedWithCode(sim::EXIT_RESET), "<\\[Dequeue\\] from free_Queue no buffer>");
}

class Timers : public SimLoader {};

// Four timers are posted out of order. By 15 ms only the 10 ms one has fired, to
// ftp_control_Queue. By 45 ms the rest have reached tcp_Queue sorted by due time (20, 30, 40), so
// param 3 is first. Each fired timer moves its buffer to its target queue, keeping the total at
// MSG_BUFFER_COUNT.
TEST_F(Timers, FireInDueOrderToTheirQueues) {
    uint32_t now = timer_now_ms();
    timer_post(1, TIMER_TCP_RETRANSMIT, now + 30);
    timer_post(2, TIMER_RUN_IMAGE, now + 10);
    timer_post(3, TIMER_TCP_CLOSE, now + 20);
    timer_post(4, TIMER_TCP_RETRANSMIT, now + 40);
    run_ms(15);
    EXPECT_EQ(codes(ftp_control_Queue), (std::vector<uint16_t>{TIMER_RUN_IMAGE}));
    EXPECT_TRUE(tcp_Queue.count == 0);
    run_ms(30);
    EXPECT_EQ(codes(tcp_Queue),
              (std::vector<uint16_t>{TIMER_TCP_CLOSE, TIMER_TCP_RETRANSMIT, TIMER_TCP_RETRANSMIT}));
    EXPECT_EQ(tcp_Queue.head->param, 3u);
    EXPECT_EQ(walk(timer_Queue), 0u);
    EXPECT_EQ(walk(free_Queue) + tcp_Queue.count + ftp_control_Queue.count, MSG_BUFFER_COUNT);
}

// A timer due exactly now stays queued through the pass that sees it. It fires only after the
// clock steps once more.
TEST_F(Timers, DueNowStaysUntilTheNextPass) {
    uint32_t now = timer_now_ms();
    timer_post(0, TIMER_RUN_IMAGE, now);
    EXPECT_EQ(timer_task(), 1u);
    EXPECT_EQ(ftp_control_Queue.count, 0);
    step_ms();
    EXPECT_EQ(ftp_control_Queue.count, 1);
    EXPECT_EQ(timer_Queue.count, 0);
}

// With two AUTOBOOT timers queued, each cancel removes only the first match and frees its buffer,
// and a third cancel finds none. The two 5 ms TCP timers are untouched and still fire.
TEST_F(Timers, CancelRemovesTheFirstMatchOnly) {
    uint32_t now = timer_now_ms();
    timer_post(0, TIMER_TCP_CLOSE, now + 5);
    timer_post(0, TIMER_AUTOBOOT, now + 10000);
    timer_post(0, TIMER_TCP_RETRANSMIT, now + 5);
    timer_post(0, TIMER_AUTOBOOT, now + 20000);
    EXPECT_EQ(timer_cancel(TIMER_AUTOBOOT), 0u);
    EXPECT_EQ(walk(timer_Queue), 3u);
    EXPECT_EQ(timer_cancel(TIMER_AUTOBOOT), 0u);
    EXPECT_EQ(timer_cancel(TIMER_AUTOBOOT), TIMER_NOT_FOUND);
    EXPECT_EQ(walk(timer_Queue), 2u);
    EXPECT_EQ(walk(free_Queue), MSG_BUFFER_COUNT - 2);
    run_ms(10);
    EXPECT_EQ(tcp_Queue.count, 2);
}

// Starting near 0xFFFFFF00, now + 1000 wraps past zero to a smaller number, about 0x2E8. The test
// expects nothing at 500 ms and one firing by 1002 ms, so due times must be compared across the
// wrap, not as plain numbers.
TEST_F(Timers, DueTimeAcrossTheClockWrapFiresOnTime) {
    jump_to_ms(0xFFFFFF00u);
    uint32_t now = timer_now_ms();
    ASSERT_GT(now, 0xFFFF0000u);
    uint32_t due = now + 1000;
    ASSERT_LT(due, now) << "the due time must lie past the wrap";
    timer_post(0, TIMER_RUN_IMAGE, due);
    run_ms(500);
    EXPECT_EQ(ftp_control_Queue.count, 0) << "fired before its time";
    run_ms(502);
    EXPECT_EQ(ftp_control_Queue.count, 1);
    EXPECT_LT(timer_now_ms(), now) << "the clock has wrapped";
}

// At 0xFFFFFFF0, now + 5 falls just past the wrap and now + 0x1000 well after it. After 10 ms only
// the first has fired, so the later timer is not taken as overdue.
TEST_F(Timers, TimerPostedBeforeTheWrapForAfterItWaits) {
    jump_to_ms(0xFFFFFFF0u);
    uint32_t now = timer_now_ms();
    timer_post(0, TIMER_RUN_IMAGE, now + 5);
    timer_post(0, TIMER_TCP_CLOSE, now + 0x1000);
    run_ms(10);
    EXPECT_EQ(ftp_control_Queue.count, 1);
    EXPECT_EQ(tcp_Queue.count, 0);
}

// Nothing has prepared a kernel hand-over here. The autoboot timer prints that, and its buffer
// returns to free_Queue instead of staying on a queue.
TEST_F(Timers, AutobootWithoutHandOverSaysSoAndFreesItsBuffer) {
    timer_post(0, TIMER_AUTOBOOT, timer_now_ms() + 3);
    run_ms(5);
    EXPECT_NE(sim::console_take_output().find("[gocommand] no kernel hand-over"),
              std::string::npos);
    EXPECT_EQ(walk(timer_Queue), 0u);
    EXPECT_EQ(walk(free_Queue), MSG_BUFFER_COUNT);
}

// led_set(0xFF, 1) switches the LEDs on, and the event log is cleared afterwards. The LED timer
// must then log exactly six events, all off, and free its buffer.
TEST_F(Timers, LedTimerSwitchesAllOffOnce) {
    led_set(0xFF, 1);
    sim::led_events_clear();
    timer_post(0, TIMER_LED, timer_now_ms() + 500);
    run_ms(502);
    const auto &ev = sim::led_events();
    ASSERT_EQ(ev.size(), 6u);
    for (const auto &e : ev)
        EXPECT_EQ(e.state, 0u);
    EXPECT_EQ(walk(free_Queue), MSG_BUFFER_COUNT);
}

// Started at 1500 ms and run for 5000 ms, the periodic timer still keeps one buffer on
// timer_Queue.
TEST_F(Timers, PeriodicTimerStaysQueued) {
    timer_post(0, TIMER_PERIODIC, timer_now_ms() + 1500);
    run_ms(5000);
    EXPECT_EQ(walk(timer_Queue), 1u);
}

// Times (relative to the first) at which one LED changed, and its states.
struct Timeline {
    // Milliseconds between successive events of the chosen LED, one fewer than states.
    std::vector<uint32_t> gaps;
    // The state recorded by each of that LED's events, in order.
    std::vector<uint32_t> states;
};

// Filters the simulator's LED event log by index. The first match sets the start time, so gaps[k]
// is the time between events k and k + 1.
Timeline timeline(unsigned index) {
    Timeline t;
    uint32_t prev = 0;
    bool first = true;
    for (const auto &e : sim::led_events()) {
        if (e.index != index)
            continue;
        if (!first)
            t.gaps.push_back(e.ms - prev);
        first = false;
        prev = e.ms;
        t.states.push_back(e.state);
    }
    return t;
}

// With no error pending, TIMER_ERROR_BLINK acts as a heartbeat. LED 0 goes on and then off, with
// gaps of 1001 to 1004 ms. LED 1 records at most one change.
TEST_F(Timers, HeartbeatWithoutErrorTogglesTheFirstLedEverySecond) {
    timer_post(0, TIMER_ERROR_BLINK, timer_now_ms() + 1000);
    run_ms(6000);
    Timeline t = timeline(0);
    ASSERT_GE(t.gaps.size(), 4u);
    // Due when earlier than now: one clock step after the due time.
    for (uint32_t g : t.gaps)
        EXPECT_TRUE(g >= 1001 && g <= 1004) << g;
    EXPECT_EQ(t.states[0], 1u);
    EXPECT_EQ(t.states[1], 0u);
    EXPECT_TRUE(timeline(1).gaps.empty());
}

// Pairs an error code with the text the display must print for it.
struct ErrorCase {
    uint32_t code;
    const char *text;
};

class ErrorPatterns : public SimLoader, public ::testing::WithParamInterface<ErrorCase> {};

// LED 0 is switched on first, so a single off event proves that the heartbeat stops once an error
// is pending. After the first blink, the text must be on the console and in the prompt.
TEST_P(ErrorPatterns, PendingErrorBlinksCodePlusOneTogglesThenPauses) {
    const ErrorCase &c = GetParam();
    led_set(0x01, 1);
    sim::led_events_clear();
    error_set_pending(c.code);
    timer_post(0, TIMER_ERROR_BLINK, timer_now_ms() + 1000);
    run_ms(1001);
    std::string out = sim::console_take_output();
    EXPECT_NE(out.find(std::string("\r\n<ERROR: ") + c.text + ">\r\n"), std::string::npos) << out;
    EXPECT_EQ(std::string(loader_state.prompt), std::string("<ERROR: ") + c.text);
    ASSERT_EQ(timeline(0).states, (std::vector<uint32_t>{0})) << "heartbeat LED switched off";

    // Covers two cycles, each of code toggles of 751 ms and one 3001 ms pause, plus 1000 ms of
    // slack. For code 3 that is 2 * (2253 + 3001) + 1000 = 11508 ms.
    run_ms(2 * (c.code * 751 + 3001) + 1000);
    Timeline t = timeline(1);
    std::vector<uint32_t> want;
    for (int cycle = 0; cycle < 2; cycle++) {
        for (uint32_t i = 0; i < c.code; i++)
            want.push_back(751);
        want.push_back(3001);
    }
    ASSERT_GE(t.gaps.size(), want.size());
    for (size_t i = 0; i < want.size(); i++)
        EXPECT_TRUE(t.gaps[i] >= want[i] && t.gaps[i] <= want[i] + 3)
            << "gap " << i << ": " << t.gaps[i];
    // An odd code gives (code + 1) / 2 flashes per cycle and ends each cycle dark.
    if (c.code % 2) {
        // For code 3, for example, the four states 0 to 3 must hold two ons, and state 3 must be
        // off.
        uint32_t ons = 0;
        for (uint32_t i = 0; i <= c.code; i++)
            ons += t.states[i];
        EXPECT_EQ(ons, (c.code + 1) / 2);
        EXPECT_EQ(t.states[c.code], 0u);
    }
    // While blinking, the display keeps exactly one timer queued, which holds the only buffer that
    // is not free.
    EXPECT_EQ(walk(timer_Queue), 1u);
    EXPECT_EQ(walk(free_Queue), MSG_BUFFER_COUNT - 1);
}

// Codes 1 to 8 share their texts in pairs, so each text is checked with one odd and one even code.
// Only the odd codes run the flash-count check.
INSTANTIATE_TEST_SUITE_P(Codes, ErrorPatterns,
                         ::testing::Values(ErrorCase{1, "FIRMWARE_CHECK_SUM"},
                                           ErrorCase{2, "FIRMWARE_CHECK_SUM"},
                                           ErrorCase{3, "FIRMWARE_ILLEGAL_CONFIG"},
                                           ErrorCase{4, "FIRMWARE_ILLEGAL_CONFIG"},
                                           ErrorCase{5, "no Config - USING Defaultconfig!"},
                                           ErrorCase{6, "no Config - USING Defaultconfig!"},
                                           ErrorCase{7, "IP_NO_ADDRESS found"},
                                           ErrorCase{8, "IP_NO_ADDRESS found"}));

// Changing the pending code while the display runs must switch the printed text and the prompt
// within 800 ms, with no new timer posted.
TEST_F(Timers, NewPendingCodeTakesOverAtTheNextStep) {
    error_set_pending(5);
    timer_post(0, TIMER_ERROR_BLINK, timer_now_ms() + 10);
    run_ms(20);
    sim::console_take_output();
    error_set_pending(7);
    run_ms(800);
    EXPECT_NE(sim::console_take_output().find("<ERROR: IP_NO_ADDRESS found>"), std::string::npos);
    EXPECT_STREQ(loader_state.prompt, "<ERROR: IP_NO_ADDRESS found");
}

// Every free buffer is taken before the blink fires. The display must still start, and
// TIMER_ERROR_PAUSE must end up queued while free_Queue stays empty, so it reuses the firing
// timer's own buffer.
TEST_F(Timers, ErrorDisplayStartsWhenItsTimerHeldTheLastBuffer) {
    error_set_pending(3);
    timer_post(0, TIMER_ERROR_BLINK, timer_now_ms() + 10);
    while (free_Queue.count)
        Enqueue(&flash_Queue, Dequeue(&free_Queue));
    run_ms(20);
    EXPECT_NE(sim::console_take_output().find("<ERROR: FIRMWARE_ILLEGAL_CONFIG>"),
              std::string::npos);
    EXPECT_EQ(codes(timer_Queue), (std::vector<uint16_t>{TIMER_ERROR_PAUSE}));
    EXPECT_EQ(free_Queue.count, 0);
}

// The start-up sets a pending error before the timers are set up.
TEST_F(Timers, PendingErrorSetBeforeTimerInitIsKept) {
    error_set_pending(5);
    timer_init();
    EXPECT_EQ(error_pending(), 5u);
}

// Code 9 lies past the codes that have texts here (1 to 8) and must print UNKNOWN_ERROR.
TEST_F(Timers, ErrorCodesWithoutTextAreShownAsUnknown) {
    show_error(9);
    EXPECT_NE(sim::console_take_output().find("<ERROR: UNKNOWN_ERROR>"), std::string::npos);
}

// The reboot timer must end the death-test child with sim::EXIT_RESET and print output matching
// "reset".
TEST_F(Timers, RebootTimerResetsTheSoc) {
    EXPECT_EXIT(
        {
            timer_post(0, TIMER_REBOOT, timer_now_ms() + 2);
            run_ms(5);
        },
        ::testing::ExitedWithCode(sim::EXIT_RESET), "reset");
}

} // namespace
