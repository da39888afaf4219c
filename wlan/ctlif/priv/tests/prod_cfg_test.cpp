// Product configuration: the value checks' edge cases, record compare, copy
// and clone with every allocation failing in turn, the container, and
// transaction ids. Links the library's static archive with malloc and calloc
// wrapped; runs under test/isolate with a private /var/tmp.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// GCC sets this macro when it builds with AddressSanitizer; Clang reports the same through
// __has_feature below, and either way the one flag PRIV_TEST_ASAN is defined.
#define PRIV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRIV_TEST_ASAN 1
#endif
#endif
#ifdef PRIV_TEST_ASAN
// The sanitizer runtime's allocator statistics (g++ ships no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include <radiodcommon/sysprt.h>
#include <radioctl/radioctl_cfg.h>
#include <radioctl/radioctl_str.h>

#include "alloc_fail.h"
#include "console_capture.h"
#include "radioctl/radioctl_prod_cfg.h"

namespace {

using rdc_test::g_fail_calloc_at;
using rdc_test::g_fail_malloc_at;

// Bytes the process holds now; a failed copy or clone must not change it.
size_t live_bytes() {
#ifdef PRIV_TEST_ASAN
    // Under the sanitizer, malloc is served by its own allocator, so glibc's statistics would not
    // see the blocks; the sanitizer's count of current bytes is read instead.
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks is the total of bytes glibc's allocator has handed out and not yet taken back, so a
    // leaked block after a failed copy shows up as a larger number.
    return mallinfo2().uordblks;
#endif
}

// A log sink that allocates nothing, so it cannot disturb the counts above.
struct Log {
    // The lines form a ring of 32 fixed buffers: once more than 32 lines arrive, the oldest are
    // overwritten.
    static constexpr int kLines = 32;
    static inline char lines[kLines][512];
    static inline int count = 0;
    static void sink(const char *text, size_t n) {
        // count keeps growing, and the slot is count modulo 32, so the 33rd line lands in slot 0
        // again.
        char *l = lines[count++ % kLines];
        // At most 511 bytes are kept, so the terminating NUL always fits in the 512-byte slot; a
        // longer line is cut short.
        size_t m = n < 511 ? n : 511;
        std::memcpy(l, text, m);
        l[m] = '\0';
    }
    // Only the first count slots are searched, up to 32: after SetUp sets count back to 0, text
    // from earlier tests still sits in the buffers but is never matched.
    static bool has(const char *part) {
        for (int i = 0; i < count && i < kLines; ++i)
            if (std::strstr(lines[i], part))
                return true;
        return false;
    }
};

// The fixture shares one sink for the whole suite, and each test starts from an empty log.
class ProdCfg : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The capture has to succeed before the sink is installed; if it fails, the whole suite
        // stops here.
        ASSERT_TRUE(rdc_test::capture_console());
        sysprt_init(Log::sink);
    }
    void SetUp() override { Log::count = 0; }
    // Both failure counters go back to 0, which the sweep below treats as disarmed, so an
    // assertion that left one armed cannot make an allocation in a later test fail.
    void TearDown() override { g_fail_malloc_at = g_fail_calloc_at = 0; }
};

// ---- Builders: everything on malloc, as the daemon fills it, so the clear
// functions release it all (LeakSanitizer checks that at exit).

template <class T>
T *copy_of(std::initializer_list<T> items) {
    // An empty list gives a null pointer, so a count of 0 always comes with NULL rather than a
    // zero-size block.
    if (items.size() == 0)
        return nullptr;
    auto *p = static_cast<T *>(std::malloc(sizeof(T) * items.size()));
    // The items are copied byte for byte, pointers included, so whatever the temporaries in the
    // list point to is now owned by the new array alone.
    std::copy(items.begin(), items.end(), p);
    return p;
}

// Builds a value set whose values, ranges and strings are each one malloc block (and one strdup
// per string), so that the library's clear and free functions can release every part.
radioctl_cfg_value_range_def set_of(std::initializer_list<int32_t> values,
                                    std::initializer_list<radioctl_cfg_value_range> ranges = {},
                                    std::initializer_list<const char *> strings = {}) {
    radioctl_cfg_value_range_def s{};
    s.values = copy_of(values);
    s.value_count = static_cast<uint32_t>(values.size());
    s.ranges = copy_of(ranges);
    s.range_count = static_cast<uint32_t>(ranges.size());
    if (strings.size()) {
        s.strings = static_cast<char **>(std::malloc(sizeof(char *) * strings.size()));
        for (const char *t : strings)
            s.strings[s.string_count++] = strdup(t);
    }
    return s;
}

