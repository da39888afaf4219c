/*
 * Checks the named shared-memory ring log: messages formatted through vshringbuf_add are stored as
 * lines, read back by name through the test hooks, and outlive the handle that wrote them. The
 * fixture requires that no object named pb_log exists before each test and removes it afterwards,
 * so every test starts from a new buffer. Cases cover dropping the oldest whole messages when
 * full, cutting a message larger than the buffer, messages that end at the wrap, a second opener,
 * two writing processes, a damaged object, and refused arguments.
 */
#include <vekcsock/shringbuf.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdarg>
#include <string>
#include <vector>

namespace {

// Turns printf-style arguments into the va_list that vshringbuf_add takes, and passes its result
// through unchanged.
int add(shringbuf *rb, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int r = vshringbuf_add(rb, format, ap);
    va_end(ap);
    return r;
}

class Shringbuf : public ::testing::Test {
protected:
    void SetUp() override {
        // Runs in its own tmpfs over /dev/shm: a buffer left there would be a bug.
        ASSERT_EQ(shringbuf_test_read("pb_log", nullptr, 0), -1);
    }
    void TearDown() override { shringbuf_test_remove("pb_log"); }
};

TEST_F(Shringbuf, MessagesAreReadBackInOrderAsLines) {
    shringbuf *rb = shringbuf_init("pb_log", 4096);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(add(rb, "sync started for %d", 1), 0);
    EXPECT_EQ(add(rb, "already has a line end\n"), 0);
    EXPECT_EQ(shringbuf_test_text("pb_log"), "sync started for 1\nalready has a line end\n");
    shringbuf_deinit(rb);
    // The content outlives the handle.
    EXPECT_EQ(shringbuf_test_text("pb_log"), "sync started for 1\nalready has a line end\n");
}

TEST_F(Shringbuf, FullBufferDropsTheOldestWholeMessages) {
    shringbuf *rb = shringbuf_init("pb_log", 64);
    ASSERT_NE(rb, nullptr);
    // Twenty 11-byte lines are 220 bytes in a 64-byte buffer: five lines (55 bytes) fit, and a
    // sixth would need 66, so only messages 15 to 19 remain.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(add(rb, "message %02d", i), 0); // 11 bytes each
    std::string text = shringbuf_test_text("pb_log");
    EXPECT_LE(text.size(), 64u);
    EXPECT_EQ(text, "message 15\nmessage 16\nmessage 17\nmessage 18\nmessage 19\n");
    shringbuf_deinit(rb);
}

TEST_F(Shringbuf, MessageLongerThanTheBufferKeepsItsStart) {
    shringbuf *rb = shringbuf_init("pb_log", 64);
    ASSERT_NE(rb, nullptr);
    std::string big(200, 'z');
    EXPECT_EQ(add(rb, "%s", big.c_str()), 0);
    // The 200 bytes are cut to 63 so that, with the added line end, the message fills the 64 bytes
    // exactly.
    EXPECT_EQ(shringbuf_test_text("pb_log"), std::string(63, 'z') + "\n");
    EXPECT_EQ(add(rb, "next"), 0);
    // The cut message took the whole buffer, so a new message of any size pushes it out entirely.
    EXPECT_EQ(shringbuf_test_text("pb_log"), "next\n");
    shringbuf_deinit(rb);
}

TEST_F(Shringbuf, MessageFillingTheBufferAfterAShortOneIsReadWhole) {
    shringbuf *rb = shringbuf_init("pb_log", 4096);
    ASSERT_NE(rb, nullptr);
    EXPECT_EQ(add(rb, "short"), 0);
    // 4095 bytes plus the line end are 4096, so the earlier "short" line has to go.
    const std::string fills(4095, 'f'); // with its line end exactly the buffer
    EXPECT_EQ(add(rb, "%s", fills.c_str()), 0);
    EXPECT_EQ(shringbuf_test_text("pb_log"), fills + "\n");
    const std::string longer(5000, 'l'); // cut to the buffer's size
    EXPECT_EQ(add(rb, "%s", longer.c_str()), 0);
    // 5000 bytes are cut the same way: 4095 plus the line end fill the buffer.
    EXPECT_EQ(shringbuf_test_text("pb_log"), std::string(4095, 'l') + "\n");
    EXPECT_EQ(add(rb, "next"), 0);
    EXPECT_EQ(shringbuf_test_text("pb_log"), "next\n");
    shringbuf_deinit(rb);
}

TEST_F(Shringbuf, MessagesEndingAtTheWrapKeepEveryWholeMessage) {
    shringbuf *rb = shringbuf_init("pb_log", 64);
    ASSERT_NE(rb, nullptr);
    // 16 bytes each: every fourth one ends exactly at the end of the buffer.
    std::vector<std::string> sent;
    for (int i = 0; i < 10; ++i) {
        sent.push_back("message " + std::to_string(i));
        sent.back().resize(15, '.');
        ASSERT_EQ(add(rb, "%s", sent.back().c_str()), 0);
        std::string want;
        for (size_t k = sent.size() > 4 ? sent.size() - 4 : 0; k < sent.size(); ++k)
            want += sent[k] + "\n";
        EXPECT_EQ(shringbuf_test_text("pb_log"), want) << "after message " << i;
    }
    // One byte longer moves the wrap into a message: that one is cut and skipped.
    ASSERT_EQ(add(rb, "seventeen bytes."), 0);
    // After a 17-byte line only 47 bytes are left for older messages: messages 8 and 9 take 32,
    // and message 7 would push the total to 65, so it is dropped.
    EXPECT_EQ(shringbuf_test_text("pb_log"), sent[8] + "\n" + sent[9] + "\nseventeen bytes.\n");
    shringbuf_deinit(rb);
}

TEST_F(Shringbuf, SecondOpenerKeepsTheExistingSizeAndContent) {
    shringbuf *a = shringbuf_init("pb_log", 4096);
    ASSERT_NE(a, nullptr);
    add(a, "from a");
    // The 64 given here is ignored, because the 100-byte line that follows is still read back
    // whole next to "from a".
    shringbuf *b = shringbuf_init("pb_log", 64);
    ASSERT_NE(b, nullptr);
    std::string long_line(100, 'b');
    add(b, "%s", long_line.c_str());
    EXPECT_EQ(shringbuf_test_text("pb_log"), "from a\n" + long_line + "\n");
    shringbuf_deinit(a);
    shringbuf_deinit(b);
}

TEST_F(Shringbuf, TwoProcessesAppendToOneBuffer) {
    // 64 KiB holds all 400 lines (at most 11 bytes each), so finding every line shows that no
    // append from either process was lost.
    shringbuf *rb = shringbuf_init("pb_log", 1 << 16);
    ASSERT_NE(rb, nullptr);
    testproc::Process child = testproc::Process::fork([] {
        shringbuf *own = shringbuf_init("pb_log", 1 << 16);
        // bad collects every failure, and if init fails the loop never runs and the child reports
        // 1.
        int bad = own ? 0 : 1;
        for (int i = 0; i < 200 && own; ++i)
            bad |= add(own, "child %d", i) != 0;
        shringbuf_deinit(own);
        return bad;
    });
    ASSERT_TRUE(child.started()) << child.error();
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(add(rb, "parent %d", i), 0);
    ASSERT_EQ(child.wait(), 0);
    std::string text = shringbuf_test_text("pb_log");
    for (int i = 0; i < 200; ++i) {
        EXPECT_NE(text.find("parent " + std::to_string(i) + "\n"), std::string::npos) << i;
        EXPECT_NE(text.find("child " + std::to_string(i) + "\n"), std::string::npos) << i;
    }
    shringbuf_deinit(rb);
}

TEST_F(Shringbuf, DamagedObjectIsStartedAfresh) {
    // This writes 25 bytes that are not a valid header into the object that backs pb_log; the read
    // that follows refuses it, and init then starts it over.
    int fd = shm_open("/vekringbuf.pb_log", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "garbage that is no header", 25), 25);
    close(fd);
    EXPECT_EQ(shringbuf_test_read("pb_log", nullptr, 0), -1);
    shringbuf *rb = shringbuf_init("pb_log", 128);
    ASSERT_NE(rb, nullptr);
    add(rb, "fresh");
    EXPECT_EQ(shringbuf_test_text("pb_log"), "fresh\n");
    shringbuf_deinit(rb);
}

