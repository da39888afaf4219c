// Shared-memory blocks: creation by the first side, the try-locks, the crash log.
#include <lineshm/lineshm.h>

#include <gtest/gtest.h>
#include <testproc/process.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "peers.h"

namespace {

constexpr unsigned kKey = 4242;

class LineShmTest : public ::testing::Test {
protected:
    // This runs once for the whole suite; if it fails, every test stops before any shared memory
    // is touched.
    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(hgtest::private_ipc(&why)) << why;
    }
    void TearDown() override {
        // `unregister` returns at once on a null handle, so teardown works whether a test
        // registered both handles, one or none. It also gives back reader slots and a writer hold
        // still recorded in the handle.
        dsl_shared_memory_interface_unregister(a);
        dsl_shared_memory_interface_unregister(b);
        hgtest::sysv_remove(kKey);
        EXPECT_EQ(hgtest::sysv_objects(), 0u);
    }
    dsl_shm_if *a = nullptr, *b = nullptr;
};

TEST_F(LineShmTest, BothSidesSeeOneZeroedBlock) {
    ASSERT_EQ(dsl_shared_memory_interface_register(kKey, 1000, &a), 0);
    ASSERT_EQ(dsl_shared_memory_interface_register(kKey, 1000, &b), 0);
    auto *pa = static_cast<char *>(dsl_shared_memory_interface_address(a));
    auto *pb = static_cast<char *>(dsl_shared_memory_interface_address(b));
    // A new System V segment is zero-filled, so the last of its 1000 bytes reads 0 through the
    // second attachment.
    EXPECT_EQ(pb[999], 0);
    std::strcpy(pa, "shared");
    EXPECT_STREQ(pb, "shared");
    dsl_shm_if *big = nullptr;
    // `shmget` refuses a size larger than the existing segment's with `EINVAL`, and `register`
    // passes the `-errno` through.
    EXPECT_EQ(dsl_shared_memory_interface_register(kKey, 2000, &big), -EINVAL);
    // `register` rejects key 0 itself, before any system call.
    EXPECT_EQ(dsl_shared_memory_interface_register(0, 10, &big), -EINVAL);
}

TEST_F(LineShmTest, ReadersShareAndAWriterExcludesEveryone) {
    ASSERT_EQ(dsl_shared_memory_interface_register(kKey, 64, &a), 0);
    ASSERT_EQ(dsl_shared_memory_interface_register(kKey, 64, &b), 0);
    EXPECT_EQ(dsl_shared_memory_interface_reader_try_lock(a, "r1"), 0);
    EXPECT_EQ(dsl_shared_memory_interface_reader_try_lock(b, "r2"), 0);
    // Two readers hold two of the `kSlots` slots, so the writer's take of all of them cannot be
    // met, and `IPC_NOWAIT` turns it into `-EBUSY`.
    EXPECT_EQ(dsl_shared_memory_interface_writer_try_lock(b, "w"), -EBUSY);
    EXPECT_EQ(dsl_shared_memory_interface_reader_unlock(a, "r1"), 0);
    // The reader count lives in each handle, so `a` is refused here even though `b` still holds a
    // slot.
    EXPECT_EQ(dsl_shared_memory_interface_reader_unlock(a, "r1"), -EPERM);
    EXPECT_EQ(dsl_shared_memory_interface_reader_unlock(b, "r2"), 0);
    EXPECT_EQ(dsl_shared_memory_interface_writer_try_lock(a, "w"), 0);
    EXPECT_EQ(dsl_shared_memory_interface_reader_try_lock(b, "r"), -EBUSY);
    EXPECT_EQ(dsl_shared_memory_interface_writer_try_lock(b, "w2"), -EBUSY);
    // Only `a`'s handle records the writer hold, so `b` cannot release it.
    EXPECT_EQ(dsl_shared_memory_interface_writer_unlock(b, "w2"), -EPERM);
    EXPECT_EQ(dsl_shared_memory_interface_writer_unlock(a, "w"), 0);
    EXPECT_EQ(dsl_shared_memory_interface_writer_try_lock(b, "w2"), 0);
    EXPECT_EQ(dsl_shared_memory_interface_writer_unlock(b, "w2"), 0);
}

TEST_F(LineShmTest, AWriterThatDiesReleasesTheLock) {
    ASSERT_EQ(dsl_shared_memory_interface_register(kKey, 64, &a), 0);
    testproc::Process writer = testproc::Process::fork([] {
        dsl_shm_if *h = nullptr;
        bool ok = dsl_shared_memory_interface_register(kKey, 64, &h) == 0 &&
                  dsl_shared_memory_interface_writer_try_lock(h, "child") == 0;
        return ok ? 0 : 1; // ends holding the lock
    });
    ASSERT_EQ(writer.wait(), 0);
    // `SEM_UNDO` gave back the `kSlots` that the exited child had taken, so the semaphore is free
    // again.
    EXPECT_EQ(dsl_shared_memory_interface_writer_try_lock(a, "w"), 0);
    EXPECT_EQ(dsl_shared_memory_interface_writer_unlock(a, "w"), 0);
}

TEST_F(LineShmTest, TheCrashLogGetsOneLinePerCall) {
    ASSERT_EQ(dsl_shared_memory_interface_register(kKey, 64, &a), 0);
    ASSERT_EQ(dsl_shared_memory_interface_write_crashlog(a, 1, 11), 0);
    // The whole file is compared, so the test passes only if the log was empty before this call.
    std::ifstream f("/var/log/lineshm_crash.log");
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str(),
              "lineshm crash key 4242 kind 1 signal 11 pid " + std::to_string(getpid()) + "\n");
}

} // namespace