// The set's blocks move into the condition along with it.
radioctl_cfg_condition_def condition(uint32_t id, radioctl_cfg_value_range_def values) {
    return {id, values};
}

radioctl_cfg_value_def_rule rule(std::initializer_list<radioctl_cfg_condition_def> conditions,
                                 radioctl_cfg_value_range_def allowed) {
    radioctl_cfg_value_def_rule r{};
    r.conditions = copy_of(conditions);
    r.condition_count = static_cast<uint32_t>(conditions.size());
    // Without this block the leak check at exit could not show whether clearing a rule releases
    // what the rule owns.
    r.extra = std::malloc(8); // the owned block the rule carries
    r.allowed = allowed;
    return r;
}

// The deleter hands the whole definition tree to the library's free function, so a Def releases it
// at the end of its scope, even when an ASSERT returns early.
struct DefFree {
    void operator()(radioctl_cfg_value_def *d) const { radioctl_cfg_value_def_free(d); }
};
using Def = std::unique_ptr<radioctl_cfg_value_def, DefFree>;

Def definition(std::initializer_list<radioctl_cfg_value_def_rule> rules) {
    // calloc leaves every field that the builder does not set at zero.
    auto *d = static_cast<radioctl_cfg_value_def *>(std::calloc(1, sizeof(radioctl_cfg_value_def)));
    d->rules = copy_of(rules);
    d->rule_count = static_cast<uint32_t>(rules.size());
    return Def(d);
}

radioctl_cfg_param_check_ctx signed_value(int32_t v, const radioctl_cfg_param_dependency *deps) {
    // deps may be NULL; otherwise it is a list that ends at an entry whose id is 0.
    return {RADIOCTL_CFG_VALUE_TYPE_INT32, {.s32 = v}, deps};
}

constexpr uint32_t kOpmode = RADIOCTL_CFG_CONDITION_ROLE_OPMODE;
constexpr uint32_t kRadio = RADIOCTL_CFG_CONDITION_RADIO_ID;

// ---- The value checks' edge cases --------------------------------------------------

struct CheckCase {
    // The name doubles as the failure message; run returns the checking function's result.
    const char *name;
    std::function<int()> run;
    int expected;
    const char *log; // a text the log must hold, or nullptr
};

