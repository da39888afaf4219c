// Every record against the rpcgen routines of reference.x: for each value
// variant both sets of routines give the same bytes and each decodes the other's,
// through a memory stream, a stdio stream (no inline buffer, so every run takes
// the member-by-member path) and a record stream over a socketpair with small
// buffers (runs that cross a buffer boundary fall back too). Then every truncated
// prefix of an encoding fails to decode and leaks nothing (LeakSanitizer).
#include "cases.h"
#include "streams.h"

#include <gtest/gtest.h>

#include <set>
#include <cstring>
#include <vector>
#include <string>
#include <thread>

namespace xdr_test {
namespace {

// Every enumerator of Variant, so each record runs under all eight value sets.
constexpr Variant all_variants[] = {Variant::min,         Variant::max,       Variant::pattern,
                                    Variant::absent,      Variant::full,      Variant::string_bound,
                                    Variant::string_past, Variant::array_past};

// Hashes the case name a byte at a time (XOR, then multiply), so each record gets a seed that does
// not change from run to run and does not depend on its position in record_cases.
uint64_t seed_of(const char *name) {
    uint64_t h = 1469598103934665603ull;
    for (; *name; name++)
        h = (h ^ static_cast<unsigned char>(*name)) * 1099511628211ull;
    return h;
}

// Decodes wire with proc, encodes the result again with proc and releases it.
Bytes decode_reencode(xdrproc_t proc, std::size_t size, const Bytes &wire, bool &ok) {
    // When the decode fails, ok is false, empty bytes come back, and the record is never passed to
    // xdr_free.
    Record rec(size);
    ok = decode_mem(proc, rec.get(), wire);
    if (!ok)
        return {};
    bool again = false;
    // Callers compare these bytes with the wire, so a decode that dropped or altered any member
    // shows up as a byte difference.
    Bytes out = encode_mem(proc, rec.get(), again);
    xdr_free(proc, rec.get());
    EXPECT_TRUE(again);
    return out;
}

// The Gen stays alive next to the filled record because the generator owns the strings and arrays
// the record points to. They are released when Filled goes away, so the reference's record is
// never given to xdr_free.
struct Filled {
    Record gen;
    Gen g;
    Filled(const RecordCase &c, Variant v)
        : gen(c.size), g(v, seed_of(c.name) + 0x100000001b3ull * static_cast<uint64_t>(v)) {
        c.fill(gen.get(), g);
    }
};

class CrossCheck : public ::testing::TestWithParam<std::size_t> {};

// For each variant the reference's record is filled once, and a byte copy of it serves as the
// library's record, so both routine sets see the same values; the encodings, the cross-decodings
// and the stdio and record-stream paths are all compared against the reference's bytes a.
TEST_P(CrossCheck, BothRoutineSetsAgreeOnEveryVariantAndStream) {
    const RecordCase &c = record_cases[GetParam()];
    for (Variant v : all_variants) {
        SCOPED_TRACE(std::string(c.name) + " / " + variant_name(v));
        Filled f(c, v);
        // Same layout (asserted in cases.cpp): the library's record is a copy.
        Record ours(c.size);
        // The copy is shallow: the library's record points into the generator's memory too, which
        // is why it is never freed with xdr_free below.
        std::memcpy(ours.get(), f.gen.get(), c.size);

        bool ok_gen = false, ok_ours = false;
        Bytes a = encode_mem(c.gen, f.gen.get(), ok_gen);
        Bytes b = encode_mem(c.ours, ours.get(), ok_ours);
        // Gen sets past when it made something beyond a protocol bound, for example a string one
        // character longer than its bound under string_past. Both encoders must then refuse, and
        // otherwise both must succeed.
        EXPECT_EQ(ok_gen, !f.g.past);
        EXPECT_EQ(ok_ours, !f.g.past);
        if (ok_gen && ok_ours) {
            EXPECT_EQ(a, b);
        }

        if (ok_gen) {
            bool ok = false;
            Bytes again = decode_reencode(c.ours, c.size, a, ok);
            // The library must accept the reference's bytes exactly when it could encode its own
            // copy of the same values.
            EXPECT_EQ(ok, ok_ours) << "decoding the reference's bytes";
            if (ok) {
                EXPECT_EQ(again, a);
            }
        }
        if (ok_ours) {
            bool ok = false;
            Bytes again = decode_reencode(c.gen, c.size, b, ok);
            // Bytes the library produced must always be readable by the reference.
            EXPECT_TRUE(ok) << "the reference decoding the library's bytes";
            EXPECT_EQ(again, b);
        }

        // The stream checks run only when both encoders succeeded, since every stream result is
        // compared with a.
        if (ok_gen && ok_ours) {
            // stdio: encode and decode without an inline buffer.
            bool ok = false;
            Bytes s = encode_stdio(c.ours, ours.get(), ok);
            EXPECT_TRUE(ok);
            EXPECT_EQ(s, a) << "stdio encoding";
            // d owns what the stdio decode allocated, so it is released with the library's routine
            // after re-encoding.
            Record d(c.size);
            EXPECT_TRUE(decode_stdio(c.ours, d.get(), a));
            EXPECT_EQ(encode_mem(c.ours, d.get(), ok), a) << "stdio decoding";
            xdr_free(c.ours, d.get());

            // Record stream, both directions.
            Record r1(c.size), r2(c.size);
            // The library encodes and the reference decodes into r1, so r1 is released with the
            // reference's routine.
            EXPECT_TRUE(through_record_stream(c.ours, ours.get(), c.gen, r1.get()));
            EXPECT_EQ(encode_mem(c.gen, r1.get(), ok), a) << "record stream, library to reference";
            xdr_free(c.gen, r1.get());
            EXPECT_TRUE(through_record_stream(c.gen, f.gen.get(), c.ours, r2.get()));
            EXPECT_EQ(encode_mem(c.ours, r2.get(), ok), a) << "record stream, reference to library";
            xdr_free(c.ours, r2.get());
        }
    }
}

TEST_P(CrossCheck, EveryTruncatedPrefixFailsToDecodeAndLeaksNothing) {
    const RecordCase &c = record_cases[GetParam()];
    for (Variant v : {Variant::pattern, Variant::max}) {
        SCOPED_TRACE(std::string(c.name) + " / " + variant_name(v));
        Filled f(c, v);
        bool ok = false;
        Bytes a = encode_mem(c.gen, f.gen.get(), ok);
        ASSERT_TRUE(ok);
        // Above 2048 bytes only every fourth length is tried, so there the prefixes end on 4-byte
        // boundaries only.
        const std::size_t step = a.size() > 2048 ? 4 : 1;
        // Starts at the empty prefix and stops before the full encoding, which must decode.
        for (std::size_t len = 0; len < a.size(); len += step) {
            Record d(c.size);
            Bytes prefix(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(len));
            EXPECT_FALSE(decode_mem(c.ours, d.get(), prefix)) << "prefix of " << len;
            // Nothing is freed here: whatever the failed decode kept would leak.
        }
    }
}

// Beyond any per-member bound: both routine sets carry what the record bound
// allows, through memory and through a record stream.
void round_trip_both_ways(xdrproc_t ours, void *ours_rec, xdrproc_t gen, void *gen_rec,
                          std::size_t size) {
    // The ASSERT macros here leave only this helper on failure, not the calling test.
    bool ok_ours = false, ok_gen = false;
    Bytes a = encode_mem(ours, ours_rec, ok_ours);
    Bytes b = encode_mem(gen, gen_rec, ok_gen);
    ASSERT_TRUE(ok_ours && ok_gen);
    ASSERT_EQ(a, b);
    bool ok = false;
    // ok is set again by each decode_reencode call and checked right after it.
    EXPECT_EQ(decode_reencode(gen, size, a, ok), a) << "the reference decoding the library's";
    EXPECT_TRUE(ok);
    EXPECT_EQ(decode_reencode(ours, size, b, ok), b) << "the library decoding the reference's";
    EXPECT_TRUE(ok);
    Record r1(size), r2(size);
    ASSERT_TRUE(through_record_stream(ours, ours_rec, gen, r1.get()));
    EXPECT_EQ(encode_mem(gen, r1.get(), ok), a);
    xdr_free(gen, r1.get());
    ASSERT_TRUE(through_record_stream(gen, gen_rec, ours, r2.get()));
    EXPECT_EQ(encode_mem(ours, r2.get(), ok), a);
    xdr_free(ours, r2.get());
}

TEST(CrossCheckLarge, SupportDataTextOfOneMegabyteRoundTripsThroughBothRoutineSets) {
    // A one-megabyte text1 beside a short text2, filled with varied letters rather than one
    // repeated character.
    std::string t1(1u << 20, ' '), t2 = "second";
    for (std::size_t i = 0; i < t1.size(); ++i)
        t1[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    // The two records differ here (transaction_id has a low member in the library's, and is
    // assigned directly in the reference's), so each is filled by hand instead of copied.
    radioctl_arg_dbg_support_data ours{};
    ours.head.transaction_id.low = 5;
    ours.text1 = t1.data();
    ours.value = 3;
    ours.text2 = t2.data();
    g_radioctl_arg_dbg_support_data gen{};
    gen.head.transaction_id = 5;
    gen.text1 = t1.data();
    gen.value = 3;
    gen.text2 = t2.data();
    round_trip_both_ways(reinterpret_cast<xdrproc_t>(xdr_radioctl_arg_dbg_support_data), &ours,
                         reinterpret_cast<xdrproc_t>(xdr_g_radioctl_arg_dbg_support_data), &gen,
                         sizeof gen);
}

TEST(CrossCheckLarge, StationTableOfTenThousandEntriesRoundTripsThroughBothRoutineSets) {
    constexpr std::size_t kCount = 10000;
    std::vector<radioctl_rpc_station_entry> ours_entries(kCount);
    std::vector<g_radioctl_rpc_station_entry> gen_entries(kCount);
    // The one layout is what makes the memcpy below a valid way to give both records the same
    // entries.
    static_assert(sizeof ours_entries[0] == sizeof gen_entries[0], "one layout");
    Gen g(Variant::pattern, 10000);
    for (std::size_t i = 0; i < kCount; ++i) {
        gen_entries[i].sm_state = g.u32();
        // The MAC byte and channel vary with the index so that neighbouring entries differ; the
        // u_char cast repeats every 256 entries.
        gen_entries[i].mac.mac[5] = static_cast<u_char>(i);
        gen_entries[i].rssi = g.i16();
        gen_entries[i].channel.primary = static_cast<u_int>(i);
        gen_entries[i].values[5] = g.u32();
    }
    std::memcpy(ours_entries.data(), gen_entries.data(), kCount * sizeof gen_entries[0]);
    radioctl_arg_cb_get_stations ours{};
    ours.status = -2;
    // The library keeps the pointer and count as separate fields, while the reference keeps them
    // in entries_val and entries_len.
    ours.entries = ours_entries.data();
    ours.entries_count = kCount;
    g_radioctl_arg_cb_get_stations gen{};
    gen.status = -2;
    gen.entries.entries_val = gen_entries.data();
    gen.entries.entries_len = kCount;
    round_trip_both_ways(reinterpret_cast<xdrproc_t>(xdr_radioctl_arg_cb_get_stations), &ours,
                         reinterpret_cast<xdrproc_t>(xdr_g_radioctl_arg_cb_get_stations), &gen,
                         sizeof gen);
}

// GoogleTest needs the name of each parameter to be unique and made only of letters, digits and
// underscores, so each record name is used as its test suffix.
std::string case_name(const ::testing::TestParamInfo<std::size_t> &info) {
    return record_cases[info.param].name;
}

// One instance for each index in the range from 0 up to, but not including, record_case_count.
INSTANTIATE_TEST_SUITE_P(Records, CrossCheck, ::testing::Range<std::size_t>(0, record_case_count),
                         case_name);

// The routine list expands RADIOCTL_XDR once per library routine, here into a string literal each.
// Set equality then fails if either side names a record the other lacks.
TEST(CrossCheckCoverage, EveryRoutineOfTheLibraryHasAReferenceRecord) {
    std::set<std::string> ours = {
#define RADIOCTL_XDR(type) #type,
#include <radioctl/radioctl_rpc_routines.h>
#undef RADIOCTL_XDR
    };
    std::set<std::string> reference;
    for (std::size_t i = 0; i < record_case_count; i++)
        reference.insert(record_cases[i].name);
    EXPECT_EQ(ours, reference);
}

} // namespace
} // namespace xdr_test
