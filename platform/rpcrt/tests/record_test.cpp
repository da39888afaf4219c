// The record reader over a socket pair, fed without blocking from the same
// thread: which records cost allocations, what memory it keeps and gives back,
// and the bound it holds records to whatever it keeps.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "record.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_HEAP 1
#endif
#endif

// Allocations of the process while counting is on: the sanitizer's hooks where
// it owns the heap, otherwise malloc, calloc and realloc of this program in
// front of the C library's.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

#ifdef SANITIZED_HEAP
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void *,
                                                                  std::size_t),
                                                         void (*)(const volatile void *));
namespace {
void count_malloc(const volatile void *, std::size_t) {
    if (g_counting)
        ++g_allocations;
}
void count_free(const volatile void *) {}
const int g_hooks = __sanitizer_install_malloc_and_free_hooks(count_malloc, count_free);
} // namespace
#else
extern "C" {
void *__libc_malloc(std::size_t);
void *__libc_calloc(std::size_t, std::size_t);
void *__libc_realloc(void *, std::size_t);
void *malloc(std::size_t n) noexcept {
    if (g_counting)
        ++g_allocations;
    return __libc_malloc(n);
}
void *calloc(std::size_t n, std::size_t size) noexcept {
    if (g_counting)
        ++g_allocations;
    return __libc_calloc(n, size);
}
void *realloc(void *p, std::size_t n) noexcept {
    if (g_counting)
        ++g_allocations;
    return __libc_realloc(p, n);
}
}
#endif

namespace {

using rpcrt::RecordIn;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t kMiB = 1024u * 1024u;

// The payload of every record: byte i of it at offset i.
const Bytes &pattern() {
    static const Bytes p = [] {
        Bytes b(5 * kMiB);
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = static_cast<unsigned char>(i * 7 + 3);
        return b;
    }();
    return p;
}

// A record of n payload bytes in fragments of frag bytes (the last marked).
Bytes record(std::size_t n, std::size_t frag) {
    Bytes out;
    out.reserve(n + 4 * (n / frag + 2));
    std::size_t at = 0;
    do {
        std::size_t len = std::min(frag, n - at);
        bool last = at + len == n;
        uint32_t mark = htonl((last ? 0x80000000u : 0u) | static_cast<uint32_t>(len));
        auto *m = reinterpret_cast<unsigned char *>(&mark);
        out.insert(out.end(), m, m + 4);
        out.insert(out.end(), pattern().begin() + static_cast<std::ptrdiff_t>(at),
                   pattern().begin() + static_cast<std::ptrdiff_t>(at + len));
        at += len;
    } while (at < n);
    return out;
}

// A record whose one mark announces n bytes, with only the first few sent.
Bytes announced(std::size_t n) {
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(n));
    auto *m = reinterpret_cast<unsigned char *>(&mark);
    Bytes out(m, m + 4);
    out.resize(4 + 1024, 0);
    return out;
}

class Pair {
public:
    Pair() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        fcntl(fds_[0], F_SETFL, O_NONBLOCK);
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
    }
    ~Pair() {
        close(fds_[0]);
        close(fds_[1]);
    }
    // Sends the bytes, pulling in between, until in has a result other than
    // kMore; kMore once everything was sent and read without one.
    RecordIn::Result feed(RecordIn &in, const Bytes &b, std::size_t max) {
        std::size_t at = 0;
        for (;;) {
            while (at < b.size()) {
                ssize_t w = send(fds_[1], b.data() + at, b.size() - at, MSG_NOSIGNAL);
                if (w <= 0)
                    break;
                at += static_cast<std::size_t>(w);
            }
            RecordIn::Result r = in.pull(fds_[0], true, max);
            if (r != RecordIn::kMore || at == b.size())
                return r;
        }
    }

private:
    int fds_[2] = {-1, -1};
};

bool holds_payload(RecordIn &in, std::size_t n) {
    return in.record_size() == n && std::memcmp(in.record(), pattern().data(), n) == 0;
}

struct Shape {
    const char *name;
    std::size_t size;
    std::size_t fragment;
};

const Shape kShapes[] = {
    {"small record", 200, 200},
    {"100 KiB in one fragment", 100 * 1024, SIZE_MAX},
    {"1 MiB in 9000-byte fragments", kMiB, 9000},
    {"3 MiB in one fragment", 3 * kMiB, SIZE_MAX},
};

