// hash_map against std::unordered_map: put and get of 100,000 string keys.
// Prints operations per second for each and the ratio.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "radiodcommon/hash_map.h"
#include "radiodcommon/map_utils.h"

namespace {

constexpr size_t kKeys = 100000;
constexpr int kRounds = 3;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A stronger hash a caller may plug in instead of hash_str (FNV-1a).
uint32_t hash_fnv1a(const void *key) {
    // These are the 32-bit FNV-1a offset basis and prime. The key is read as a NUL-terminated byte
    // string, one byte per step.
    uint32_t h = 2166136261u;
    for (const auto *p = static_cast<const unsigned char *>(key); *p; ++p)
        h = (h ^ *p) * 16777619u;
    return h;
}

struct Figures {
    double put = 0, get = 0; // best operations per second
};

// Each round builds a new map, times 100,000 puts and then 100,000 gets, and keeps the best rate
// of each. The keys' c_str pointers are stored directly, so keys must outlive the map, which it
// does within the round.
Figures bench_hash_map(const std::vector<std::string> &keys, map_hash_fn hash, size_t &sink) {
    Figures f;
    for (int r = 0; r < kRounds; ++r) {
        hash_map *m = hash_map_create_default_custom_cmp(hash, map_cmp_str_keys, nullptr, nullptr);
        auto t0 = Clock::now();
        for (size_t i = 0; i < keys.size(); ++i)
            hash_map_put(m, const_cast<char *>(keys[i].c_str()), reinterpret_cast<void *>(i + 1));
        double put = seconds_since(t0);
        t0 = Clock::now();
        for (const auto &k : keys)
            sink += reinterpret_cast<uintptr_t>(hash_map_get(m, k.c_str()));
        double get = seconds_since(t0);
        // The keys are all distinct because i·7919 mod 1000003 differs for every i below that
        // prime. So any size other than 100,000 means entries went missing.
        if (hash_map_get_size(m) != keys.size())
            std::fprintf(stderr, "hash_map lost entries\n");
        hash_map_destroy(m);
        // The rate is key count over seconds, and the maximum across rounds is kept. For example,
        // 100,000 puts in 0.01 s give 10,000,000 ops/s.
        f.put = std::max(f.put, keys.size() / put);
        f.get = std::max(f.get, keys.size() / get);
    }
    return f;
}

// Mirrors bench_hash_map, using string_view keys over the same strings so both maps hold
// references rather than copies.
Figures bench_unordered(const std::vector<std::string> &keys, size_t &sink) {
    Figures f;
    for (int r = 0; r < kRounds; ++r) {
        // Keys are not copied, as hash_map stores key pointers as given.
        std::unordered_map<std::string_view, void *> m;
        auto t0 = Clock::now();
        for (size_t i = 0; i < keys.size(); ++i)
            m[keys[i]] = reinterpret_cast<void *>(i + 1);
        double put = seconds_since(t0);
        t0 = Clock::now();
        for (const auto &k : keys) {
            auto it = m.find(k);
            // A miss adds 0, while a hit adds the stored i + 1.
            sink += it == m.end() ? 0 : reinterpret_cast<uintptr_t>(it->second);
        }
        double get = seconds_since(t0);
        f.put = std::max(f.put, keys.size() / put);
        f.get = std::max(f.get, keys.size() / get);
    }
    return f;
}

// The ratio columns divide by the std::unordered_map figures, so its own row always shows 1.000.
void row(const char *name, const Figures &f, const Figures &ref) {
    std::printf("%-28s put %12.0f ops/s (%6.3f x)   get %12.0f ops/s (%6.3f x)\n", name, f.put,
                f.put / ref.put, f.get, f.get / ref.get);
}

} // namespace

int main() {
    std::vector<std::string> keys;
    keys.reserve(kKeys);
    for (size_t i = 0; i < kKeys; ++i)
        keys.push_back("station-" + std::to_string(i * 7919 % 1000003));
    size_t sink = 0;
    // All three runs share one sink, so the lookups of every run feed the final return value.
    Figures ref = bench_unordered(keys, sink);
    Figures str = bench_hash_map(keys, hash_str, sink);
    Figures fnv = bench_hash_map(keys, hash_fnv1a, sink);
    std::printf("%zu string keys, best of %d rounds; ratio = hash_map / std::unordered_map\n",
                kKeys, kRounds);
    row("std::unordered_map", ref, ref);
    row("hash_map with hash_str", str, ref);
    row("hash_map with FNV-1a", fnv, ref);
    return sink == 0; // keeps the lookups from being optimised away
}
