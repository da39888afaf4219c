// The phone book logger, read back from its shared ring buffer.
#include "pbook_test_util.h"

namespace {

constexpr const char kRing[] = "tqpbook_test_log";

TEST(PhonebookLogger, MessagesGoToTheRingBufferOnlyWhileItIsOpen) {
    // Starts with no ring buffer of this name, so the read below can show that logging before init
    // created none.
    shringbuf_test_remove(kRing);
    pb_infomsg_("dropped before init %d", 1);
    pb_errmsg_("dropped before init %s", "too");
    // -1 from the read means no ring buffer exists under that name.
    EXPECT_EQ(shringbuf_test_read(kRing, nullptr, 0), -1) << "nothing opened a ring buffer";

    // A NULL name leaves both the id and the ring buffer untouched.
    tqpbook_logger_init(nullptr, 99);
    EXPECT_EQ(get_pb_id(), 0) << "a NULL name does nothing";

    tqpbook_logger_init(kRing, 42);
    EXPECT_EQ(get_pb_id(), 42);
    pb_infomsg_("sync of book %d started", get_pb_id());
    pb_errmsg_("contact %s failed: %s", "Jörg", "no id");
    EXPECT_EQ(shringbuf_test_text(kRing), "sync of book 42 started\ncontact Jörg failed: no id\n");

    // A second init keeps the open ring buffer and takes the new id.
    tqpbook_logger_init("tqpbook_other_log", 43);
    EXPECT_EQ(get_pb_id(), 43);
    pb_infomsg_("still here");
    // The second name got no ring buffer; messages keep going to the first one.
    EXPECT_EQ(shringbuf_test_read("tqpbook_other_log", nullptr, 0), -1);
    EXPECT_EQ(shringbuf_test_text(kRing),
              "sync of book 42 started\ncontact Jörg failed: no id\nstill here\n");

    tqpbook_logger_exit();
    pb_errmsg_("dropped after exit");
    // A second exit with nothing open is harmless, and exit leaves the id as it was.
    tqpbook_logger_exit();
    EXPECT_EQ(shringbuf_test_text(kRing),
              "sync of book 42 started\ncontact Jörg failed: no id\nstill here\n");
    EXPECT_EQ(get_pb_id(), 43);
}

// 1000 messages of 43 bytes each, line feed included, come to 43000 bytes, far over the 4096-byte
// buffer: only the newest remain, and the text still ends on a whole line.
TEST(PhonebookLogger, ALongRunKeepsTheNewestMessagesWithinTheBuffer) {
    shringbuf_test_remove("tqpbook_long_log");
    tqpbook_logger_init("tqpbook_long_log", 1);
    for (int i = 0; i < 1000; ++i)
        pb_infomsg_("message %04d of a long synchronisation run", i);
    tqpbook_logger_exit();
    std::string text = shringbuf_test_text("tqpbook_long_log");
    EXPECT_LE(text.size(), 4096u);
    EXPECT_NE(text.find("message 0999 of a long synchronisation run\n"), std::string::npos);
    EXPECT_EQ(text.find("message 0000 "), std::string::npos);
    EXPECT_EQ(text.back(), '\n');
}

} // namespace