TEST(ShringbufArgs, BadNamesSizesAndHandlesAreRefused) {
    EXPECT_EQ(shringbuf_init(nullptr, 4096), nullptr);
    EXPECT_EQ(shringbuf_init("", 4096), nullptr);
    // Names with a path part or a leading dot are refused, and so is a size as small as 8 bytes.
    EXPECT_EQ(shringbuf_init("../escape", 4096), nullptr);
    EXPECT_EQ(shringbuf_init(".hidden", 4096), nullptr);
    EXPECT_EQ(shringbuf_init("a/b", 4096), nullptr);
    EXPECT_EQ(shringbuf_init("tiny", 8), nullptr);
    EXPECT_EQ(add(nullptr, "x"), -EINVAL);
    shringbuf_deinit(nullptr);
    // None of the refused calls may leave a shringbuf block allocated.
    EXPECT_EQ(slab_test_live_count("shringbuf"), 0);
}

TEST(ShringbufArgs, AllocationFailureGivesNoHandle) {
    // Failing the first slab allocation must give no handle and leave nothing live under the
    // shringbuf tag.
    slab_test_fail_nth(1);
    EXPECT_EQ(shringbuf_init("nomem", 4096), nullptr);
    slab_test_fail_nth(0);
    EXPECT_EQ(slab_test_live_count("shringbuf"), 0);
}

} // namespace
