// The test clock shared across processes (see shared_clock.h).
#include "shared_clock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace vekcsock::shared_clock {

namespace {

constexpr uint32_t kMagic = 0x76636c6b; // "vclk"
constexpr uint32_t kVersion = 1;
// kSliceMs caps every participant's poll. kDefaultIdleMs is the real time a participant must stay
// quiet before it reports idle, and the idle environment variable can override it.
constexpr unsigned kSlots = 32;
constexpr int kSliceMs = 3;
constexpr int kDefaultIdleMs = 10;

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the page is shared across processes");

// One participant's report. pid 0 marks a free slot, which is claimed by compare-exchange.
// idle_gen holds the generation at which the process last found nothing to do, and next_due_ns
// holds its earliest timer at that time.
struct Slot {
    std::atomic<int32_t> pid;
    uint32_t pad;
    std::atomic<uint64_t> idle_gen; // 0: busy
    std::atomic<uint64_t> next_due_ns;
};

struct Page {
    uint32_t magic;
    uint32_t version;
    std::atomic<uint64_t> now_ns;
    std::atomic<uint64_t> gen; // moves with every step and settle
    Slot slots[kSlots];
};

std::atomic<Page *> g_page{nullptr};
bool g_stepper = false;
std::once_flag g_attach_once;
int g_idle_ms = kDefaultIdleMs;

// The participant's own bookkeeping.
Slot *g_slot = nullptr;
// g_slot_pid lets a forked child see that g_slot belongs to its parent. g_seen_gen is the
// generation last seen in begin(), and g_window_start_ms is the real-time start of the current
// quiet window.
pid_t g_slot_pid = 0;
uint64_t g_seen_gen = 0;
uint64_t g_window_start_ms = 0;

// Real monotonic milliseconds, independent of the shared clock. Used for quiet windows and settle
// deadlines.
uint64_t real_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

Page *map_file(int fd) {
    void *p = mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<Page *>(p);
}

// The idle override is read even when no clock path is set; a value that does not parse to a
// positive number keeps the default. The file is mapped only when it is at least one Page long,
// and it is kept only with the expected magic and version. Otherwise the process runs on its own
// clock.
void attach_from_env() {
    if (const char *idle = std::getenv(kIdleEnv)) {
        int v = std::atoi(idle);
        if (v > 0)
            g_idle_ms = v;
    }
    const char *path = std::getenv(kEnv);
    if (!path || !*path || g_page.load(std::memory_order_acquire))
        return;
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st {};
    Page *p = nullptr;
    if (fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sizeof(Page))
        p = map_file(fd);
    close(fd);
    if (!p)
        return;
    if (p->magic != kMagic || p->version != kVersion) {
        munmap(p, sizeof(Page));
        return;
    }
    g_page.store(p, std::memory_order_release);
}

// Thanks to call_once, the environment is read on first use only. A variable set in this process
// afterwards is not picked up here; share() stores its page directly.
Page *page() {
    std::call_once(g_attach_once, attach_from_env);
    return g_page.load(std::memory_order_acquire);
}

// Registered with atexit. In a forked child, whose g_slot is the parent's, the slot is left
// untouched.
void release_slot() {
    if (g_slot && g_slot_pid == getpid()) {
        g_slot->idle_gen.store(0, std::memory_order_release);
        g_slot->pid.store(0, std::memory_order_release);
    }
    g_slot = nullptr;
}

// The slot of this process, claimed on first use (again after a fork).
Slot *slot(Page *p) {
    pid_t me = getpid();
    if (g_slot && g_slot_pid == me)
        return g_slot;
    g_slot = nullptr;
    // Takes the first slot whose pid is 0. idle_gen is cleared so that a report left by a previous
    // owner is not read as idle.
    for (Slot &s : p->slots) {
        int32_t free_pid = 0;
        if (s.pid.compare_exchange_strong(free_pid, me, std::memory_order_acq_rel)) {
            s.idle_gen.store(0, std::memory_order_release);
            // The handler is registered once per process image; a forked child inherits both the
            // flag and the registration.
            static bool at_exit = false;
            if (!at_exit) {
                at_exit = true;
                std::atexit(release_slot);
            }
            g_slot = &s;
            g_slot_pid = me;
            g_seen_gen = 0;
            return g_slot;
        }
    }
    return nullptr; // no room: the process follows the clock but cannot report
}

// The state letter of /proc/<pid>/stat ('S' asleep, 'R' running or woken
// and waiting for a processor, 'Z' ended), or 0 when there is no such process.
char state_of(pid_t pid) {
    // The state is read after the last ')', because the command name in parentheses may itself
    // contain spaces or parentheses. Example: "123 (a b) S 1 ..." yields 'S'.
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = std::fopen(path, "r");
    if (!f)
        return 0;
    char buf[512];
    size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    const char *close_paren = std::strrchr(buf, ')');
    return close_paren && close_paren[1] == ' ' ? close_paren[2] : 0;
}

// 'Z' and 'X' are ended processes; 0 means no /proc entry.
bool alive(char state) { return state != 0 && state != 'Z' && state != 'X'; }

void pause_ms(int ms) {
    timespec t{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// All live participants idle at gen (at least loops of them); their earliest
// next due time. False when one is not idle yet.
bool all_idle(Page *p, uint64_t gen, unsigned loops, uint64_t *next) {
    unsigned n = 0;
    uint64_t due = UINT64_MAX;
    for (Slot &s : p->slots) {
        int32_t pid = s.pid.load(std::memory_order_acquire);
        if (!pid)
            continue;
        char state = state_of(pid);
        if (!alive(state)) {
            // Ended without giving its place back (killed).
            s.pid.compare_exchange_strong(pid, 0, std::memory_order_acq_rel);
            continue;
        }
        // Idle is only a process asleep in its poll: one that input has woken
        // but that has not run yet still has work.
        if (s.idle_gen.load(std::memory_order_acquire) != gen || state != 'S')
            return false;
        due = std::min(due, s.next_due_ns.load(std::memory_order_acquire));
        ++n;
    }
    // Fewer idle participants than loops means the expected processes have not all started yet, so
    // settle keeps waiting.
    if (n < loops)
        return false;
    *next = due;
    return true;
}

} // namespace

bool active() { return page() != nullptr; }

uint64_t now_ns() { return page()->now_ns.load(std::memory_order_acquire); }

// The stepper reads the page but never reports idle.
bool participant() { return page() != nullptr && !g_stepper; }

int slice_ms() { return kSliceMs; }

// A new generation restarts the quiet window. A slot is claimed here, so only a process that runs
// passes occupies one.
uint64_t begin() {
    Page *p = page();
    uint64_t gen = p->gen.load(std::memory_order_acquire);
    if (gen != g_seen_gen) {
        g_seen_gen = gen;
        g_window_start_ms = real_ms();
    }
    slot(p);
    return gen;
}

void busy() {
    if (Slot *s = g_slot)
        s->idle_gen.store(0, std::memory_order_release);
    g_window_start_ms = real_ms();
}

// Idle is recorded only when the quiet window has lasted g_idle_ms and the generation has not
// moved since begin(). Example: idle 10 ms, window started at 1000 ms, now 1004: nothing is stored
// yet.
void end(bool activity, uint64_t gen, uint64_t next_due_ns) {
    Slot *s = g_slot;
    if (!s)
        return;
    if (activity) {
        busy();
        return;
    }
    Page *p = page();
    if (real_ms() - g_window_start_ms < static_cast<uint64_t>(g_idle_ms) ||
        p->gen.load(std::memory_order_acquire) != gen)
        return;
    s->next_due_ns.store(next_due_ns, std::memory_order_release);
    s->idle_gen.store(gen, std::memory_order_release);
}

// With a shared clock, the poll lasts at most kSliceMs and may return 0 before the caller's
// timeout. It reports no timers (UINT64_MAX), so only the callers' own passes hold the stepper
// back.
int poll_participant(pollfd *fds, nfds_t nfds, int timeout_ms) {
    if (!participant())
        return ::poll(fds, nfds, timeout_ms);
    uint64_t gen = begin();
    int wait = timeout_ms < 0 ? kSliceMs : std::min(timeout_ms, kSliceMs);
    int n = ::poll(fds, nfds, wait);
    bool activity = n != 0 || wait == 0;
    if (activity)
        busy();
    end(activity, gen, UINT64_MAX);
    return n;
}

int share(const char *path, uint64_t start_ns) {
    if (!path || !*path)
        return -EINVAL;
    page(); // settle the lazy attach first, so it cannot replace the page later
    unshare();
    unlink(path);
    // Any old file was unlinked first, so O_EXCL creates a fresh file, readable by the owner only.
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return -errno;
    Page *p = nullptr;
    if (ftruncate(fd, sizeof(Page)) == 0)
        p = map_file(fd);
    // errno is taken before close(), which could change it; it is only used on the failure path.
    int err = errno;
    close(fd);
    if (!p) {
        unlink(path);
        return -err;
    }
    p->magic = kMagic;
    p->version = kVersion;
    p->now_ns.store(start_ns, std::memory_order_relaxed);
    // gen starts at 1, so an idle_gen of 0 never matches it and stays reserved for busy.
    p->gen.store(1, std::memory_order_relaxed);
    for (Slot &s : p->slots) {
        s.pid.store(0, std::memory_order_relaxed);
        s.idle_gen.store(0, std::memory_order_relaxed);
        s.next_due_ns.store(UINT64_MAX, std::memory_order_relaxed);
    }
    g_stepper = true;
    g_page.store(p, std::memory_order_release);
    // Processes started afterwards inherit the variable and attach to this file.
    setenv(kEnv, path, 1);
    return 0;
}

// Only the stepper unmaps here; the file itself stays on disk.
void unshare() {
    if (!g_stepper)
        return;
    Page *p = g_page.exchange(nullptr, std::memory_order_acq_rel);
    if (p)
        munmap(p, sizeof(Page));
    g_stepper = false;
    unsetenv(kEnv);
}

bool stepper() { return g_stepper && page(); }

// Moving gen voids every idle report, so participants must go quiet again before settle succeeds.
void step(uint64_t ns) {
    Page *p = page();
    p->now_ns.fetch_add(ns, std::memory_order_acq_rel);
    p->gen.fetch_add(1, std::memory_order_acq_rel);
}

int64_t settle(unsigned loops, int timeout_ms, uint64_t *next_due_ns) {
    if (!stepper())
        return -EINVAL;
    Page *p = page();
    // settle moves the generation itself, so only reports made after this call count.
    uint64_t gen = p->gen.fetch_add(1, std::memory_order_acq_rel) + 1;
    uint64_t deadline = real_ms() + static_cast<uint64_t>(timeout_ms < 0 ? INT_MAX : timeout_ms);
    uint64_t next = UINT64_MAX;
    for (;;) {
        // Seen idle twice a moment apart: nothing was in flight between them.
        if (all_idle(p, gen, loops, &next)) {
            pause_ms(1);
            if (all_idle(p, gen, loops, &next))
                break;
        }
        if (real_ms() > deadline)
            return -ETIMEDOUT;
        pause_ms(1);
    }
    if (next_due_ns)
        *next_due_ns = next;
    return 0;
}

// Moves the clock in jumps to the earliest next due time, settling before each jump, so every
// timer fires at its own time. Example: now 0, ns 100, next due 30: jump to 30 and settle. If none
// is due after that, jump to 100, settle, and return 2.
int64_t advance(uint64_t ns, unsigned loops, int timeout_ms) {
    if (!stepper())
        return -EINVAL;
    Page *p = page();
    uint64_t end_ns = p->now_ns.load(std::memory_order_acquire) + ns;
    int64_t steps = 0;
    for (;;) {
        uint64_t next = UINT64_MAX;
        if (int64_t r = settle(loops, timeout_ms, &next); r < 0)
            return r;
        uint64_t now = p->now_ns.load(std::memory_order_acquire);
        if (now >= end_ns)
            return steps;
        // The max keeps the clock from going back when a reported due time is already past.
        uint64_t to = std::max(now, std::min(next, end_ns));
        p->now_ns.store(to, std::memory_order_release);
        ++steps;
    }
}

// Dead slots are counted out here but not freed; all_idle frees them.
unsigned live_participants() {
    Page *p = page();
    if (!p)
        return 0;
    unsigned n = 0;
    for (Slot &s : p->slots) {
        int32_t pid = s.pid.load(std::memory_order_acquire);
        if (pid && alive(state_of(pid)))
            ++n;
    }
    return n;
}

} // namespace vekcsock::shared_clock