// Rules are tried in order, and the first rule whose conditions all match the dependencies decides
// alone.
TEST_F(ProdCfg, ValueChecksFollowTheirRules) {
    // Opmode 1 on radio 0 allows 20 and 40; any opmode allows 80; radio 1 allows 160.
    Def widths = definition({
        rule({condition(kOpmode, set_of({1})), condition(kRadio, set_of({0}))}, set_of({20, 40})),
        rule({}, set_of({80})),
    });
    // One rule per radio, each with a single condition, for the contains lookups.
    Def by_radio = definition({
        rule({condition(kRadio, set_of({0}))}, set_of({20, 40})),
        rule({condition(kRadio, set_of({1}))}, set_of({160})),
    });
    // The second rule has two conditions, which a contains lookup under a condition id refuses to
    // take.
    Def two_conditions = definition({
        rule({condition(kRadio, set_of({0}))}, set_of({1})),
        rule({condition(kRadio, set_of({1})), condition(kOpmode, set_of({1}))}, set_of({2})),
    });
    Def no_condition = definition({rule({}, set_of({7}))});
    // The value list holds -1 before 5, so an unsigned check meets the negative value before it
    // can reach 5.
    Def unsigned_set = definition({rule({}, set_of({-1, 5}, {{0, 3}}))});
    // Same values in the other order: 5 matches before -1 is reached.
    Def unsigned_late_negative = definition({rule({}, set_of({5, -1}))});
    // No single values, only two inclusive ranges; the first one is wholly negative.
    Def ranges = definition({rule({}, set_of({}, {{-10, -5}, {100, 200}}))});
    Def texts = definition({rule({}, set_of({}, {}, {"DE", "FR"}))});
    // The radio condition names its radio by text, so the dependency it is tested against must
    // carry a string.
    Def radio_by_text = definition({
        rule({condition(kRadio, set_of({}, {}, {"wifi0"}))}, set_of({1})),
    });

    // Each list ends with an entry whose id is 0, which stops the reading.
    const radioctl_cfg_param_dependency op1_radio0[] = {
        {kOpmode, RADIOCTL_CFG_VALUE_TYPE_INT32, {.s32 = 1}},
        {kRadio, RADIOCTL_CFG_VALUE_TYPE_INT32, {.s32 = 0}},
        {0, 0, {.s32 = 0}}};
    const radioctl_cfg_param_dependency radio0_only[] = {
        {kRadio, RADIOCTL_CFG_VALUE_TYPE_INT32, {.s32 = 0}}, {0, 0, {.s32 = 0}}};
    // An entry after the terminator is never read.
    const radioctl_cfg_param_dependency op_after_end[] = {
        {kRadio, RADIOCTL_CFG_VALUE_TYPE_INT32, {.s32 = 0}},
        {0, 0, {.s32 = 0}},
        {kOpmode, RADIOCTL_CFG_VALUE_TYPE_INT32, {.s32 = 1}}};
    const radioctl_cfg_param_dependency text_radio[] = {
        {kRadio, RADIOCTL_CFG_VALUE_TYPE_STRING, {.str = "wifi0"}}, {0, 0, {.s32 = 0}}};

    // Each helper builds a context on its own stack and hands its address to the checker.
    auto check = [](const Def &d, radioctl_cfg_param_check_ctx ctx) {
        return radioctl_cfg_value_def_check_value(d.get(), &ctx);
    };
    auto check_u = [](const Def &d, uint32_t v) {
        radioctl_cfg_param_check_ctx ctx{RADIOCTL_CFG_VALUE_TYPE_UINT32, {.u32 = v}, nullptr};
        return radioctl_cfg_value_def_check_value(d.get(), &ctx);
    };
    auto check_s = [](const Def &d, const char *s) {
        radioctl_cfg_param_check_ctx ctx{RADIOCTL_CFG_VALUE_TYPE_STRING, {.str = s}, nullptr};
        return radioctl_cfg_value_def_check_value(d.get(), &ctx);
    };

    // Any case that expects no log text also requires that nothing at all is logged.
    const CheckCase cases[] = {
        {"first matching rule without the value decides although a later rule allows it",
         [&] { return check(widths, signed_value(80, op1_radio0)); }, 0, nullptr},
        {"first matching rule with the value allows it",
         [&] { return check(widths, signed_value(40, op1_radio0)); }, 1, nullptr},
        {"rule without conditions matches any dependency list",
         [&] { return check(no_condition, signed_value(7, op1_radio0)); }, 1, nullptr},
        {"rule without conditions matches without dependencies",
         [&] { return check(no_condition, signed_value(7, nullptr)); }, 1, nullptr},
        {"condition whose id is absent makes its rule not match",
         [&] { return check(widths, signed_value(40, radio0_only)); }, 0, nullptr},
        {"the next rule decides when the first does not match",
         [&] { return check(widths, signed_value(80, radio0_only)); }, 1, nullptr},
        {"dependencies after the terminating entry are not read",
         [&] { return check(widths, signed_value(40, op_after_end)); }, 0, nullptr},
        {"a dependency is tested with its own type",
         [&] { return check(radio_by_text, signed_value(1, text_radio)); }, 1, nullptr},
        {"signed ranges are inclusive", [&] { return check(ranges, signed_value(-5, nullptr)); }, 1,
         nullptr},
        {"signed value between the ranges",
         [&] { return check(ranges, signed_value(99, nullptr)); }, 0, nullptr},
        {"unsigned check meets -1 before a match", [&] { return check_u(unsigned_set, 5); }, 0,
         "_radioctl_cfg_value_ranges_check_uint32:"},
        {"unsigned check matches before it meets -1",
         [&] { return check_u(unsigned_late_negative, 5); }, 1, nullptr},
        {"unsigned check against a negative range bound", [&] { return check_u(ranges, 150); }, 0,
         "Signed type mismatch."},
        {"strings match exactly", [&] { return check_s(texts, "FR"); }, 1, nullptr},
        {"strings match case-sensitively", [&] { return check_s(texts, "fr"); }, 0, nullptr},
        {"a NULL string matches nothing", [&] { return check_s(texts, nullptr); }, 0, nullptr},
        {"other value types are refused",
         [&] {
             // A type value that is none of the three used in the helpers above.
             radioctl_cfg_param_check_ctx ctx{9, {.s32 = 7}, nullptr};
             return radioctl_cfg_value_def_check_value(no_condition.get(), &ctx);
         },
         0, "_radioctl_cfg_value_ranges_check:"},
        {"NULL context",
         [&] { return radioctl_cfg_value_def_check_value(no_condition.get(), nullptr); }, 0,
         "Parameter check context is NULL"},
        {"NULL definition",
         [&] {
             // The context is valid; only the definition is missing.
             auto ctx = signed_value(7, nullptr);
             return radioctl_cfg_value_def_check_value(nullptr, &ctx);
         },
         0, "Value def. is NULL"},
        {"contains with condition id 0 considers every rule",
         [&] { return radioctl_cfg_value_def_contains_value_int32(by_radio.get(), 0, 0, 160); }, 1,
         nullptr},
        {"contains under a condition takes only that condition's rules",
         [&] {
             // Under the radio condition with value 0, only the first rule of by_radio counts, and
             // it allows 20 and 40 but not 160.
             return radioctl_cfg_value_def_contains_value_int32(by_radio.get(), kRadio, 0, 160);
         },
         0, nullptr},
        {"contains finds the value under its condition",
         [&] {
             // Radio 1 picks the second rule, whose set holds 160.
             return radioctl_cfg_value_def_contains_value_int32(by_radio.get(), kRadio, 1, 160);
         },
         1, nullptr},
        {"contains skips a rule of another condition id",
         [&] {
             // Both rules of by_radio test the radio, so under opmode no rule counts and 20 is not
             // found.
             return radioctl_cfg_value_def_contains_value_int32(by_radio.get(), kOpmode, 0, 20);
         },
         0, nullptr},
        {"contains stops at a rule with two conditions",
         [&] {
             // The first rule (radio 0) does not hold radio 1, so the lookup goes on and stops
             // with an error at the second rule, which has two conditions.
             return radioctl_cfg_value_def_contains_value_int32(two_conditions.get(), kRadio, 1, 2);
         },
         0, "Too many conditions(type=2)."},
        {"contains answers from an earlier rule before it reaches two conditions",
         [&] {
             // Radio 0 matches the first rule, and 1 is found there before the two-condition rule
             // is reached.
             return radioctl_cfg_value_def_contains_value_int32(two_conditions.get(), kRadio, 0, 1);
         },
         1, nullptr},
        {"contains with condition id 0 does not mind two conditions",
         [&] { return radioctl_cfg_value_def_contains_value_int32(two_conditions.get(), 0, 0, 2); },
         1, nullptr},
        {"contains stops at a rule without conditions",
         [&] {
             // A rule without conditions cannot answer a lookup that is made under a condition id.
             return radioctl_cfg_value_def_contains_value_int32(no_condition.get(), kRadio, 0, 7);
         },
         0, "Invalid empty condition(type=2)."},
        {"contains without a definition",
         [&] { return radioctl_cfg_value_def_contains_value_int32(nullptr, 0, 0, 7); }, 0,
         "No value definition given."},
        {"signed set test",
         [&] {
             // Trace: 20 is not among the values {3}, but the range 10 to 20 includes its upper
             // bound, so the result is 1.
             radioctl_cfg_value_range_def s = set_of({3}, {{10, 20}});
             int r = radioctl_cfg_value_ranges_check_int32(&s, 20);
             // The set is not held by a Def, so it has to be cleared here or the leak check at
             // exit reports it.
             radioctl_cfg_value_range_def_clear(&s);
             return r;
         },
         1, nullptr},
        {"signed set test without a set",
         [&] { return radioctl_cfg_value_ranges_check_int32(nullptr, 20); }, 0,
         "radioctl_cfg_value_ranges_check_int32:"},
    };
    // Each case starts from an empty log, so a line can only be matched if this case logged it.
    for (const CheckCase &c : cases) {
        Log::count = 0;
        EXPECT_EQ(c.run(), c.expected) << c.name;
        if (c.log)
            EXPECT_TRUE(Log::has(c.log)) << c.name << ": no log line with " << c.log;
        else
            EXPECT_EQ(Log::count, 0) << c.name << ": " << Log::lines[0];
    }
}

