// When the C++ allocator itself runs out, the C calls still return (NULL or
// nothing) instead of letting std::bad_alloc unwind into their C callers.
#include <vekcsock/clogmod.h>
#include <vekcsock/cprocess.h>
#include <vekcsock/csock.h>
#include <vekcsock/cstr.h>
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <new>
#include <string>

namespace {

std::atomic<bool> g_refuse{false};

// Makes every operator new of the process throw while it lives.
struct RefuseNew {
    RefuseNew() { g_refuse = true; }
    ~RefuseNew() { g_refuse = false; }
    RefuseNew(const RefuseNew &) = delete;
    RefuseNew &operator=(const RefuseNew &) = delete;
};

void log_err(clogmod *mod, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    clogmod__verr(mod, "tag", "function", 1, format, ap);
    va_end(ap);
}

} // namespace

void *operator new(std::size_t n) {
    if (g_refuse.load(std::memory_order_relaxed))
        throw std::bad_alloc();
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void *operator new[](std::size_t n) { return ::operator new(n); }
// Out of line: inlined into a delete expression, g++ at -O2 would see free()
// given memory from operator new and take it for a mismatched pair.
[[gnu::noinline]] void operator delete(void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void *p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void *p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

TEST(OutOfMemory, AsprintfGivesNullInsteadOfThrowing) {
    const std::string long_text(400, 'x'); // past every small-buffer optimisation
    char *text;
    {
        RefuseNew refuse;
        text = cstr_asprintf("%s", long_text.c_str());
    }
    EXPECT_EQ(text, nullptr);
    text = cstr_asprintf("%s", long_text.c_str());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), long_text);
    slab_cbcontext_free(text);
}

TEST(OutOfMemory, ErrorLinesStillReachStandardErrorWithoutThrowing) {
    clogmod *mod = clogmod_get_or_alloc_main(nullptr, "radioctl", 1);
    ASSERT_NE(mod, nullptr);
    clogmod_test_log_clear();
    ::testing::internal::CaptureStderr();
    {
        RefuseNew refuse;
        log_err(mod, "No memory available! while copying %s of a long record name", "member");
        bugmsg("a fault found while memory is short, with a long enough text %d", 7);
    }
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("radioctl: No memory available! while copying %s of a long record name\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("BUG: a fault found while memory is short, with a long enough text %d\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(clogmod_test_log(), "") << "no half line in the buffer";
    log_err(mod, "back to normal");
    EXPECT_TRUE(clogmod_test_log_contains("radioctl: ERR tag:function:1: back to normal\n"));
}

TEST(OutOfMemory, SpawnAndSelectReportTheFailureInsteadOfThrowing) {
    char program[] = "true";
    char *argv[] = {program, nullptr};
    // The loop (with one descriptor) and the process table exist before
    // memory runs out.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    csock *watched = csock_add_fd(
        p[0], "oom", [](int, void *) { return 0; }, nullptr);
    ASSERT_NE(watched, nullptr);
    ASSERT_GE(csock_select(0), 0);
    ASSERT_EQ(cprocess_test_pending_count(), 0u);
    pid_t pid;
    int passes;
    {
        RefuseNew refuse;
        pid = cprocess_spawnprocess("true", argv, 0, nullptr, nullptr, cprocess_closefds, nullptr);
        passes = csock_select(0);
    }
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(cprocess_test_pending_count(), 0u);
    EXPECT_EQ(passes, -ENOMEM);
    EXPECT_GE(csock_select(0), 0);
    csock_close(watched);
    close(p[0]);
    close(p[1]);
}