TEST(RpcrtRecordIn, ARecordNoLargerThanOneBeforeCostsNoAllocation) {
    for (const Shape &s : kShapes) {
        SCOPED_TRACE(s.name);
        Pair p;
        auto in = std::make_unique<RecordIn>();
        Bytes rec = record(s.size, s.fragment);
        ASSERT_EQ(p.feed(*in, rec, 4 * kMiB), RecordIn::kRecord);
        ASSERT_TRUE(holds_payload(*in, s.size));
        std::size_t held = in->held();
        EXPECT_LE(held, 2 * s.size + 64 * 1024);
        for (std::size_t size : {s.size, s.size / 2}) {
            Bytes again = record(size, s.fragment);
            g_allocations = 0;
            g_counting = true;
            RecordIn::Result r = p.feed(*in, again, 4 * kMiB);
            g_counting = false;
            EXPECT_EQ(r, RecordIn::kRecord);
            EXPECT_EQ(g_allocations, 0) << size << " bytes after " << s.size;
            EXPECT_TRUE(holds_payload(*in, size));
            EXPECT_EQ(in->held(), held);
        }
    }
}

TEST(RpcrtRecordIn, SettlingGivesBackWhatIsAboveTheKeepButNeverARecordArriving) {
    Pair p;
    RecordIn in;
    ASSERT_EQ(p.feed(in, record(3 * kMiB, SIZE_MAX), 4 * kMiB), RecordIn::kRecord);
    ASSERT_GE(in.held(), 3 * kMiB);
    in.settle(kMiB);
    EXPECT_EQ(in.held(), kMiB);
    EXPECT_EQ(in.record_size(), 0u);
    // What is kept serves the next record up to its size without allocating.
    Bytes below = record(kMiB - 64, 9000);
    g_allocations = 0;
    g_counting = true;
    RecordIn::Result r = p.feed(in, below, 4 * kMiB);
    g_counting = false;
    EXPECT_EQ(r, RecordIn::kRecord);
    EXPECT_EQ(g_allocations, 0);
    EXPECT_TRUE(holds_payload(in, kMiB - 64));
    // Below the keep nothing moves.
    in.settle(kMiB);
    EXPECT_EQ(in.held(), kMiB);

    // Half of a 2 MiB record has arrived into a 3 MiB buffer: settling leaves
    // it, shedding keeps just its bytes, and the record completes whole.
    ASSERT_EQ(p.feed(in, record(3 * kMiB, SIZE_MAX), 4 * kMiB), RecordIn::kRecord);
    Bytes two = record(2 * kMiB, SIZE_MAX);
    Bytes first(two.begin(), two.begin() + kMiB);
    ASSERT_EQ(p.feed(in, first, 4 * kMiB), RecordIn::kMore);
    ASSERT_TRUE(in.started());
    std::size_t arrived = in.record_size();
    ASSERT_GT(arrived, 0u);
    in.settle(64 * 1024);
    EXPECT_GE(in.held(), 3 * kMiB);
    in.shed();
    EXPECT_EQ(in.held(), arrived);
    ASSERT_EQ(p.feed(in, Bytes(two.begin() + kMiB, two.end()), 4 * kMiB), RecordIn::kRecord);
    EXPECT_TRUE(holds_payload(in, 2 * kMiB));
    in.settle(0);
    EXPECT_EQ(in.held(), 0u);
}

TEST(RpcrtRecordIn, RecordsOverTheBoundAreRefusedWhateverTheBufferKeeps) {
    constexpr std::size_t kMax = kMiB;
    struct Case {
        const char *name;
        Bytes bytes;
        RecordIn::Result want;
    };
    const Case cases[] = {
        {"one mark announcing a byte more", announced(kMax + 1), RecordIn::kTooLarge},
        {"fragments adding up to a byte more", record(kMax + 1, 64 * 1024), RecordIn::kTooLarge},
        {"fragments adding up to the bound", record(kMax, 64 * 1024), RecordIn::kRecord},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        RecordIn in;
        // The buffer keeps room for 3 MiB from the record before.
        ASSERT_EQ(p.feed(in, record(3 * kMiB, SIZE_MAX), 4 * kMiB), RecordIn::kRecord);
        EXPECT_EQ(p.feed(in, c.bytes, kMax), c.want);
    }
}

// The encoder keeps its record buffer too: the same record again costs no
// allocation, and settling gives back what is above the keep.
TEST(RpcrtRecordOut, ARecordNoLargerThanOneBeforeCostsNoAllocation) {
    rpcrt::RecordOut out;
    ASSERT_TRUE(out.init(0));
    std::vector<char> body(3 * kMiB, 'o');
    auto encode = [&] {
        XDR *x = out.begin();
        char *p = body.data();
        u_int n = static_cast<u_int>(body.size());
        bool ok = out.end(xdr_bytes(x, &p, &n, ~0u));
        out.drop();
        return ok;
    };
    ASSERT_TRUE(encode());
    std::size_t held = out.held();
    EXPECT_GE(held, body.size());
    g_allocations = 0;
    g_counting = true;
    bool again = encode();
    g_counting = false;
    EXPECT_TRUE(again);
    EXPECT_EQ(g_allocations, 0);
    EXPECT_EQ(out.held(), held);
    out.settle(kMiB);
    EXPECT_EQ(out.held(), kMiB);
}

} // namespace