// ---- Records: compare, copy, clone ---------------------------------------------------

radioctl_cfg_pdo_master_slave master_slave(int32_t id, std::initializer_list<int32_t> ids) {
    // With an empty id list the entry holds NULL and a count of 0.
    return {id, copy_of(ids), static_cast<uint32_t>(ids.size())};
}

// The body itself is calloc'd and takes over the entries' blocks.
radioctl_cfg_pdo_rule_master_slave *body(std::initializer_list<radioctl_cfg_pdo_master_slave> e) {
    auto *b = static_cast<radioctl_cfg_pdo_rule_master_slave *>(
        std::calloc(1, sizeof(radioctl_cfg_pdo_rule_master_slave)));
    b->entries = copy_of(e);
    b->entry_count = static_cast<uint32_t>(e.size());
    return b;
}

// The record mixes the edge cases: a negative id, an entry without ids, and a rule of type 0
// without a body, placed between two rules that have bodies.
radioctl_cfg_device_opmode opmode_record() {
    radioctl_cfg_device_opmode o{};
    o.opmode = 2;
    o.ids = copy_of({4, -1, 9});
    o.id_count = 3;
    o.rules = copy_of<radioctl_cfg_pdo_rule>({
        {1, body({master_slave(1, {2, 3}), master_slave(4, {})})},
        {0, nullptr},
        {3, body({master_slave(-7, {8})})},
    });
    o.rule_count = 3;
    return o;
}

