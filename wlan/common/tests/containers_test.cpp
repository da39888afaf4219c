// Vector, ring buffers, array helpers and observable.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_fail.h"
#include "console_capture.h"
#include "radiodcommon/array_util.h"
#include "radiodcommon/hash_map.h"
#include "radiodcommon/linked_map.h"
#include "radiodcommon/map_utils.h"
#include "radiodcommon/observable.h"
#include "radiodcommon/ring_buffer.h"
#include "radiodcommon/string_ringbuffer.h"
#include "radiodcommon/sysprt.h"
#include "radiodcommon/vector.h"

namespace {

using rdc_test::g_fail_calloc_at;
using rdc_test::g_fail_malloc_at;
using rdc_test::SinkRecord;

// These turn integers into distinct element pointers and back. The containers never dereference
// elements, so any value works; the tests start from 1 because null is the failure result of many
// getters.
void *K(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t U(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Zeroing the allocation-failure counters keeps a count left over by a failed test from breaking
// an allocation in the next one.
class ContainersTest : public rdc_test::LoggingTest {
protected:
    void SetUp() override {
        LoggingTest::SetUp();
        g_fail_malloc_at = g_fail_calloc_at = 0;
        destroyed().clear();
    }
    // How often each element was destroyed.
    static std::map<void *, int> &destroyed() {
        static std::map<void *, int> d;
        return d;
    }
    // This is handed to the containers as the element destructor. The per-element counts let a
    // test prove that each element was destroyed exactly once.
    static void destroy(void *element) { ++destroyed()[element]; }
};

// Reads items and size directly, so the tests check the storage itself rather than the accessors.
std::vector<void *> contents(const vector *v) {
    return std::vector<void *>(v->items, v->items + v->size);
}

// Slots at and above the size are zero.
bool tail_zero(const vector *v) {
    // Removals, growth and trimming must leave every slot past the size null.
    return std::all_of(v->items + v->size, v->items + v->capacity,
                       [](void *p) { return p == nullptr; });
}

// ---------------------------------------------------------------- vector

TEST_F(ContainersTest, VectorRandomOperationsMatchStdVectorAndFreeEachElementOnce) {
    // A fixed seed makes a failing step reproducible. After each operation, the vector must match
    // the model exactly, keep capacity at or above size, and have a zeroed tail.
    std::mt19937 rng(20240528);
    // A small initial capacity and grow step make growth and trimming happen often within the 4000
    // steps.
    vector *v = vector_init(2, 3, nullptr, destroy);
    ASSERT_NE(v, nullptr);
    std::vector<void *> model;
    uintptr_t next = 1;
    for (int step = 0; step < 4000; ++step) {
        // Ops 0 and 1 both append, so the vector tends to grow, while op 9 empties it only about
        // once in 40 times.
        int op = static_cast<int>(rng() % 10);
        size_t n = model.size();
        size_t at = n ? rng() % n : 0;
        switch (op) {
        case 0:
        case 1: {
            void *e = K(next++);
            ASSERT_EQ(vector_add(v, e), 0);
            model.push_back(e);
            break;
        }
        case 2: {
            void *e = K(next++);
            // The range includes n because an index equal to the size appends.
            size_t i = rng() % (n + 1);
            ASSERT_EQ(vector_add_at(v, e, i), 0);
            model.insert(model.begin() + static_cast<long>(i), e);
            break;
        }
        case 3:
            if (n) {
                void *e = vector_remove_at(v, at);
                ASSERT_EQ(e, model[at]);
                model.erase(model.begin() + static_cast<long>(at));
                // Removal hands the element back without destroying it, so the test destroys it to
                // keep the final once-each count complete.
                destroy(e); // removed elements are the caller's
            }
            break;
        case 4:
            if (n) {
                void *e = model[at];
                // Elements are unique and there is no compare, so the first match from index 0 is
                // e itself.
                ASSERT_EQ(vector_remove(v, e, 0), e);
                model.erase(model.begin() + static_cast<long>(at));
                destroy(e);
            }
            break;
        case 5:
            if (n > 1) {
                size_t j = rng() % n;
                ASSERT_EQ(vector_swap(v, at, j), 0);
                std::swap(model[at], model[j]);
            }
            break;
        case 6:
            ASSERT_EQ(vector_trim(v), 0);
            // An empty vector keeps its capacity on trim, which is why the capacity equals n only
            // when n is nonzero.
            if (n) {
                EXPECT_EQ(vector_get_capacity(v), n);
            }
            break;
        case 7: ASSERT_EQ(vector_ensure_capacity(v, n + rng() % 8), 0); break;
        case 8:
            if (n) {
                ASSERT_EQ(vector_get_at(v, at), model[at]);
            }
            break;
        case 9:
            if (rng() % 40 == 0) {
                // remove_all passes each element to destroy itself, so the test does not.
                vector_remove_all(v);
                model.clear();
            }
            break;
        }
        ASSERT_EQ(contents(v), model) << "step " << step;
        ASSERT_GE(vector_get_capacity(v), vector_get_size(v));
        ASSERT_TRUE(tail_zero(v));
    }
    vector_destroy(v);
    // Every element ever made, next - 1 of them, was destroyed once: by remove_all, by
    // vector_destroy, or by the test after a removal.
    ASSERT_EQ(destroyed().size(), next - 1);
    for (const auto &[e, count] : destroyed())
        EXPECT_EQ(count, 1) << U(e);
}

// Zero capacity and zero step both become 10, so the eleventh add grows the capacity by 10 to 20.
// K(1) is removed without being destroyed, and vector_destroy then destroys the 10 elements that
// remain.
TEST_F(ContainersTest, VectorDefaultsGrowByTenAndRemoveAtDoesNotFree) {
    vector *v = vector_init(0, 0, nullptr, destroy);
    EXPECT_EQ(vector_get_capacity(v), 10u);
    EXPECT_EQ(v->grow_step, 10u);
    for (uintptr_t i = 1; i <= 11; ++i)
        ASSERT_EQ(vector_add(v, K(i)), 0);
    EXPECT_EQ(vector_get_capacity(v), 20u);
    EXPECT_EQ(vector_get_first(v), K(1));
    EXPECT_EQ(vector_get_last(v), K(11));
    EXPECT_EQ(vector_remove_at(v, 0), K(1));
    EXPECT_TRUE(destroyed().empty());
    vector_destroy(v);
    EXPECT_EQ(destroyed().size(), 10u);
}

// vector_get_last reports an empty vector rather than asking for index size-1. vector_get_first
// goes through the index check with 0. Out-of-range adds and swaps return -34 and name the
// offending index, and the contents stay unchanged throughout.
TEST_F(ContainersTest, VectorIndexEdgesLogAndRefuse) {
    vector *v = vector_init(4, 4, nullptr, nullptr);
    EXPECT_EQ(vector_get_last(v), nullptr);
    EXPECT_TRUE(logged_in("vector_get_last", "Vector is empty."));
    EXPECT_FALSE(logged("out of bounds")) << "no index below 0 is asked for";
    EXPECT_EQ(vector_get_first(v), nullptr);
    EXPECT_TRUE(logged_in("vector_get_first", "Index '0' out of bounds. (size is 0.)"));
    ASSERT_EQ(vector_add_at(v, K(1), 0), 0); // index == size appends
    ASSERT_EQ(vector_add_at(v, K(2), 1), 0);
    SinkRecord::reset();
    // Index 3 is above the size of 2 and is refused; only an index up to the size is allowed for
    // insertion.
    EXPECT_EQ(vector_add_at(v, K(3), 3), -34);
    EXPECT_TRUE(logged("Index '3' out of bounds. (size is 2.)"));
    EXPECT_EQ(vector_get_at(v, 2), nullptr);
    EXPECT_TRUE(logged_in("vector_get_at", "Index '2' out of bounds. (size is 2.)"));
    EXPECT_EQ(vector_remove_at(v, 2), nullptr);
    EXPECT_TRUE(logged_in("vector_remove_at", "Index '2' out of bounds. (size is 2.)"));
    SinkRecord::reset();
    EXPECT_EQ(vector_swap(v, 2, 0), -34);
    EXPECT_TRUE(logged("Index1 '2' out of bounds, (size is 2)."));
    EXPECT_EQ(vector_swap(v, 0, 5), -34);
    EXPECT_TRUE(logged("Index2 '5' out of bounds, (size is 2)."));
    EXPECT_EQ(contents(v), (std::vector<void *>{K(1), K(2)}));
    vector_destroy(v);
}

// Each row pairs a function with a call that passes null. The call must give its refusal value,
// and the log line must carry that function's "name:line: " prefix followed by the text.
TEST_F(ContainersTest, VectorNullArgumentsGiveInvalidLoggedByTheFunctionCalled) {
    struct Call {
        const char *function;
        bool (*refused)();
    };
    const Call calls[] = {
        {"vector_add", [] { return vector_add(nullptr, K(1)) == -22; }},
        {"vector_get_size", [] { return vector_get_size(nullptr) == 0u; }},
        {"vector_get_at", [] { return vector_get_at(nullptr, 0) == nullptr; }},
        {"vector_get_last", [] { return vector_get_last(nullptr) == nullptr; }},
        {"vector_contains", [] { return vector_contains(nullptr, K(1), 0, nullptr) == 0; }},
        {"vector_remove", [] { return vector_remove(nullptr, K(1), 0) == nullptr; }},
        {"vector_ensure_capacity", [] { return vector_ensure_capacity(nullptr, 3) == -22; }},
    };
    for (const auto &c : calls) {
        SinkRecord::reset();
        EXPECT_TRUE(c.refused()) << c.function;
        EXPECT_TRUE(logged_in(c.function, "Invalid NULL pointer")) << c.function;
    }
    vector *v = vector_init(1, 1, nullptr, nullptr);
    // The append functions also refuse a null source; only their return values are checked here.
    EXPECT_EQ(vector_append_vector(v, nullptr), -22);
    EXPECT_EQ(vector_append_linked_map(v, nullptr), -22);
    EXPECT_EQ(vector_append_hash_map(v, nullptr), -22);
    vector_destroy(v);
}

// With 10 slots and 0 elements, trim keeps 10; with 3 elements it cuts to 3. ensure_capacity never
// shrinks (2 keeps 3) and grows to exactly the amount asked for (7), not by a grow step.
TEST_F(ContainersTest, VectorTrimShrinksToSizeButKeepsCapacityWhenEmpty) {
    vector *v = vector_init(10, 0, nullptr, nullptr);
    ASSERT_EQ(vector_trim(v), 0);
    EXPECT_EQ(vector_get_capacity(v), 10u);
    for (uintptr_t i = 1; i <= 3; ++i)
        vector_add(v, K(i));
    ASSERT_EQ(vector_trim(v), 0);
    EXPECT_EQ(vector_get_capacity(v), 3u);
    ASSERT_EQ(vector_ensure_capacity(v, 2), 0);
    EXPECT_EQ(vector_get_capacity(v), 3u);
    ASSERT_EQ(vector_ensure_capacity(v, 7), 0);
    EXPECT_EQ(vector_get_capacity(v), 7u);
    EXPECT_EQ(contents(v), (std::vector<void *>{K(1), K(2), K(3)}));
    EXPECT_TRUE(tail_zero(v));
    vector_destroy(v);
}

// Two plus three elements fit in v's 10 slots, so no growth takes place.
TEST_F(ContainersTest, VectorAppendsKeepOrderAndGrowOnlyWhenNeeded) {
    vector *v = vector_init(10, 0, nullptr, nullptr);
    vector *w = vector_init(3, 0, nullptr, nullptr);
    vector_add(v, K(1));
    vector_add(v, K(2));
    for (uintptr_t i = 3; i <= 5; ++i)
        vector_add(w, K(i));
    ASSERT_EQ(vector_append_vector(v, w), 0);
    EXPECT_EQ(vector_get_capacity(v), 10u);
    EXPECT_EQ(contents(v), (std::vector<void *>{K(1), K(2), K(3), K(4), K(5)}));

    vector *empty = vector_init(1, 0, nullptr, nullptr);
    ASSERT_EQ(vector_append_vector(v, empty), 0);
    // Appending v to itself copies the 5 elements it held at the start, giving 10 and still
    // fitting in 10 slots.
    ASSERT_EQ(vector_append_vector(v, v), 0); // itself: a copy of what it held
    EXPECT_EQ(vector_get_size(v), 10u);
    EXPECT_EQ(vector_get_at(v, 9), K(5));

    linked_map lm;
    linked_map_init_num_val(&lm, nullptr);
    for (uintptr_t i = 1; i <= 4; ++i)
        linked_map_put(&lm, K(i), K(100 + i));
    // The map's values, not its keys, are appended in its order, and the one-slot vector grows to
    // exactly 4.
    ASSERT_EQ(vector_append_linked_map(empty, &lm), 0);
    EXPECT_EQ(contents(empty), (std::vector<void *>{K(101), K(102), K(103), K(104)}));
    EXPECT_EQ(vector_get_capacity(empty), 4u);
    linked_map_clear(&lm);

    hash_map *hm = hash_map_create_default_num_val(hash_int, nullptr);
    for (uintptr_t i = 1; i <= 3; ++i)
        hash_map_put(hm, K(i), K(200 + i));
    vector_remove_all(empty);
    ASSERT_EQ(vector_append_hash_map(empty, hm), 0);
    auto got = contents(empty);
    std::sort(got.begin(), got.end());
    // The hash map's order is not fixed, so the values are compared after sorting.
    EXPECT_EQ(got, (std::vector<void *>{K(201), K(202), K(203)}));
    hash_map_destroy(hm);
    vector_destroy(v);
    vector_destroy(w);
    vector_destroy(empty);
}

// This gets the elements themselves, the form vector_contains and vector_remove pass to the
// compare.
int compare_texts(const void *a, const void *b) {
    return std::strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

// A caller's compare in qsort form: pointers to two slots.
int compare_text_slots(const void *a, const void *b) {
    return compare_texts(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

// Without a compare, sort orders elements by pointer value and keeps duplicates, so 7 appears
// twice. With the caller's compare, sort passes pointers to slots, which is why compare_text_slots
// dereferences once more.
TEST_F(ContainersTest, VectorSortOrdersByValueWithDefaultAndUsesSlotsWithCallersCompare) {
    vector *v = vector_init(0, 0, nullptr, nullptr);
    for (uintptr_t x : {42u, 7u, 99u, 1u, 7u, 13u})
        vector_add(v, K(x));
    ASSERT_EQ(vector_sort(v), 0);
    EXPECT_EQ(contents(v), (std::vector<void *>{K(1), K(7), K(7), K(13), K(42), K(99)}));
    vector_destroy(v);

    char a[] = "pear", b[] = "apple", c[] = "fig";
    vector *t = vector_init(0, 0, compare_text_slots, nullptr);
    vector_add(t, a);
    vector_add(t, b);
    vector_add(t, c);
    ASSERT_EQ(vector_sort(t), 0);
    EXPECT_EQ(contents(t), (std::vector<void *>{b, c, a}));
    vector_destroy(t);
}

// vector_contains returns the first equal element at or after the start index: a1 at 1 matches
// a2's text, and starting at 2 finds a2. The _ref forms compare pointers, so they find a2 itself.
// After remove_ref takes a2, remove by text finds a1, and a third remove finds nothing.
TEST_F(ContainersTest, VectorContainsComparesElementsWhileRefComparesPointers) {
    char a1[] = "same", a2[] = "same", other[] = "other";
    vector *v = vector_init(0, 0, compare_texts, nullptr);
    vector_add(v, other);
    vector_add(v, a1);
    vector_add(v, a2);
    size_t at = 99;
    EXPECT_EQ(vector_contains(v, a2, 0, &at), 1);
    EXPECT_EQ(at, 1u); // a1 is equal and comes first
    EXPECT_EQ(vector_contains(v, a2, 2, &at), 1);
    EXPECT_EQ(at, 2u);
    EXPECT_EQ(vector_contains_ref(v, a2, 0, &at), 1);
    EXPECT_EQ(at, 2u);
    EXPECT_EQ(vector_contains(v, "none", 0, nullptr), 0);
    EXPECT_EQ(vector_remove_ref(v, a2, 0), a2);
    EXPECT_EQ(vector_remove(v, a2, 0), a1);
    EXPECT_EQ(vector_remove(v, a2, 0), nullptr);
    EXPECT_EQ(contents(v), (std::vector<void *>{other}));
    vector_destroy(v);
}

// Each step makes its first calloc fail. The call must return -12, must have used up the counter
// (proving that it tried to allocate), and must leave the items pointer, capacity 2 and contents
// untouched.
TEST_F(ContainersTest, VectorFailedCapacityChangeLeavesVectorAsItWas) {
    vector *v = vector_init(2, 2, nullptr, nullptr);
    vector_add(v, K(1));
    vector_add(v, K(2));
    void **items = v->items;
    struct Step {
        const char *name; // the function called, which every line names
        int (*call)(vector *);
        std::string line;
    };
    // The byte count depends on pointer size, so it is built at run time; it is 400 on a 64-bit
    // target.
    const std::string ensure_line = "Suggested capacity of " + std::to_string(50 * sizeof(void *)) +
                                    " bytes (50 entries) could not be allocated.";
    const Step steps[] = {
        {"vector_add", [](vector *x) { return vector_add(x, K(3)); }, "Could not append element"},
        {"vector_add_at", [](vector *x) { return vector_add_at(x, K(3), 0); },
         "Could not add element"},
        {"vector_ensure_capacity", [](vector *x) { return vector_ensure_capacity(x, 50); },
         ensure_line},
        {"vector_append_vector", [](vector *x) { return vector_append_vector(x, x); },
         "Failed to ensure capacity of '4'."},
    };
    for (const auto &s : steps) {
        SinkRecord::reset();
        g_fail_calloc_at = 1;
        EXPECT_EQ(s.call(v), -12) << s.name;
        EXPECT_EQ(g_fail_calloc_at, 0) << s.name;
        EXPECT_TRUE(logged_in(s.name, "could not be allocated.")) << s.name;
        EXPECT_TRUE(logged_in(s.name, s.line)) << s.name;
        EXPECT_EQ(v->items, items) << s.name;
        EXPECT_EQ(vector_get_capacity(v), 2u) << s.name;
        EXPECT_EQ(contents(v), (std::vector<void *>{K(1), K(2)})) << s.name;
    }
    // Trimming from 6 slots to 1 also reallocates; when that fails, the capacity stays at 6.
    vector_remove_at(v, 1);
    vector_ensure_capacity(v, 6);
    g_fail_calloc_at = 1;
    EXPECT_EQ(vector_trim(v), -12);
    EXPECT_EQ(vector_get_capacity(v), 6u);
    EXPECT_EQ(contents(v), (std::vector<void *>{K(1)}));
    vector_destroy(v);

    // vector_init allocates twice, and a failure of either allocation must give null and log.
    for (int n : {1, 2}) {
        SinkRecord::reset();
        g_fail_calloc_at = n; // the record, then its slots
        EXPECT_EQ(vector_init(4, 4, nullptr, nullptr), nullptr) << n;
        EXPECT_TRUE(logged("Insufficient memory")) << n;
    }
}

// ----------------------------------------------------------- ring buffer

TEST_F(ContainersTest, RingBufferRandomOperationsMatchDequeAndDestroyEachElementOnce) {
    // The deque mirrors a full buffer dropping its oldest element on put. remove and get both use
    // the oldest element or null, and age 0 is the oldest. Capacities 1, 2, 5 and 16 cover a
    // single slot and repeated wrap-around.
    std::mt19937 rng(7);
    for (size_t capacity : {1u, 2u, 5u, 16u}) {
        destroyed().clear();
        ring_buffer *rb = ring_buffer_create(capacity, destroy);
        ASSERT_NE(rb, nullptr);
        std::deque<void *> model;
        uintptr_t next = 1;
        for (int step = 0; step < 2000; ++step) {
            switch (rng() % 6) {
            case 0:
            case 1:
            case 2: {
                void *e = K(next++);
                // A put into a full buffer destroys the element it overwrites.
                ring_buffer_put(rb, e);
                model.push_back(e);
                if (model.size() > capacity)
                    model.pop_front();
                break;
            }
            case 3:
            case 4:
                EXPECT_EQ(ring_buffer_remove(rb), model.empty() ? nullptr : model.front());
                if (!model.empty())
                    model.pop_front();
                break;
            case 5:
                if (rng() % 20 == 0) {
                    ring_buffer_clear(rb);
                    model.clear();
                }
                break;
            }
            ASSERT_EQ(ring_buffer_size(rb), model.size());
            ASSERT_EQ(ring_buffer_get(rb), model.empty() ? nullptr : model.front());
            for (size_t age = 0; age < model.size(); ++age)
                ASSERT_EQ(ring_buffer_get_by_age(rb, age), model[age]);
            // Stored elements are alive; none is destroyed twice.
            for (void *e : model)
                ASSERT_EQ(destroyed().count(e), 0u) << "capacity " << capacity;
            // Each check during the run requires that no element has been destroyed twice so far.
            for (const auto &[e, count] : destroyed())
                ASSERT_EQ(count, 1);
        }
        ring_buffer_destroy(rb);
        // Removed elements stayed in their slots until overwritten or cleared.
        EXPECT_EQ(destroyed().size(), next - 1) << "capacity " << capacity;
        for (const auto &[e, count] : destroyed())
            EXPECT_EQ(count, 1);
    }
}

// The fourth put overwrites 0xa and destroys it, leaving 0xb as the oldest and 0xd at age 2. After
// ring_buffer_destroy, all four are destroyed once, including 0xb, which was removed earlier.
TEST_F(ContainersTest, RingBufferOfThreeAfterFourPutsHoldsTheNewestThree) {
    ring_buffer *rb = ring_buffer_create(3, destroy);
    for (uintptr_t e : {0xa, 0xb, 0xc, 0xd})
        ring_buffer_put(rb, K(e));
    EXPECT_EQ(ring_buffer_get(rb), K(0xb));
    EXPECT_EQ(ring_buffer_get_by_age(rb, 2), K(0xd));
    EXPECT_EQ(ring_buffer_size(rb), 3u);
    EXPECT_EQ(ring_buffer_capacity(rb), 3u);
    EXPECT_EQ(destroyed(), (std::map<void *, int>{{K(0xa), 1}}));
    EXPECT_EQ(ring_buffer_remove(rb), K(0xb));
    EXPECT_EQ(destroyed().count(K(0xb)), 0u); // still in its slot
    ring_buffer_destroy(rb);
    EXPECT_EQ(destroyed().size(), 4u);
}

// A zero capacity, missing ops, or ops without get and set are refused. Null buffers read as
// empty. Failing any of the first three callocs makes create return null.
TEST_F(ContainersTest, RingBufferRefusesZeroCapacityAndIncompleteStorage) {
    EXPECT_EQ(ring_buffer_create(0, nullptr), nullptr);
    ring_buffer_ops ops{};
    EXPECT_EQ(ring_buffer_create_custom_storage(0, &ops), nullptr);
    EXPECT_EQ(ring_buffer_create_custom_storage(2, nullptr), nullptr);
    EXPECT_TRUE(logged("No custom storage specified."));
    EXPECT_EQ(ring_buffer_create_custom_storage(2, &ops), nullptr);
    EXPECT_TRUE(logged("At least get ((nil)) and set ((nil)) must be specified."));
    EXPECT_EQ(ring_buffer_size(nullptr), 0u);
    EXPECT_EQ(ring_buffer_capacity(nullptr), 0u);
    EXPECT_EQ(ring_buffer_get(nullptr), nullptr);
    for (int n : {1, 2, 3}) {
        g_fail_calloc_at = n;
        EXPECT_EQ(ring_buffer_create(2, nullptr), nullptr) << n;
    }
}

// Storage of the caller's: records every call.
struct Store {
    std::vector<void *> slots = std::vector<void *>(3);
    std::vector<std::string> calls;
};

// The ops are context, get, set, clear and destroy. The expected log shows that clear visits all
// three slots whatever the size and restarts writing at slot 0, and that destroy clears every slot
// before calling the ops' destroy. get is not logged.
TEST_F(ContainersTest, RingBufferCustomStorageGetsEveryOperationAndAnOwnCopyOfTheOps) {
    Store st;
    ring_buffer_ops ops{
        &st,
        [](void *c, size_t slot) { return static_cast<Store *>(c)->slots[slot]; },
        [](void *c, void *e, size_t slot) {
            auto *s = static_cast<Store *>(c);
            s->slots[slot] = e;
            s->calls.push_back("set" + std::to_string(slot));
        },
        [](void *c, size_t slot) {
            static_cast<Store *>(c)->calls.push_back("clear" + std::to_string(slot));
        },
        [](void *c) { static_cast<Store *>(c)->calls.push_back("destroy"); },
    };
    ring_buffer *rb = ring_buffer_create_custom_storage(3, &ops);
    // ring_buffer_get still works after this, which shows that the buffer copied the ops at
    // creation.
    ops.get = nullptr; // the buffer keeps its own copy
    ring_buffer_put(rb, K(1));
    ring_buffer_put(rb, K(2));
    EXPECT_EQ(ring_buffer_get(rb), K(1));
    ring_buffer_clear(rb);
    EXPECT_EQ(ring_buffer_size(rb), 0u);
    ring_buffer_put(rb, K(3));
    ring_buffer_destroy(rb);
    EXPECT_EQ(st.calls,
              (std::vector<std::string>{"set0", "set1", "clear0", "clear1", "clear2", "set0",
                                        "clear0", "clear1", "clear2", "destroy"}));
}

// ---------------------------------------------------- string ring buffer

TEST_F(ContainersTest, StringRingBufferKeepsNewestLinesWithTimePrefix) {
    string_ringbuffer *srb = create_string_ringbuffer(2);
    ASSERT_NE(srb, nullptr);
    for (int i = 1; i <= 3; ++i)
        ASSERT_EQ(string_ringbuffer_write(srb, "line %d", i), 0);
    EXPECT_EQ(srb->count, 2u);
    EXPECT_EQ(string_ringbuffer_set_read_index(srb, 0), 2u);
    std::string second = string_ringbuffer_read_next(srb);
    std::string third = string_ringbuffer_read_next(srb);
    // Boot seconds and milliseconds carry no leading zeros.
    const std::regex prefix(R"(^\d\d:\d\d\.\d\d \[(0|[1-9]\d*)\.(0|[1-9]\d*)\]: )");
    EXPECT_TRUE(std::regex_search(second, prefix)) << second;
    EXPECT_TRUE(second.ends_with("]: line 2")) << second;
    EXPECT_TRUE(third.ends_with("]: line 3")) << third;
    EXPECT_EQ(string_ringbuffer_set_read_index(srb, 1), 1u);
    EXPECT_TRUE(std::string(string_ringbuffer_read_next(srb)).ends_with("line 3"));
    EXPECT_EQ(string_ringbuffer_set_read_index(srb, 9), 2u);
    destroy_string_ringbuffer(srb);
}

// The embedded buffer is reused throughout: initialising it again frees its old line and resets
// count to 0. A write's malloc failure and an init's calloc failure each give -12 with their own
// log line.
TEST_F(ContainersTest, StringRingBufferRefusesBadArguments) {
    EXPECT_EQ(init_string_ringbuffer(nullptr, 2), -22);
    EXPECT_TRUE(logged("srb is NULL"));
    string_ringbuffer embedded{};
    EXPECT_EQ(init_string_ringbuffer(&embedded, 0), -22);
    EXPECT_TRUE(logged("won't create string buffer with no capacity!"));
    EXPECT_EQ(string_ringbuffer_write(&embedded, "x"), -22);
    EXPECT_TRUE(logged("ring buffer with capacity 0 in unusable"));
    EXPECT_EQ(create_string_ringbuffer(0), nullptr);
    EXPECT_TRUE(logged("failed to initialize string ring buffer!"));

    ASSERT_EQ(init_string_ringbuffer(&embedded, 2), 0);
    ASSERT_EQ(string_ringbuffer_write(&embedded, "old"), 0);
    ASSERT_EQ(init_string_ringbuffer(&embedded, 3), 0); // the old line is freed
    EXPECT_EQ(embedded.count, 0u);
    SinkRecord::reset();
    g_fail_malloc_at = 1;
    EXPECT_EQ(string_ringbuffer_write(&embedded, "x"), -12);
    EXPECT_TRUE(logged("cannot allocate string"));
    g_fail_calloc_at = 1;
    EXPECT_EQ(init_string_ringbuffer(&embedded, 3), -12);
    EXPECT_TRUE(logged("error allocating ring buffer"));
    cleanup_string_ringbuffer(&embedded);
}

// ---------------------------------------------------------- array helpers

TEST_F(ContainersTest, ArrayForEachStopsOnNegativeOnlyWithStopFlag) {
    // fn returns -5 at the value 2. With the stop flag set, the walk ends there and returns -5
    // after visiting 1 and 2. Without it, all three are visited and the result is -1 rather than
    // fn's own value. The null-terminated walk behaves the same.
    int values[3] = {1, 2, 3};
    struct Case {
        int stop;
        int result;
        std::vector<int> visited;
    };
    for (const Case &c : {Case{1, -5, {1, 2}}, Case{0, -1, {1, 2, 3}}}) {
        std::vector<int> visited;
        auto fn = [](void *e, void *user) {
            int v = *static_cast<int *>(e);
            static_cast<std::vector<int> *>(user)->push_back(v);
            return v == 2 ? -5 : 0;
        };
        EXPECT_EQ(array_util_for_each(values, 3, sizeof(int), fn, &visited, c.stop), c.result);
        EXPECT_EQ(visited, c.visited);

        void *ptrs[] = {&values[0], &values[1], &values[2], nullptr};
        visited.clear();
        EXPECT_EQ(array_util_null_term_for_each(ptrs, fn, &visited, c.stop), c.result);
        EXPECT_EQ(visited, c.visited);
    }
    // An element size of 0 or a null callback is refused with -22, whereas a null array with a
    // count gives 0 and visits nothing.
    EXPECT_EQ(array_util_for_each(
                  values, 3, 0, [](void *, void *) { return 0; }, nullptr, 0),
              -22);
    EXPECT_EQ(array_util_for_each(values, 3, sizeof(int), nullptr, nullptr, 0), -22);
    EXPECT_EQ(array_util_for_each(
                  nullptr, 3, sizeof(int), [](void *, void *) { return 0; }, nullptr, 0),
              0);
    EXPECT_EQ(array_util_null_term_for_each(
                  nullptr, [](void *, void *) { return 0; }, nullptr, 0),
              -22);
}

// Growing from nothing to 3 calls init three times. Shrinking to 2 calls copy for the 2 kept
// elements and cleanup for the dropped one. Slot 0 keeps 11 although the copy callback writes
// nothing, so resize carries the kept bytes over itself. A failed grow leaves count at 2. free
// cleans the remaining 2, nulls the array and zeroes the count, and freeing again returns 0.
TEST_F(ContainersTest, ArrayResizeCopiesKeptInitialisesNewAndCleansDropped) {
    struct Counts {
        int init = 0, cleanup = 0, copy = 0;
    } counts;
    auto init = [](void *e, void *u) {
        *static_cast<int *>(e) = 7;
        ++static_cast<Counts *>(u)->init;
    };
    auto cleanup = [](void *, void *u) { ++static_cast<Counts *>(u)->cleanup; };
    auto copy = [](const void *, void *, void *u) { ++static_cast<Counts *>(u)->copy; };
    void *array = nullptr;
    size_t count = 0;
    ASSERT_EQ(array_util_resize(&array, &count, 3, sizeof(int), init, cleanup, copy, &counts), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(counts.init, 3);
    static_cast<int *>(array)[0] = 11;
    ASSERT_EQ(array_util_resize(&array, &count, 2, sizeof(int), init, cleanup, copy, &counts), 0);
    EXPECT_EQ(counts.copy, 2);
    EXPECT_EQ(counts.cleanup, 1);
    EXPECT_EQ(static_cast<int *>(array)[0], 11);
    EXPECT_EQ(static_cast<int *>(array)[1], 7);
    ASSERT_EQ(array_util_resize(&array, &count, 2, sizeof(int), init, cleanup, copy, &counts), 0);
    g_fail_calloc_at = 1;
    EXPECT_EQ(array_util_resize(&array, &count, 9, sizeof(int), init, cleanup, copy, &counts), -12);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(
        array_util_resize(nullptr, &count, 1, sizeof(int), nullptr, nullptr, nullptr, nullptr),
        -22);
    ASSERT_EQ(array_util_free(&array, &count, sizeof(int), cleanup, &counts), 0);
    EXPECT_EQ(counts.cleanup, 3);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(array_util_free(&array, &count, sizeof(int), nullptr, nullptr), 0);
    EXPECT_EQ(array_util_free(&array, &count, 0, nullptr, nullptr), -22);
}

// Counting stops at the first null, so the entry after it is ignored and n becomes 2.
TEST_F(ContainersTest, ArrayNullTermCountCountsUpToTheTerminator) {
    int a = 0, b = 0;
    void *ptrs[] = {&a, &b, nullptr, &a};
    size_t n = 99;
    EXPECT_EQ(array_util_null_term_count(ptrs, &n), 0);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(array_util_null_term_count(nullptr, &n), -22);
    EXPECT_EQ(array_util_null_term_count(ptrs, nullptr), -22);
}

// ------------------------------------------------------------- observable

// Observers that act during a notification: each records its calls and may
// run one action inside its update.
struct Actor {
    // obs is embedded and its context is the Actor, so &obs identifies the actor. actors_ is a
    // deque, which keeps the references returned by actor() valid as more actors are added.
    observable_observer obs{};
    std::string name;
    std::vector<std::string> *log = nullptr;
    observable *o = nullptr;
    std::function<void(Actor &, uintptr_t)> act;
};

// Each entry is the name followed by the value, such as "a1"; the action runs after the entry is
// logged.
void actor_update(void *context, void *value) {
    auto *a = static_cast<Actor *>(context);
    a->log->push_back(a->name + std::to_string(U(value)));
    if (a->act)
        a->act(*a, U(value));
}

class ObservableTest : public ContainersTest {
protected:
    void SetUp() override {
        ContainersTest::SetUp();
        o_ = observable_create();
        ASSERT_NE(o_, nullptr);
    }
    void TearDown() override { observable_destroy(o_); }
    Actor &actor(const std::string &name) {
        Actor &a = actors_.emplace_back();
        a.name = name;
        a.log = &log_;
        a.o = o_;
        observable_init_observer(&a.obs, actor_update, &a);
        return a;
    }
    // Returns the entries logged so far and empties the log for the next check.
    std::vector<std::string> take() { return std::exchange(log_, {}); }
    observable *o_ = nullptr;
    std::deque<Actor> actors_;
    std::vector<std::string> log_;
};

// Subscribing a a second time replaces it where it already stands, so a is still notified before b
// and only once.
TEST_F(ObservableTest, NotifiesInSubscriptionOrderAndReplacesAnEqualObserver) {
    Actor &a = actor("a");
    Actor &b = actor("b");
    ASSERT_EQ(observable_subscribe(o_, &a.obs), 0);
    ASSERT_EQ(observable_subscribe(o_, &b.obs), 0);
    ASSERT_EQ(observable_subscribe(o_, &a.obs), 0);
    observable_notify_all(o_, K(1));
    EXPECT_EQ(take(), (std::vector<std::string>{"a1", "b1"}));
    observable_unsubscribe(o_, &a.obs);
    observable_notify_all(o_, K(2));
    EXPECT_EQ(take(), (std::vector<std::string>{"b2"}));
}

// A null observer and a missing on_update give -22; a malloc failure while subscribing gives -12
// and logs. Resetting the observer clears both its callback and its context.
TEST_F(ObservableTest, RefusesMissingObserverOrUpdate) {
    observable_observer empty{};
    EXPECT_EQ(observable_subscribe(o_, nullptr), -22);
    EXPECT_TRUE(logged("Invalid param"));
    EXPECT_EQ(observable_subscribe(o_, &empty), -22);
    EXPECT_TRUE(logged("Invalid observer - 'on_update' missing."));
    Actor &a = actor("a");
    g_fail_malloc_at = 1;
    EXPECT_EQ(observable_subscribe(o_, &a.obs), -12);
    EXPECT_TRUE(logged("Adding subscriber failed"));
    observable_reset_observer(&a.obs);
    EXPECT_EQ(a.obs.on_update, nullptr);
    EXPECT_EQ(a.obs.context, nullptr);
}

TEST_F(ObservableTest, SelfUnsubscribeInNestedNotificationsLastsUntilOutermostReturns) {
    Actor &outer = actor("o");
    Actor &quitter = actor("q");
    Actor &late = actor("l");
    // The first observer notifies again (once) from inside; the quitter leaves
    // in its first update; the late one subscribes during the walk.
    outer.act = [&](Actor &self, uintptr_t v) {
        if (v == 1) {
            observable_notify_all(self.o, K(2));
            // During a walk, an unsubscribed observer stays linked until the outermost
            // notification returns, so the quitter is still counted here.
            EXPECT_EQ(linked_map_get_size(&self.o->subscribers), 3u); // quitter still linked
        }
    };
    quitter.act = [&](Actor &self, uintptr_t) {
        observable_unsubscribe(self.o, &self.obs);
        observable_subscribe(self.o, &late.obs);
        observable_notify_all(self.o, K(9));
    };
    observable_subscribe(o_, &outer.obs);
    observable_subscribe(o_, &quitter.obs);
    observable_notify_all(o_, K(1));
    // Walk 2 (inside o1): o2, q2, where q leaves, l joins and walk 9 (inside
    // q2) passes q by; then l2. The outer walk skips q and reaches l.
    EXPECT_EQ(take(), (std::vector<std::string>{"o1", "o2", "q2", "o9", "l9", "l2", "l1"}));
    // Only o and l remain subscribed, and the bin of pending removals is empty once the outer walk
    // has finished.
    EXPECT_EQ(linked_map_get_size(&o_->subscribers), 2u);
    EXPECT_EQ(linked_map_get_size(&o_->litter_bin), 0u);
    observable_notify_all(o_, K(3));
    EXPECT_EQ(take(), (std::vector<std::string>{"o3", "l3"}));
}

// The second unsubscribe adds nothing, so b waits in the bin once. Subscribing b again cancels its
// pending removal, so b is still notified later in walk 1 and stays subscribed for walk 2.
TEST_F(ObservableTest, ResubscribingDuringNotificationKeepsTheObserver) {
    Actor &a = actor("a");
    Actor &b = actor("b");
    a.act = [&](Actor &self, uintptr_t v) {
        if (v != 1)
            return;
        observable_unsubscribe(self.o, &b.obs);
        observable_unsubscribe(self.o, &b.obs); // already waiting: once only
        EXPECT_EQ(linked_map_get_size(&self.o->litter_bin), 1u);
        observable_subscribe(self.o, &b.obs);
    };
    observable_subscribe(o_, &a.obs);
    observable_subscribe(o_, &b.obs);
    observable_notify_all(o_, K(1));
    EXPECT_EQ(take(), (std::vector<std::string>{"a1", "b1"}));
    observable_notify_all(o_, K(2));
    EXPECT_EQ(take(), (std::vector<std::string>{"a2", "b2"}));
}

// b is removed by a during walk 1 and is not notified later in that walk; after the walk, only a
// is subscribed.
TEST_F(ObservableTest, UnsubscribedDuringNotificationIsSkippedForTheRestOfIt) {
    Actor &a = actor("a");
    Actor &b = actor("b");
    a.act = [&](Actor &self, uintptr_t) { observable_unsubscribe(self.o, &b.obs); };
    observable_subscribe(o_, &a.obs);
    observable_subscribe(o_, &b.obs);
    observable_notify_all(o_, K(1));
    EXPECT_EQ(take(), (std::vector<std::string>{"a1"}));
    EXPECT_EQ(linked_map_get_size(&o_->subscribers), 1u);
}

} // namespace
