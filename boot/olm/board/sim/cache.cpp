// The data cache between the CPU and the DMA engines of the simulated
// board. The host's memory is the CPU's view; a line the loader has cleaned,
// or that an engine wrote, also has memory's own copy here.
#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "board/cp15.h"
#include "board/sim/sim.h"

namespace olm::sim {
namespace {

constexpr uintptr_t LINE = 64;
constexpr size_t MAX_REPORTED = 64;

struct Line {
    // CLEAN: memory holds `bytes`, which the CPU's view had at the clean.
    // WRITTEN: an engine wrote memory, now `bytes`; the CPU has not seen it.
    enum State { CLEAN, WRITTEN } state;
    uint8_t bytes[LINE];
};

std::unordered_map<uintptr_t, Line> lines;
std::vector<std::string> violations;
uint64_t violation_count;
std::vector<uintptr_t> invalidated;
bool fatal;

// The CPU's view of a whole line. A line may hold bytes beyond the buffer
// the loader named (another object, an allocator's own bytes), which are
// copied as they are: unchecked by the sanitizer, and never torn, since an
// aligned line never crosses a page.
__attribute__((no_sanitize("address"))) void load_line(uintptr_t line, uint8_t *out) {
    const volatile uint64_t *p = reinterpret_cast<const volatile uint64_t *>(line);
    uint64_t w[LINE / 8];
    for (size_t i = 0; i < LINE / 8; i++)
        w[i] = p[i];
    memcpy(out, w, LINE);
}

__attribute__((no_sanitize("address"))) void store_line(uintptr_t line, const uint8_t *in) {
    volatile uint64_t *p = reinterpret_cast<volatile uint64_t *>(line);
    uint64_t w[LINE / 8];
    memcpy(w, in, LINE);
    for (size_t i = 0; i < LINE / 8; i++)
        p[i] = w[i];
}

// Whether the CPU changed bytes [at, at + len) of the line since its clean.
bool changed(const Line &l, uintptr_t line, size_t at, size_t len) {
    uint8_t now[LINE];
    load_line(line, now);
    return memcmp(now + at, l.bytes + at, len) != 0;
}

void violation(const char *what, uintptr_t line) {
    char text[128];
    ::snprintf(text, sizeof text, "cache line 0x%lx %s", static_cast<unsigned long>(line), what);
    if (fatal)
        exit_with(EXIT_BUS_FAULT, text);
    violation_count++;
    if (violations.size() < MAX_REPORTED)
        violations.push_back(text);
}

// Memory's copy of a line the engine is about to use: bytes [at, at + len)
// of it. A read needs those bytes as cleaned; a write needs the whole line
// unchanged, or the CPU's copy of it would later overwrite the engine's
// bytes in memory.
Line &engine_line(uintptr_t line, bool writing, size_t at, size_t len) {
    auto it = lines.find(line);
    if (it == lines.end()) {
        violation(writing ? "written by the engine without a clean before"
                          : "read by the engine without a clean before",
                  line);
        Line l{Line::CLEAN, {}};
        load_line(line, l.bytes);
        it = lines.emplace(line, l).first;
    } else if (it->second.state == Line::CLEAN && (writing ? changed(it->second, line, 0, LINE)
                                                           : changed(it->second, line, at, len))) {
        violation(writing ? "written by the engine while the CPU holds a change since its clean"
                          : "read by the engine but changed by the CPU since its clean",
                  line);
    }
    return it->second;
}

template <typename F>
void per_line(uintptr_t start, size_t n, F f) {
    uintptr_t a = start;
    const uintptr_t end = start + n;
    while (a < end) {
        const uintptr_t line = a & ~(LINE - 1);
        const uintptr_t stop = line + LINE < end ? line + LINE : end;
        f(line, size_t(a - line), size_t(stop - a));
        a = stop;
    }
}

} // namespace

void cache_model_reset() {
    lines.clear();
    violations.clear();
    violation_count = 0;
    invalidated.clear();
}

void cache_violations_fatal(bool f) { fatal = f; }

std::vector<std::string> cache_audit() {
    std::vector<std::string> out = violations;
    if (violation_count > violations.size())
        out.push_back(std::to_string(violation_count - violations.size()) + " more");
    size_t unseen = 0;
    for (const auto &[line, l] : lines)
        if (l.state == Line::WRITTEN)
            unseen++;
    if (unseen)
        out.push_back(std::to_string(unseen) +
                      " lines written by the engine and never invalidated");
    return out;
}

void dma_read(const void *host, void *out, size_t n) {
    auto *o = static_cast<uint8_t *>(out);
    per_line(reinterpret_cast<uintptr_t>(host), n, [&](uintptr_t line, size_t at, size_t len) {
        Line &l = engine_line(line, false, at, len);
        memcpy(o, l.bytes + at, len);
        o += len;
    });
}

void dma_write(void *host, const void *in, size_t n) {
    const auto *i = static_cast<const uint8_t *>(in);
    per_line(reinterpret_cast<uintptr_t>(host), n, [&](uintptr_t line, size_t at, size_t len) {
        Line &l = engine_line(line, true, at, len);
        l.state = Line::WRITTEN;
        memcpy(l.bytes + at, i, len);
        i += len;
    });
}

// Maintenance by set and way reaches every line the model holds. A clean and
// invalidate leaves memory as the CPU sees it, except where the engine wrote
// since (those lines hold nothing of the CPU's that a clean would write); an
// invalidate alone makes the CPU see memory everywhere. A buffer the engine
// reads later still needs its clean by range.
void cache_model_whole_cache(bool clean) {
    for (const auto &[line, l] : lines)
        if (!clean || l.state == Line::WRITTEN)
            store_line(line, l.bytes);
    lines.clear();
}

std::vector<uintptr_t> cache_take_invalidated() {
    std::vector<uintptr_t> out;
    out.swap(invalidated);
    return out;
}

} // namespace olm::sim

namespace olm {

void cpu_dcache_clean_invalidate_line(uintptr_t addr) {
    sim::cache_op_count(sim::CacheOp::DCACHE_CLEAN_INVALIDATE_LINE);
    const uintptr_t line = addr & ~(sim::LINE - 1);
    auto it = sim::lines.find(line);
    if (it != sim::lines.end() && it->second.state == sim::Line::WRITTEN)
        sim::violation("cleaned after the engine wrote it, before an invalidate", line);
    sim::Line &l = sim::lines[line];
    l.state = sim::Line::CLEAN;
    sim::load_line(line, l.bytes);
}

void cpu_dcache_invalidate_line(uintptr_t addr) {
    sim::cache_op_count(sim::CacheOp::DCACHE_INVALIDATE_LINE);
    sim::monitor_line_invalidated(addr);
    const uintptr_t line = addr & ~(sim::LINE - 1);
    if (sim::invalidated.size() < 4096)
        sim::invalidated.push_back(line);
    auto it = sim::lines.find(line);
    if (it == sim::lines.end())
        return;
    // The CPU now sees memory: the engine's bytes, and no change of its own
    // made since the clean.
    sim::store_line(line, it->second.bytes);
    sim::lines.erase(it);
}

} // namespace olm