// The operations of one record kind, for the generic cases below.
template <class T>
struct Ops {
    // One set of function pointers per record kind, so that a single template can run the same
    // checks on all five kinds.
    const char *name;
    std::function<T()> make;
    int (*compare)(const T *, const T *);
    T *(*clear)(T *);
    int (*copy)(const T *, T *);
    T *(*clone)(const T *);
    void (*free)(T *);
};

// Runs op with the n-th allocation of the armed kind failing, n = 1, 2, ...
// until op makes fewer than n allocations; the bytes held must be the same
// after every failing run as before it.
template <class Op>
void sweep(int *armed, const char *what, Op op) {
    // Trace for an operation that allocates 3 times: runs 1 to 3 each make one allocation fail; in
    // run 4 the counter is never reached and stays at 4, so the sweep ends. Past 63 runs the test
    // fails instead.
    for (int n = 1;; ++n) {
        ASSERT_LT(n, 64) << what << ": more allocations than expected";
        SCOPED_TRACE(testing::Message() << what << ", allocation " << n << " fails");
        size_t before = live_bytes();
        *armed = n;
        op();
        // The counter reads 0 after the run only if the wrapper used it up by failing an
        // allocation.
        bool fired = *armed == 0;
        *armed = 0;
        if (!fired)
            return;
        // A run in which nothing failed is not measured here; its operation releases its own
        // result.
        EXPECT_EQ(live_bytes(), before);
    }
}

template <class T>
void check_copy_and_clone(const Ops<T> &ops) {
    SCOPED_TRACE(ops.name);
    T src = ops.make();
    T dst{};
    // -22 and -12 below are the negated Linux EINVAL and ENOMEM.
    ASSERT_EQ(ops.copy(&src, &dst), 0);
    EXPECT_EQ(ops.compare(&src, &dst), 0);
    // The target is cleared so that it can be reused as an empty destination further down.
    ops.clear(&dst);
    T *clone = ops.clone(&src);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(ops.compare(&src, clone), 0);
    ops.free(clone);

    EXPECT_EQ(ops.copy(nullptr, &dst), -22);
    EXPECT_EQ(ops.copy(&src, nullptr), -22);
    // Both NULL copies have logged by now; the log is then rewound so that the clone's line has to
    // come on its own.
    EXPECT_TRUE(Log::has("Invalid NULL pointer"));
    Log::count = 0;
    EXPECT_EQ(ops.clone(nullptr), nullptr);
    EXPECT_TRUE(Log::has("Invalid NULL pointer."));
    // A record copied onto itself keeps its parts.
    EXPECT_EQ(ops.copy(&src, &src), 0);
    T again = ops.make();
    EXPECT_EQ(ops.compare(&src, &again), 0);
    ops.clear(&again);

    // The n-th allocation fails in turn, malloc then calloc, until none is
    // left to fail: each failure leaves a cleared target (copy) or NULL
    // (clone), and nothing allocated.
    const T zero{};
    // The whole sweep runs twice: first with malloc failing in turn, then with calloc.
    for (int *armed : {&g_fail_malloc_at, &g_fail_calloc_at}) {
        sweep(armed, "copy", [&] {
            int rc = ops.copy(&src, &dst);
            // A counter that is still armed means this run made fewer allocations than n.
            if (*armed != 0) { // nothing failed
                EXPECT_EQ(rc, 0);
                EXPECT_EQ(ops.compare(&src, &dst), 0);
                ops.clear(&dst);
                return;
            }
            EXPECT_EQ(rc, -12);
            EXPECT_EQ(std::memcmp(&dst, &zero, sizeof(T)), 0);
        });
        sweep(armed, "clone", [&] {
            T *c = ops.clone(&src);
            // The clone is NULL exactly when the armed allocation failed.
            EXPECT_EQ(c == nullptr, *armed == 0);
            ops.free(c);
        });
    }
    ops.clear(&src);
    // A cleared record is all zero bytes, the same state a failed copy leaves.
    EXPECT_EQ(std::memcmp(&src, &zero, sizeof(T)), 0);
}

