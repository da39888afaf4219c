// Value tables for the cross-check against the rpcgen routines of reference.x.
#pragma once

#include "reference.h"

#include <radioctl/radioctl_rpc.h>

#include <cfloat>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace xdr_test {

enum class Variant {
    min, // lowest numbers, empty arrays and strings, optional data absent
    max, // highest numbers, one-element arrays
    pattern, // varied numbers, a few elements, every union arm, optional data present
    absent, // as pattern, optional data absent
    full, // outermost arrays long (kLongArray entries)
    string_bound, // strings at their bound, unbounded ones long (kLongText)
    string_past, // strings one past their bound, unbounded ones longer still
    array_past, // outermost arrays one past their bound (there is none yet)
};

// Lengths for members without a bound: well past what messages carry.
constexpr u_int kLongArray = 4096;
constexpr std::size_t kLongText = 65536;

inline const char *variant_name(Variant v) {
    static const char *const names[] = {"min",  "max",          "pattern",     "absent",
                                        "full", "string_bound", "string_past", "array_past"};
    return names[static_cast<int>(v)];
}

class Gen {
public:
    Gen(Variant v, uint64_t seed) : v_(v), state_(seed) {}
    ~Gen() {
        for (void *p : allocs_)
            std::free(p);
    }
    Gen(const Gen &) = delete;
    Gen &operator=(const Gen &) = delete;

    // The filled record's memory belongs to the generator: some of it lies
    // beyond the bounds under which xdr_free would release it.
    void *alloc(std::size_t n, std::size_t size) {
        void *p = std::calloc(n, size);
        allocs_.push_back(p);
        return p;
    }

    bool past = false; // something lies beyond the protocol's bounds

    u_int u32() { return lo() ? 0 : hi() ? UINT32_MAX : static_cast<u_int>(next()); }
    int i32() { return lo() ? INT32_MIN : hi() ? INT32_MAX : static_cast<int>(next()); }
    u_char u8() { return lo() ? 0 : hi() ? UCHAR_MAX : static_cast<u_char>(next()); }
    u_short u16() { return lo() ? 0 : hi() ? USHRT_MAX : static_cast<u_short>(next()); }
    short i16() { return lo() ? SHRT_MIN : hi() ? SHRT_MAX : static_cast<short>(next()); }
    u_quad_t u64() { return lo() ? 0 : hi() ? UINT64_MAX : next(); }
    quad_t i64() { return lo() ? INT64_MIN : hi() ? INT64_MAX : static_cast<quad_t>(next()); }
    float f32() {
        if (lo())
            return -FLT_MAX;
        if (hi())
            return FLT_MAX;
        auto bits = static_cast<uint32_t>(next());
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    bool_t boolean() { return lo() ? 0 : hi() ? 1 : static_cast<bool_t>(next() & 1); }
    long lng() { return i32(); }

    int pick(int n) { return lo() ? 0 : hi() ? n - 1 : static_cast<int>(next() % n); }
    int pick_case(int n) { return lo() ? 0 : hi() ? n - 1 : static_cast<int>(case_++ % n); }
    bool present() { return v_ != Variant::min && v_ != Variant::absent; }

    // bound: the member's own bound, 0 for none (the library and the reference
    // share the protocol's bounds).
    u_int count(int depth, u_int bound, int union_arms) {
        switch (v_) {
        case Variant::min: return 0;
        case Variant::max: return 1;
        case Variant::full: return depth == 0 ? (bound ? bound : kLongArray) : 2;
        case Variant::array_past:
            if (depth != 0)
                return 2;
            if (!bound) // nothing to be past
                return union_arms ? union_arms : 3;
            past = true;
            return bound + 1;
        default: return union_arms ? union_arms : 3;
        }
    }

    char *text(int depth, u_int bound) {
        std::size_t len;
        if (v_ == Variant::min)
            len = 0;
        else if (v_ == Variant::max)
            len = 1;
        else if (v_ == Variant::string_bound && depth <= 1)
            len = bound ? bound : kLongText;
        else if (v_ == Variant::string_past && depth <= 1) {
            len = bound ? bound + 1 : kLongText + 1;
            past = past || bound != 0;
        } else
            len = 3 + next() % 9;
        auto *s = static_cast<char *>(alloc(len + 1, 1));
        for (std::size_t i = 0; i < len; i++)
            s[i] = static_cast<char>('a' + (i + state_) % 26);
        s[len] = '\0';
        return s;
    }

private:
    bool lo() const { return v_ == Variant::min; }
    bool hi() const { return v_ == Variant::max; }
    uint64_t next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    Variant v_;
    uint64_t state_;
    std::vector<void *> allocs_;
    unsigned case_ = 0;
};

struct RecordCase {
    const char *name;
    xdrproc_t ours;
    xdrproc_t gen;
    std::size_t size;
    void (*fill)(void *gen_record, Gen &g);
};

extern const RecordCase record_cases[];
extern const std::size_t record_case_count;

} // namespace xdr_test
