// Event channels: a trigger reaches the other registrants that want its bits.
#include <vekevent/vek_event.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include <dirent.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

// Zero time-out: reports only what is already waiting.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

// Counts the FIFOs in a channel directory, skipping dot entries. A missing directory counts as 0.
size_t fifos(const char *channel) {
    DIR *d = opendir((std::string("/var/run/vekevent/") + channel).c_str());
    if (!d)
        return 0;
    size_t n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

TEST(VekEvent, ATriggerMakesTheOtherRegistrantsReadableNotItself) {
    int a = vek_event_register20("chan", 1, 16);
    int b = vek_event_register20("chan", 1, 16);
    int c = vek_event_register20("chan", 1, 1);
    int other = vek_event_register20("other", 1, 16);
    ASSERT_GE(a, 1);
    ASSERT_GE(b, 1);
    // Only b wants bit 16 and is not the trigger's own handle, so exactly one registrant is
    // reached.
    EXPECT_EQ(vek_event_trigger(a, 16), 1);
    EXPECT_FALSE(readable(a));
    EXPECT_TRUE(readable(b));
    EXPECT_FALSE(readable(c)) << "c wants other bits";
    EXPECT_FALSE(readable(other));
    uint32_t bits = 0;
    // Each trigger leaves one u32, and reading it drains the descriptor.
    EXPECT_EQ(read(b, &bits, sizeof bits), static_cast<ssize_t>(sizeof bits));
    EXPECT_EQ(bits, 16u);
    EXPECT_FALSE(readable(b));
    for (int h : {a, b, c, other})
        EXPECT_EQ(vek_event_release(h), 0);
    EXPECT_EQ(fifos("chan"), 0u);
}

// The child exits without releasing, so its FIFO stays with no reader. The next trigger cannot
// open it for writing, removes it and reaches nobody, and only a's own FIFO remains.
TEST(VekEvent, ARegistrantThatDiedIsRemovedByTheNextTrigger) {
    testproc::Process registrant =
        testproc::Process::fork([] { return vek_event_register20("gone", 1, 16) >= 1 ? 0 : 1; });
    ASSERT_EQ(registrant.wait(), 0);
    EXPECT_EQ(fifos("gone"), 1u);
    int a = vek_event_register20("gone", 1, 16);
    EXPECT_EQ(vek_event_trigger(a, 16), 0);
    EXPECT_EQ(fifos("gone"), 1u);
    vek_event_release(a);
}

TEST(VekEvent, BadNamesAndHandlesAreRefused) {
    for (const char *name :
         std::initializer_list<const char *>{"", ".hidden", "a/b", "../x", nullptr})
        EXPECT_EQ(vek_event_register20(name, 1, 16), -EINVAL) << (name ? name : "NULL");
    // Any mode other than 1 is refused.
    EXPECT_EQ(vek_event_register20("ok", 2, 16), -EINVAL);
    // Handles that were never registered give -EBADF.
    EXPECT_EQ(vek_event_trigger(12345, 16), -EBADF);
    EXPECT_EQ(vek_event_release(12345), -EBADF);
}

} // namespace