TEST_F(ProdCfg, CopiesAndClonesLeaveNothingBehindWhenAnAllocationFails) {
    check_copy_and_clone(Ops<radioctl_cfg_pdo_master_slave>{
        "master/slave entry",
        [] {
            return master_slave(5, {1, 2, 3});
        },
        radioctl_cfg_pdo_master_slave_compare, radioctl_cfg_pdo_master_slave_clear,
        radioctl_cfg_pdo_master_slave_copy, radioctl_cfg_pdo_master_slave_clone,
        radioctl_cfg_pdo_master_slave_free});
    check_copy_and_clone(Ops<radioctl_cfg_pdo_rule_master_slave>{
        "master/slave body",
        [] {
            radioctl_cfg_pdo_rule_master_slave *b =
                body({master_slave(1, {2}), master_slave(3, {}), master_slave(4, {5, 6})});
            // The body is taken by value and its calloc'd shell is freed, so the returned value
            // alone owns the entries.
            radioctl_cfg_pdo_rule_master_slave v = *b;
            std::free(b);
            return v;
        },
        radioctl_cfg_pdo_rule_master_slave_compare, radioctl_cfg_pdo_rule_master_slave_clear,
        radioctl_cfg_pdo_rule_master_slave_copy, radioctl_cfg_pdo_rule_master_slave_clone,
        radioctl_cfg_pdo_rule_master_slave_free});
    check_copy_and_clone(Ops<radioctl_cfg_pdo_rule>{
        "PDO rule",
        [] {
            // Type 2 carries a body, unlike the type-0 rule in opmode_record.
            return radioctl_cfg_pdo_rule{2, body({master_slave(1, {2, 3})})};
        },
        radioctl_cfg_pdo_rule_compare, radioctl_cfg_pdo_rule_clear, radioctl_cfg_pdo_rule_copy,
        radioctl_cfg_pdo_rule_clone, radioctl_cfg_pdo_rule_free});
    check_copy_and_clone(Ops<radioctl_cfg_device_opmode>{
        "device opmode", opmode_record, radioctl_cfg_device_opmode_compare,
        radioctl_cfg_device_opmode_clear, radioctl_cfg_device_opmode_copy,
        radioctl_cfg_device_opmode_clone, radioctl_cfg_device_opmode_free});
    check_copy_and_clone(Ops<radioctl_cfg_special_handling>{
        "special handling",
        [] {
            // Three numbers and no parts built on the heap here.
            return radioctl_cfg_special_handling{1, 0xffffffffu, 3};
        },
        radioctl_cfg_special_handling_compare, radioctl_cfg_special_handling_clear,
        radioctl_cfg_special_handling_copy, radioctl_cfg_special_handling_clone,
        radioctl_cfg_special_handling_free});
}

