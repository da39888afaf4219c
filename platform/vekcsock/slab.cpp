// Allocator with a source tag and line per block.
//
// Blocks come from malloc; a table of live blocks (kept apart from the blocks,
// so a bad pointer is never dereferenced) holds size, tag and line. The table
// is what debug_free_handles() and the test hooks read.
#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>
#include <vekcsock/clogmod.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "internal.h"

namespace {

struct Block {
    size_t size;
    const std::string *tag; // key of State::per_tag, stable
    int line;
    unsigned long call; // the allocation call that made it
};

struct State {
    std::mutex mu;
    std::unordered_map<void *, Block> live;
    std::map<std::string, long> per_tag; // live blocks per tag; entries never erased
    unsigned long calls = 0; // allocation calls so far
    unsigned long fail_at = 0; // call number that fails, 0 = none
    bool program_began = false;
    unsigned long program_start = 0; // allocation calls before the program began
};

// Never destroyed: blocks may be released from other static destructors.
State &state() {
    static State *s = new State;
    return *s;
}

const char *tag_text(const char *tag) { return tag ? tag : "(no tag)"; }

// Counts one allocation call; true when the fail switch picks this one.
bool should_fail(State &s) {
    ++s.calls;
    if (s.fail_at != 0 && s.calls == s.fail_at) {
        s.fail_at = 0;
        return true;
    }
    return false;
}

// Enters a new block; false when the table itself cannot grow.
bool enter(State &s, void *p, size_t size, const char *tag, int line) {
    try {
        auto it = s.per_tag.try_emplace(tag_text(tag), 0).first;
        s.live.emplace(p, Block{size, &it->first, line, s.calls});
        ++it->second;
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void *allocate(size_t size, bool zero, const char *tag, int line) {
    State &s = state();
    std::lock_guard lock(s.mu);
    if (should_fail(s)) {
        errno = ENOMEM;
        return nullptr;
    }
    void *p = zero ? std::calloc(1, size ? size : 1) : std::malloc(size ? size : 1);
    if (!p) {
        errno = ENOMEM;
        return nullptr;
    }
    if (!enter(s, p, size, tag, line)) {
        std::free(p);
        errno = ENOMEM;
        return nullptr;
    }
    if (vekcsock::debug_on(vekcsock::kDebugSlab))
        vekcsock::logf("slab", "alloc %p %zu bytes by %s:%d", p, size, tag_text(tag), line);
    return p;
}

} // namespace

extern "C" {

void *slab_dmalloc(size_t size, const char *tag, int line) {
    return allocate(size, false, tag, line);
}

void *slab_dcalloc(size_t n, size_t size, const char *tag, int line) {
    size_t total = 0;
    if (__builtin_mul_overflow(n, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return allocate(total, true, tag, line);
}

void *slab_drealloc(void *ptr, size_t size, const char *tag, int line) {
    if (!ptr)
        return allocate(size, false, tag, line);
    State &s = state();
    std::unique_lock lock(s.mu);
    auto it = s.live.find(ptr);
    if (it == s.live.end()) {
        lock.unlock();
        bugmsg("slab_drealloc of %p, which is no live block (by %s:%d)", ptr, tag_text(tag), line);
        errno = EINVAL;
        return nullptr;
    }
    if (should_fail(s)) {
        errno = ENOMEM;
        return nullptr;
    }
    // The tag entry is made first and the table node is reused, so a failure
    // leaves the old block valid and entered.
    std::map<std::string, long>::iterator tag_it;
    try {
        tag_it = s.per_tag.try_emplace(tag_text(tag), 0).first;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return nullptr;
    }
    void *q = std::realloc(ptr, size ? size : 1);
    if (!q) {
        errno = ENOMEM;
        return nullptr;
    }
    auto node = s.live.extract(it);
    --s.per_tag[*node.mapped().tag];
    node.key() = q;
    node.mapped() = Block{size, &tag_it->first, line, s.calls};
    s.live.insert(std::move(node));
    ++tag_it->second;
    if (vekcsock::debug_on(vekcsock::kDebugSlab))
        vekcsock::logf("slab", "realloc %p -> %p %zu bytes by %s:%d", ptr, q, size, tag_text(tag),
                       line);
    return q;
}

char *slab_dstrdup(const char *str, const char *tag, int line) {
    if (!str)
        return nullptr;
    size_t n = std::strlen(str);
    char *p = static_cast<char *>(allocate(n + 1, false, tag, line));
    if (p)
        std::memcpy(p, str, n + 1);
    return p;
}

char *slab_dstrndup(const char *str, size_t n, const char *tag, int line) {
    if (!str)
        return nullptr;
    size_t len = strnlen(str, n);
    char *p = static_cast<char *>(allocate(len + 1, false, tag, line));
    if (p) {
        std::memcpy(p, str, len);
        p[len] = '\0';
    }
    return p;
}

void slab_cbcontext_free(void *ptr) {
    if (!ptr)
        return;
    State &s = state();
    std::unique_lock lock(s.mu);
    auto it = s.live.find(ptr);
    if (it == s.live.end()) {
        lock.unlock();
        bugmsg("slab_cbcontext_free of %p, which is no live block", ptr);
        return;
    }
    --s.per_tag[*it->second.tag];
    s.live.erase(it);
    std::free(ptr);
    if (vekcsock::debug_on(vekcsock::kDebugSlab)) {
        lock.unlock();
        vekcsock::logf("slab", "free %p", ptr);
    }
}

int debug_free_handles(void) {
    State &s = state();
    struct Sum {
        size_t bytes = 0;
        unsigned long blocks = 0;
    };
    std::map<std::pair<std::string, int>, Sum> sums;
    size_t total = 0;
    {
        std::lock_guard lock(s.mu);
        for (const auto &[p, b] : s.live) {
            if (b.call <= s.program_start)
                continue; // made for a library's lifetime
            ++total;
            Sum &sum = sums[{*b.tag, b.line}];
            sum.bytes += b.size;
            ++sum.blocks;
        }
    }
    for (const auto &[key, sum] : sums)
        vekcsock::logf("slab", "%zu bytes in %lu blocks still allocated by %s:%d", sum.bytes,
                       sum.blocks, key.first.c_str(), key.second);
    return static_cast<int>(total);
}

} // extern "C"

namespace vekcsock {

void slab_program_begins() {
    State &s = state();
    std::lock_guard lock(s.mu);
    if (!s.program_began) {
        s.program_began = true;
        s.program_start = s.calls;
    }
}

} // namespace vekcsock

extern "C" {

long slab_test_live_count(const char *tag) {
    State &s = state();
    std::lock_guard lock(s.mu);
    if (!tag)
        return static_cast<long>(s.live.size());
    auto it = s.per_tag.find(tag);
    return it == s.per_tag.end() ? 0 : it->second;
}

void slab_test_fail_nth(unsigned long n) {
    State &s = state();
    std::lock_guard lock(s.mu);
    s.fail_at = n ? s.calls + n : 0;
}

int slab_test_fail_pending(void) {
    State &s = state();
    std::lock_guard lock(s.mu);
    return s.fail_at != 0;
}

} // extern "C"