TEST_F(ProdCfg, RuleOfATypeWithoutBodyCopiesAsAClearedTarget) {
    radioctl_cfg_pdo_rule src{4, nullptr};
    radioctl_cfg_pdo_rule dst{2, body({master_slave(1, {2})})};
    // A rule type that takes no body still counts as a success, but leaves the target as a cleared
    // rule and logs the type.
    EXPECT_EQ(radioctl_cfg_pdo_rule_copy(&src, &dst), 0);
    EXPECT_EQ(dst.type, 0u);
    EXPECT_EQ(dst.body, nullptr);
    EXPECT_TRUE(Log::has("radioctl_cfg_pdo_rule_copy:"));
    EXPECT_TRUE(Log::has("Invalid rule type '4'."));

    // A body type without a body counts as an allocation failure.
    radioctl_cfg_pdo_rule bodiless{1, nullptr};
    // Type 1 needs a body; a missing one gets the same -12 as a failed allocation.
    EXPECT_EQ(radioctl_cfg_pdo_rule_copy(&bodiless, &dst), -12);
    EXPECT_TRUE(Log::has("Insufficient memory"));

    // A device opmode whose rule fails to copy passes that failure on.
    radioctl_cfg_device_opmode o = opmode_record();
    // The clear sets the third rule to zero, and the type is put back afterwards without a body.
    radioctl_cfg_pdo_rule_clear(&o.rules[2]);
    o.rules[2].type = 3; // a body type, body gone
    radioctl_cfg_device_opmode copy{};
    Log::count = 0;
    EXPECT_EQ(radioctl_cfg_device_opmode_copy(&o, &copy), -12);
    EXPECT_TRUE(Log::has("Copy error"));
    // The failed record copy leaves no rule array behind in the target.
    EXPECT_EQ(copy.rules, nullptr);
    EXPECT_EQ(radioctl_cfg_device_opmode_clone(&o), nullptr);
    EXPECT_TRUE(Log::has("Clone error"));
    radioctl_cfg_device_opmode_clear(&o);

    radioctl_cfg_pdo_rule odd{9, nullptr};
    Log::count = 0;
    // Clearing a rule of an unknown type logs the type.
    radioctl_cfg_pdo_rule_clear(&odd);
    EXPECT_TRUE(Log::has("Invalid rule type '9'."));
}

TEST_F(ProdCfg, ComparesOrderNullFirstThenFieldByField) {
    // Trace: a and b first differ at the second id, 3 against 4; a has two ids against c's one;
    // d's id -1 is below a's 1, which decides before d's longer id list is looked at.
    radioctl_cfg_pdo_master_slave a = master_slave(1, {2, 3}), b = master_slave(1, {2, 4}),
                                  c = master_slave(1, {2}), d = master_slave(-1, {9, 9, 9});
    radioctl_cfg_pdo_rule r1{1, body({master_slave(1, {2})})}, r2{1, body({master_slave(1, {3})})},
        r0{0, nullptr}, r5a{5, nullptr}, r5b{5, nullptr};
    radioctl_cfg_device_opmode o1 = opmode_record(), o2 = opmode_record();
    // Only the second id differs now: -2 against -1, which puts o2 first when ids compare as
    // signed numbers.
    o2.ids[1] = -2;
    // The second fields differ: 2 is below 0x80000000 as unsigned, though as a signed number
    // 0x80000000 would be negative and come first.
    radioctl_cfg_special_handling s1{1, 2, 3}, s2{1, 0x80000000u, 0};
    struct Row {
        const char *name;
        int got;
        int expected;
    } rows[] = {
        {"NULL before an entry", radioctl_cfg_pdo_master_slave_compare(nullptr, &a), -1},
        {"an entry after NULL", radioctl_cfg_pdo_master_slave_compare(&a, nullptr), 1},
        {"two NULLs", radioctl_cfg_pdo_master_slave_compare(nullptr, nullptr), 0},
        {"ids in order", radioctl_cfg_pdo_master_slave_compare(&a, &b), -1},
        {"id count before ids", radioctl_cfg_pdo_master_slave_compare(&a, &c), 1},
        {"signed id first", radioctl_cfg_pdo_master_slave_compare(&d, &a), -1},
        {"rule bodies", radioctl_cfg_pdo_rule_compare(&r1, &r2), -1},
        {"rule types", radioctl_cfg_pdo_rule_compare(&r0, &r1), -1},
        {"equal types without body", radioctl_cfg_pdo_rule_compare(&r5a, &r5b), 0},
        {"opmode ids signed", radioctl_cfg_device_opmode_compare(&o2, &o1), -1},
        {"special handling unsigned", radioctl_cfg_special_handling_compare(&s1, &s2), -1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.got, r.expected) << r.name;
    for (auto *m : {&a, &b, &c, &d})
        radioctl_cfg_pdo_master_slave_clear(m);
    // r0, r5a and r5b hold no body, so they have nothing to clear.
    for (auto *r : {&r1, &r2})
        radioctl_cfg_pdo_rule_clear(r);
    radioctl_cfg_device_opmode_clear(&o1);
    radioctl_cfg_device_opmode_clear(&o2);
}

TEST_F(ProdCfg, ContainerFreesEveryValueThroughItsCleaner) {
    radioctl_cfg_prod_cfg *cfg = radioctl_cfg_prod_cfg_create();
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->value, 0u);
    // Numeric ids serve as the map keys, cast to pointers.
    auto key = [](uintptr_t k) { return reinterpret_cast<void *>(k); };
    Def d = definition({rule({condition(kRadio, set_of({0}, {}, {"x"}))}, set_of({1}, {{2, 3}}))});
    // release() hands the definition to the map; destroying the container must free it through the
    // value-definition cleaner.
    ASSERT_EQ(linked_map_put(&cfg->value_defs, key(RADIOCTL_PARAM_ID_CHANNEL_WIDTH), d.release()),
              0);
    auto *f = static_cast<radioctl_cfg_feature *>(std::calloc(1, sizeof(radioctl_cfg_feature)));
    radioctl_cfg_feature *feature = radioctl_cfg_feature_clone(f); // the types library's allocator
    std::free(f);
    ASSERT_NE(feature, nullptr);
    ASSERT_EQ(linked_map_put(&cfg->features, key(3), feature), 0);
    // The temporary source is freed at the end of this statement; only the clone stays in the map.
    ASSERT_EQ(linked_map_put(&cfg->special_handlings, key(1),
                             radioctl_cfg_special_handling_clone(
                                 std::make_unique<radioctl_cfg_special_handling>(
                                     radioctl_cfg_special_handling{1, 2, 3})
                                     .get())),
              0);
    radioctl_cfg_device_opmode o = opmode_record();
    // The map takes a clone, so the source record is cleared right after.
    ASSERT_EQ(linked_map_put(&cfg->device_opmodes, key(2), radioctl_cfg_device_opmode_clone(&o)),
              0);
    radioctl_cfg_device_opmode_clear(&o);
    EXPECT_NE(linked_map_get(&cfg->value_defs, key(RADIOCTL_PARAM_ID_CHANNEL_WIDTH)), nullptr);
    radioctl_cfg_prod_cfg_destroy(cfg); // LeakSanitizer reports anything left
    // Destroying a NULL container must simply do nothing.
    radioctl_cfg_prod_cfg_destroy(nullptr);

    // The very first calloc fails: creation returns NULL and logs. TearDown disarms the counter
    // afterwards.
    g_fail_calloc_at = 1;
    EXPECT_EQ(radioctl_cfg_prod_cfg_create(), nullptr);
    EXPECT_TRUE(Log::has("radioctl_cfg_prod_cfg_create:"));
    EXPECT_TRUE(Log::has("Insufficient memory"));
}

TEST_F(ProdCfg, TransactionIdsCompareAsUnsigned64BitNumbers) {
    using Id = radioctl_rpc_transaction_id;
    // Going by these rows, a and b each give the low word first, then the high word.
    struct Row {
        Id a, b;
        int expected;
    } rows[] = {
        {{0xffffffffu, 0}, {0, 1}, -1}, // below the 32-bit word boundary
        {{0, 1}, {0xffffffffu, 0}, 1},
        {{0, 1}, {0, 1}, 0},
        {{1, 0}, {0, 1}, -1}, // high word first
        {{0x80000000u, 7}, {0x7fffffffu, 7}, 1}, // low word unsigned
        {{0, 0x80000000u}, {0xffffffffu, 0x7fffffffu}, 1}, // high word unsigned
        {{0xffffffffu, 0xffffffffu}, {0, 0}, 1},
    };
    for (const Row &r : rows)
        EXPECT_EQ(radioctl_cfg_transaction_id_cmp(&r.a, &r.b), r.expected)
            << r.a.high << ":" << r.a.low << " vs " << r.b.high << ":" << r.b.low;
    Id x{0, 0};
    // NULL sorts before any id, as it does for the record compares above.
    EXPECT_EQ(radioctl_cfg_transaction_id_cmp(nullptr, &x), -1);
    EXPECT_EQ(radioctl_cfg_transaction_id_cmp(&x, nullptr), 1);
    EXPECT_EQ(radioctl_cfg_transaction_id_cmp(nullptr, nullptr), 0);
}

} // namespace
