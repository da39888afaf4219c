// Linked map, hash map, iterators and the plug-in helpers.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "console_capture.h"
#include "radiodcommon/hash_map.h"
#include "radiodcommon/linked_map.h"
#include "radiodcommon/map_utils.h"
#include "radiodcommon/sysprt.h"

// Allocation failures are injected by wrapping malloc and calloc at link time
// (-Wl,--wrap); the countdown counts only while armed.
namespace {
int g_fail_malloc_at = 0; // 0: off; n: the n-th malloc from now fails
int g_fail_calloc_at = 0;
// A key bit that a fault truncating keys to 32 bits would drop (bit 32); at 32
// bits, where nothing is above bit 31, the sign bit, which a signed compare
// or a sign-extending conversion would get wrong.
constexpr uintptr_t kHighKeyBit = uintptr_t{1} << (sizeof(uintptr_t) > 4 ? 32 : 31);
} // namespace

extern "C" {
// With the link-time wrap option, the linker resolves these two names to the real allocator, so
// the wrappers below can fall through to it once the countdown is off or has passed.
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__wrap_malloc(size_t n) {
    // The countdown decrements only while positive, so the armed call returns null exactly once
    // and the counter is left at 0, which disarms injection. For example, a value of 2 lets the
    // next malloc through and fails the one after it.
    if (g_fail_malloc_at > 0 && --g_fail_malloc_at == 0)
        return nullptr;
    return __real_malloc(n);
}
void *__wrap_calloc(size_t n, size_t s) {
    if (g_fail_calloc_at > 0 && --g_fail_calloc_at == 0)
        return nullptr;
    return __real_calloc(n, s);
}
}

namespace {

using rdc_test::SinkRecord;

// K turns an integer into the opaque key or value pointer the C maps take, and U turns it back, so
// tests can store plain numbers without allocating anything.
void *K(uintptr_t v) { return reinterpret_cast<void *>(v); }
uintptr_t U(const void *p) { return reinterpret_cast<uintptr_t>(p); }

// Formats "<prefix><n>" (literal + std::to_string trips a false -Wrestrict in GCC 12 at -O3).
std::string text_of(const char *prefix, unsigned long n) {
    // The buffer holds a short prefix plus the up to 20 digits of an unsigned long; snprintf
    // truncates rather than overruns if it ever did not fit.
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%lu", prefix, n);
    return buf;
}

class MapTest : public ::testing::Test {
protected:
    // Runs once per suite: console capture and the sysprt sink are set up before any test, so
    // every message the maps log lands in SinkRecord.
    static void SetUpTestSuite() {
        ASSERT_TRUE(rdc_test::capture_console());
        sysprt_init(SinkRecord::sink);
    }
    // Each test starts with no recorded messages and allocation injection disarmed, so a countdown
    // a test left armed cannot fail an allocation in the next one.
    void SetUp() override {
        SinkRecord::reset();
        g_fail_malloc_at = g_fail_calloc_at = 0;
    }
    // Counts recorded messages containing the given text anywhere, so a test can match a level
    // tag, a function name or a message body separately.
    static size_t count_messages(const std::string &part) {
        auto &m = SinkRecord::messages();
        return static_cast<size_t>(std::count_if(m.begin(), m.end(), [&](const std::string &s) {
            return s.find(part) != std::string::npos;
        }));
    }
};

// Counts every cleaner call per pointer.
std::map<void *, int> &cleaned() {
    // A function-local static is built on first use, so it exists before any cleaner runs,
    // whichever test calls it first.
    static std::map<void *, int> c;
    return c;
}
// Counts cleaner calls by address without freeing, for keys and values that live on the stack.
void counting_cleaner(void *p) { ++cleaned()[p]; }
void counting_free(void *p) {
    ++cleaned()[p];
    std::free(p);
}

// Uses a stack iterator set up in place by linked_map_init_iterator, so nothing needs destroying;
// each next call fills p with the key and value, and the pairs come out in the map's own order.
std::vector<std::pair<uintptr_t, uintptr_t>> entries(linked_map *m) {
    std::vector<std::pair<uintptr_t, uintptr_t>> out;
    linked_map_iterator it;
    linked_map_init_iterator(m, &it);
    map_pair p;
    while (it.head.has_next(&it.head)) {
        it.head.next(&it.head, &p);
        out.emplace_back(U(p.key), U(p.value));
    }
    return out;
}

// Walks any container through the common iterator head only.
std::vector<uintptr_t> walk_values(map_iterator *it) {
    // Collects what next returns, the value, rather than reading p, so only the shared head
    // functions are exercised.
    std::vector<uintptr_t> values;
    map_pair p;
    while (it->has_next(it))
        values.push_back(U(it->next(it, &p)));
    return values;
}

TEST_F(MapTest, LinkedMapRandomSequenceMatchesInsertionOrderedModel) {
    // The fixed seed makes the 20000-step sequence the same on every run, so a failure reproduces.
    std::mt19937 rng(12345);
    linked_map m;
    linked_map_init_num_val(&m, nullptr);
    std::vector<std::pair<uintptr_t, uintptr_t>> model;
    // The model is a vector, so its order is insertion order: a replaced key keeps its slot, and a
    // removed key is erased from wherever it sits.
    auto find = [&](uintptr_t k) {
        return std::find_if(model.begin(), model.end(), [&](auto &e) { return e.first == k; });
    };
    for (int step = 0; step < 20000; ++step) {
        // Keys straddle the high key bit, so that losing it would merge them.
        uintptr_t key = (rng() % 40) | (rng() % 2 ? kHighKeyBit : 0);
        // Values start at 1, so a 0 from get, remove or remove_first can only mean the key was
        // missing or the map was empty.
        uintptr_t value = 1 + rng() % 1000;
        // Two of the six outcomes put, so the map tends to fill up while removals still happen
        // often.
        switch (rng() % 6) {
        case 0:
        case 1: {
            ASSERT_EQ(linked_map_put(&m, K(key), K(value)), 0);
            auto it = find(key);
            if (it != model.end())
                it->second = value;
            else
                model.emplace_back(key, value);
            break;
        }
        case 2: {
            auto it = find(key);
            // A missing key must come back as a null value and as 0 from contains_key.
            EXPECT_EQ(U(linked_map_get(&m, K(key))), it == model.end() ? 0 : it->second);
            EXPECT_EQ(linked_map_contains_key(&m, K(key)), it == model.end() ? 0 : 1);
            break;
        }
        case 3: {
            auto it = find(key);
            EXPECT_EQ(U(linked_map_remove(&m, K(key))), it == model.end() ? 0 : it->second);
            if (it != model.end())
                model.erase(it);
            break;
        }
        case 4: {
            // remove_first must hand back the value of the oldest remaining entry, as the front of
            // the model.
            EXPECT_EQ(U(linked_map_remove_first(&m)), model.empty() ? 0 : model.front().second);
            if (!model.empty())
                model.erase(model.begin());
            break;
        }
        case 5: {
            // Iterator removal of every entry whose value is odd.
            linked_map_iterator *it = linked_map_get_iterator(&m);
            ASSERT_NE(it, nullptr);
            map_pair p;
            while (it->head.has_next(&it->head)) {
                void *v = it->head.next(&it->head, &p);
                // The model in the erase_if below removes by the same multiple-of-7 predicate, so
                // both sides drop the same entries.
                if (U(v) % 7 == 0) {
                    // Removing through the iterator must return the value just visited and must
                    // let the loop carry on with the following entry.
                    EXPECT_EQ(it->head.remove(&it->head), v);
                }
            }
            linked_map_destroy_iterator(it);
            std::erase_if(model, [](auto &e) { return e.second % 7 == 0; });
            break;
        }
        }
        // The size is checked after every step; the full ordered comparison below runs only every
        // 97th step because it walks the whole map.
        ASSERT_EQ(linked_map_get_size(&m), model.size());
        if (step % 97 == 0) {
            ASSERT_EQ(entries(&m), model);
            EXPECT_EQ(U(linked_map_get_first(&m)), model.empty() ? 0 : model.front().second);
            EXPECT_EQ(U(linked_map_get_last(&m)), model.empty() ? 0 : model.back().second);
        }
    }
    linked_map_clear(&m);
    // After clearing, both ends of the list must be null, not left pointing at freed nodes.
    EXPECT_EQ(m.first, nullptr);
    EXPECT_EQ(m.last, nullptr);
}

TEST_F(MapTest, HashMapRandomSequenceMatchesUnorderedMapModel) {
    std::mt19937 rng(777);
    // Keys and values are strdup copies owned by the map; counting_free records and frees each one
    // as the map releases it.
    hash_map *h = hash_map_create_default_custom_cmp(hash_str, map_cmp_str_keys, counting_free,
                                                     counting_free);
    ASSERT_NE(h, nullptr);
    std::unordered_map<std::string, std::string> model;
    for (int step = 0; step < 20000; ++step) {
        // Keys come from 300 names, so puts often hit an existing key and must replace its value.
        std::string key = text_of("k", rng() % 300);
        switch (rng() % 5) {
        case 0:
        case 1: {
            std::string value = text_of("v", rng());
            ASSERT_EQ(hash_map_put(h, strdup(key.c_str()), strdup(value.c_str())), 0);
            model[key] = value;
            break;
        }
        case 2: {
            // Lookups pass the c_str of a separate std::string, so a hit depends on comparing text
            // with map_cmp_str_keys, not on pointer identity.
            auto *v = static_cast<char *>(hash_map_get(h, key.c_str()));
            auto it = model.find(key);
            if (it == model.end())
                EXPECT_EQ(v, nullptr);
            else {
                ASSERT_NE(v, nullptr);
                EXPECT_EQ(it->second, v);
            }
            EXPECT_EQ(hash_map_contains_key(h, key.c_str()), it == model.end() ? 0 : 1);
            break;
        }
        case 3: {
            // remove_and_free must report 1 exactly when the key was present; erase returns how
            // many entries the model removed, 0 or 1.
            EXPECT_EQ(hash_map_remove_and_free(h, key.c_str()), model.erase(key) ? 1 : 0);
            break;
        }
        case 4: {
            // The full iteration runs only when this case falls on a step that is a multiple of
            // 50, to keep the test fast.
            if (step % 50)
                break;
            hash_map_iterator it;
            hash_map_init_iterator(h, &it);
            std::unordered_map<std::string, std::string> seen;
            map_pair p;
            while (it.head.has_next(&it.head)) {
                auto *v = static_cast<char *>(it.head.next(&it.head, &p));
                // Rebuilding a model from what the iterator visits checks that every entry is
                // reached, in whatever bucket order.
                seen[static_cast<char *>(p.key)] = v;
            }
            EXPECT_EQ(seen, model);
            break;
        }
        }
        ASSERT_EQ(hash_map_get_size(h), model.size());
    }
    hash_map_destroy(h);
}

TEST_F(MapTest, HashMapGrowsAtThirteenthAndTwentySeventhKey) {
    // The expected growth points are where size over buckets first passes 0.75: 12/17 ≈ 0.71 but
    // 13/17 ≈ 0.76, and 26/35 ≈ 0.74 but 27/35 ≈ 0.77. Each new bucket count is twice the old plus
    // one.
    hash_map *h = hash_map_create_default_num_val(hash_int, nullptr);
    ASSERT_NE(h, nullptr);
    for (uintptr_t k = 1; k <= 12; ++k)
        ASSERT_EQ(hash_map_put(h, K(k), K(k * 10)), 0);
    EXPECT_EQ(h->bucket_count, 17u);
    ASSERT_EQ(hash_map_put(h, K(13), K(130)), 0);
    EXPECT_EQ(h->bucket_count, 35u);
    EXPECT_EQ(hash_map_get_size(h), 13u);
    // Every entry must still be found after rehashing into 35 buckets.
    for (uintptr_t k = 1; k <= 13; ++k)
        EXPECT_EQ(U(hash_map_get(h, K(k))), k * 10);
    for (uintptr_t k = 14; k <= 26; ++k)
        ASSERT_EQ(hash_map_put(h, K(k), K(k * 10)), 0);
    EXPECT_EQ(h->bucket_count, 35u);
    ASSERT_EQ(hash_map_put(h, K(27), K(270)), 0);
    EXPECT_EQ(h->bucket_count, 71u);
    ASSERT_EQ(hash_map_put(h, K(27), K(271)), 0); // replacement keeps the size
    EXPECT_EQ(hash_map_get_size(h), 27u);
    for (uintptr_t k = 1; k <= 26; ++k)
        EXPECT_EQ(U(hash_map_get(h, K(k))), k * 10);
    hash_map_destroy(h);
}

// When the larger bucket array cannot be allocated, the put still succeeds and the map stays on
// its old buckets.
TEST_F(MapTest, HashMapThatCannotGrowKeepsEntryAndReportsSuccess) {
    hash_map *h = hash_map_create_default_num_val(hash_int, nullptr);
    ASSERT_NE(h, nullptr);
    for (uintptr_t k = 1; k <= 12; ++k)
        ASSERT_EQ(hash_map_put(h, K(k), K(k)), 0);
    // The first calloc after arming fails; the test counts on it being the grow step's bucket
    // array.
    g_fail_calloc_at = 1; // the new bucket array
    EXPECT_EQ(hash_map_put(h, K(13), K(13)), 0);
    // Disarms in case the put made no calloc at all, so the countdown cannot fire later in the
    // test.
    g_fail_calloc_at = 0;
    EXPECT_EQ(count_messages("Insufficient memory"), 1u);
    EXPECT_EQ(h->bucket_count, 17u);
    EXPECT_EQ(hash_map_get_size(h), 13u);
    for (uintptr_t k = 1; k <= 13; ++k)
        EXPECT_EQ(U(hash_map_get(h, K(k))), k);
    // The next new key grows the table after all.
    EXPECT_EQ(hash_map_put(h, K(14), K(14)), 0);
    EXPECT_EQ(h->bucket_count, 35u);
    for (uintptr_t k = 1; k <= 14; ++k)
        EXPECT_EQ(U(hash_map_get(h, K(k))), k);
    hash_map_destroy(h);
}

TEST_F(MapTest, FailedNodeAllocationLeavesMapUnchanged) {
    linked_map m;
    linked_map_init_num_val(&m, nullptr);
    ASSERT_EQ(linked_map_put(&m, K(1), K(1)), 0);
    // Arms injection so the node for the next new key cannot be allocated.
    g_fail_malloc_at = 1;
    EXPECT_EQ(linked_map_put(&m, K(2), K(2)), -ENOMEM);
    // The error is logged with an [ERR] tag and the function name, and separately with the memory
    // message.
    EXPECT_EQ(count_messages("[ERR]linked_map_put:"), 1u);
    EXPECT_EQ(count_messages(": Insufficient memory."), 1u);
    EXPECT_EQ(linked_map_get_size(&m), 1u);

    // The hash map is created before arming so that the injected failure hits the put, not the
    // creation.
    hash_map *h = hash_map_create_default_num_val(hash_int, nullptr);
    g_fail_malloc_at = 1;
    EXPECT_EQ(hash_map_put(h, K(5), K(5)), -ENOMEM);
    // The hash map reports the same failure through a generic message carrying the numeric error
    // code.
    EXPECT_EQ(count_messages("Error '-12' occurred"), 1u);
    EXPECT_EQ(hash_map_get_size(h), 0u);
    EXPECT_EQ(hash_map_contains_key(h, K(5)), 0);
    hash_map_destroy(h);
    linked_map_clear(&m);
}

TEST_F(MapTest, PutAllStopsAtFirstFailingPut) {
    linked_map src, dst;
    linked_map_init_num_val(&src, nullptr);
    linked_map_init_num_val(&dst, nullptr);
    for (uintptr_t k = 1; k <= 3; ++k)
        linked_map_put(&src, K(k), K(k + 100));
    // The first malloc passes and the second fails; the test expects dst to hold only the first of
    // src's three entries, in src's order, with no rollback.
    g_fail_malloc_at = 2;
    EXPECT_EQ(linked_map_put_all(&dst, &src), -ENOMEM);
    g_fail_malloc_at = 0;
    EXPECT_EQ(entries(&dst), (std::vector<std::pair<uintptr_t, uintptr_t>>{{1, 101}}));
    // A null destination is rejected with -EINVAL before any copying.
    EXPECT_EQ(linked_map_put_all(nullptr, &src), -EINVAL);
    linked_map_clear(&src);
    linked_map_clear(&dst);
}

TEST_F(MapTest, KeysDifferingOnlyInTheHighKeyBitAreDistinct) {
    const uintptr_t low = 5, high = kHighKeyBit | 5;
    // The numeric compare orders by the full key value, so the key with the high bit set sorts
    // after the one without it.
    EXPECT_EQ(map_cmp_numeric_value_keys(K(low), K(high)), -1);
    EXPECT_EQ(map_cmp_numeric_value_keys(K(high), K(low)), 1);

    linked_map m;
    linked_map_init_num_val(&m, nullptr);
    linked_map_put(&m, K(low), K(1));
    linked_map_put(&m, K(high), K(2));
    EXPECT_EQ(linked_map_get_size(&m), 2u);
    EXPECT_EQ(U(linked_map_get(&m, K(high))), 2u);
    linked_map_clear(&m);

    // hash_int puts both in one bucket (same low bits); the bucket still tells
    // them apart.
    hash_map *h = hash_map_create_default_num_val(hash_int, nullptr);
    hash_map_put(h, K(low), K(1));
    hash_map_put(h, K(high), K(2));
    EXPECT_EQ(hash_map_get_size(h), 2u);
    EXPECT_EQ(U(hash_map_get(h, K(low))), 1u);
    EXPECT_EQ(U(hash_map_get(h, K(high))), 2u);
    hash_map_destroy(h);

    // The two longs differ only in kHighKeyBit; keys here are the addresses of the longs, sized by
    // map_get_long_key_size, and the size of 2 shows the map tells their contents apart.
    long a = 7, b = static_cast<long>(kHighKeyBit | 7);
    linked_map lm;
    linked_map_init_key_size_fixed(&lm, map_get_long_key_size(nullptr), nullptr, nullptr);
    linked_map_put(&lm, &a, K(1));
    linked_map_put(&lm, &b, K(2));
    EXPECT_EQ(linked_map_get_size(&lm), 2u);
    linked_map_clear(&lm);
}

TEST_F(MapTest, RemovingEntryWithNullValueKeepsSizeRight) {
    hash_map *h = hash_map_create_default_num_val(hash_int, nullptr);
    // A null value is stored as a real entry; contains_key, not get, shows that it is present.
    ASSERT_EQ(hash_map_put(h, K(3), nullptr), 0);
    EXPECT_EQ(hash_map_contains_key(h, K(3)), 1);
    ASSERT_EQ(hash_map_put(h, K(3), nullptr), 0); // a replacement, not a new entry
    EXPECT_EQ(hash_map_get_size(h), 1u);
    // remove returns null both for a removed null value and for a missing key, so only the size
    // shows which case happened.
    EXPECT_EQ(hash_map_remove(h, K(3)), nullptr);
    EXPECT_EQ(hash_map_get_size(h), 0u);
    EXPECT_EQ(hash_map_contains_key(h, K(3)), 0);
    // A second remove of the now missing key must not decrement the size below zero.
    EXPECT_EQ(hash_map_remove(h, K(3)), nullptr);
    EXPECT_EQ(hash_map_get_size(h), 0u);
    hash_map_destroy(h);
}

// Owned texts carry a serial number behind their NUL, so cleaner calls are
// counted per allocation even when the allocator hands an address out again.
std::map<unsigned, int> &cleaned_serials() {
    static std::map<unsigned, int> c;
    return c;
}
// The serial sits right after the NUL; memcpy reads it because that spot need not be aligned for
// an unsigned. This only works on buffers made by the dup lambda below.
unsigned serial_of(const void *p) {
    unsigned serial;
    const char *s = static_cast<const char *>(p);
    std::memcpy(&serial, s + std::strlen(s) + 1, sizeof serial);
    return serial;
}
// Records the serial before freeing, since the bytes are gone after free.
void serial_free(void *p) {
    ++cleaned_serials()[serial_of(p)];
    std::free(p);
}

TEST_F(MapTest, CleanersRunExactlyOncePerOwnedKeyAndValue) {
    cleaned_serials().clear();
    unsigned next_serial = 0;
    std::set<unsigned> handed_back; // values returned to the caller by remove
    auto dup = [&](const std::string &s) {
        // Layout: the text, its NUL, then the serial. Serials count up from 0, so next_serial is
        // the number of allocations made.
        auto *p = static_cast<char *>(std::malloc(s.size() + 1 + sizeof(unsigned)));
        std::memcpy(p, s.c_str(), s.size() + 1);
        unsigned serial = next_serial++;
        std::memcpy(p + s.size() + 1, &serial, sizeof serial);
        return p;
    };
    hash_map *h =
        hash_map_create_default_custom_cmp(hash_str, map_cmp_str_keys, serial_free, serial_free);
    // 40 entries each own two allocations, serials 0 to 79.
    for (int i = 0; i < 40; ++i)
        hash_map_put(h, dup(text_of("key", i)), dup("v"));
    // Replacing with new key and value pointers cleans the old ones once.
    for (int i = 0; i < 40; i += 3)
        hash_map_put(h, dup(text_of("key", i)), dup("w"));
    // Same key pointer, new value: only the old value is cleaned.
    char *k0 = nullptr;
    {
        hash_map_iterator it;
        hash_map_init_iterator(h, &it);
        map_pair p;
        // Takes whichever key the iterator visits first; its pointer is the map's own, so the put
        // below finds the same key pointer already stored.
        it.head.next(&it.head, &p);
        k0 = static_cast<char *>(p.key);
    }
    hash_map_put(h, k0, dup("x"));
    // Keys 1, 6, ..., 36 are removed with hash_map_remove; their values come back to the test,
    // which frees them with plain free so they are never counted.
    for (int i = 1; i < 40; i += 5) {
        std::string k = text_of("key", i);
        void *v = hash_map_remove(h, k.c_str());
        ASSERT_NE(v, nullptr);
        handed_back.insert(serial_of(v));
        std::free(v);
    }
    // Keys 2, 9, 16, 23, 30 and 37 go through remove_and_free, which releases both key and value
    // through the cleaners.
    for (int i = 2; i < 40; i += 7)
        hash_map_remove_and_free(h, (text_of("key", i)).c_str());
    hash_map_destroy(h);
    // Every allocation not handed back must have been cleaned, and each one exactly once, counting
    // the replacements, removals and the final destroy together.
    EXPECT_EQ(cleaned_serials().size(), next_serial - handed_back.size());
    for (unsigned serial = 0; serial < next_serial; ++serial) {
        auto it = cleaned_serials().find(serial);
        int calls = it == cleaned_serials().end() ? 0 : it->second;
        EXPECT_EQ(calls, handed_back.count(serial) ? 0 : 1) << "allocation " << serial;
    }
}

TEST_F(MapTest, ReplacingRunsOnlyTheCleanersOfWhatIsReplaced) {
    cleaned().clear();
    linked_map m;
    int k1 = 1, v1 = 1, v2 = 2;
    // Keys are compared by their pointer value, and both cleaners only count, since the ints live
    // on the stack.
    linked_map_init_custom_cmp(&m, map_cmp_numeric_value_keys, counting_cleaner, counting_cleaner);
    linked_map_put(&m, &k1, &v1);
    // Putting the very same key and value pointers again must run no cleaner at all.
    linked_map_put(&m, &k1, &v1);
    EXPECT_TRUE(cleaned().empty());
    // Same key pointer with a new value cleans only the old value.
    linked_map_put(&m, &k1, &v2);
    EXPECT_EQ(cleaned(), (std::map<void *, int>{{&v1, 1}}));
    cleaned().clear();
    // remove runs the key cleaner but hands the value back.
    EXPECT_EQ(linked_map_remove(&m, &k1), &v2);
    EXPECT_EQ(cleaned(), (std::map<void *, int>{{&k1, 1}}));
}

TEST_F(MapTest, NumericKeysIncludingZeroAreDistinct) {
    linked_map m;
    // With numeric keys, 0 is an ordinary key even though K(0) is a null pointer.
    linked_map_init_num_val(&m, nullptr);
    linked_map_put(&m, K(5), K(50));
    linked_map_put(&m, K(7), K(70));
    linked_map_put(&m, K(0), K(1));
    EXPECT_EQ(linked_map_get_size(&m), 3u);
    EXPECT_EQ(U(linked_map_get(&m, K(0))), 1u);
    EXPECT_EQ(U(linked_map_get(&m, K(5))), 50u);
    EXPECT_EQ(U(linked_map_get_const(&m, K(7))), 70u);
    linked_map_clear(&m);
}

TEST_F(MapTest, RemoveFirstOfOnlyEntryLeavesEmptyMap) {
    linked_map m;
    linked_map_init_num_val(&m, nullptr);
    linked_map_put(&m, K(1), K(10));
    // Removing the only entry returns its value and must reset both list ends.
    EXPECT_EQ(U(linked_map_remove_first(&m)), 10u);
    EXPECT_EQ(m.first, nullptr);
    EXPECT_EQ(m.last, nullptr);
    EXPECT_EQ(linked_map_get_last(&m), nullptr);
    linked_map_put(&m, K(2), K(20));
    // A put into the emptied map must make its single node both first and last.
    EXPECT_EQ(m.first, m.last);
    EXPECT_EQ(U(linked_map_get_first(&m)), 20u);
    linked_map_clear(&m);
}

TEST_F(MapTest, InsertSortedOrdersAndReplacesInPlace) {
    struct Case {
        int order;
        std::vector<uintptr_t> expected;
    };
    // Order 0 must sort keys descending and order 1 ascending.
    for (const Case &c : {Case{0, {9, 5, 3}}, Case{1, {3, 5, 9}}}) {
        linked_map m;
        linked_map_init_num_val(&m, nullptr);
        for (uintptr_t k : {3, 9, 5})
            ASSERT_EQ(linked_map_insert_sorted(&m, K(k), K(k), nullptr, c.order), 0);
        // Re-inserting key 5 must replace its value where it sits rather than add a second node,
        // so it stays in the middle and the count stays at three.
        ASSERT_EQ(linked_map_insert_sorted(&m, K(5), K(55), nullptr, c.order), 0);
        std::vector<uintptr_t> keys;
        for (auto &e : entries(&m))
            keys.push_back(e.first);
        EXPECT_EQ(keys, c.expected) << "order " << c.order;
        EXPECT_EQ(U(linked_map_get(&m, K(5))), 55u);
        EXPECT_EQ(keys[1], 5u);
        linked_map_clear(&m);
    }
    // A null map is rejected and logged as an invalid queue.
    EXPECT_EQ(linked_map_insert_sorted(nullptr, K(1), K(1), nullptr, 0), -EINVAL);
    EXPECT_EQ(count_messages(": Invalid queue"), 1u);
}

TEST_F(MapTest, HashStrValues) {
    // Exact hash values are pinned, so any change to the hash functions, which would move keys to
    // other buckets, shows here. Empty and null strings both hash to 0.
    EXPECT_EQ(hash_str(""), 0u);
    EXPECT_EQ(hash_str("ab"), 6044u);
    EXPECT_EQ(hash_str(nullptr), 0u);
    EXPECT_EQ(map_get_str_key_size("abc"), 3u);
    EXPECT_EQ(map_get_str_key_size(nullptr), 0u);
    EXPECT_EQ(hash_int(K(42)), 42u);
}

TEST_F(MapTest, HashIteratorSkipsEmptyBucketsAndEndsAtOnceWhenEmpty) {
    // With 10 buckets and identity hashing of these small keys, a key's bucket is its value mod
    // 10.
    hash_map *h = hash_map_create_num_val(hash_int, 10, 0.75, nullptr);
    hash_map_iterator *it = hash_map_get_iterator(h);
    // p starts non-null so the test can see that next on an empty map clears the key.
    map_pair p{K(1), K(1)};
    EXPECT_EQ(it->head.has_next(&it->head), 0);
    EXPECT_EQ(it->head.next(&it->head, &p), nullptr);
    EXPECT_EQ(p.key, nullptr);
    hash_map_destroy_iterator(it);

    hash_map_put(h, K(7), K(70)); // bucket 7
    hash_map_put(h, K(9), K(90)); // bucket 9
    hash_map_put(h, K(17), K(170)); // bucket 7 after 7
    it = hash_map_get_iterator(h);
    // A fresh iterator is already positioned on the first non-empty bucket, skipping buckets 0 to
    // 6.
    EXPECT_EQ(it->bucket, 7u);
    // Values come bucket by bucket, and within bucket 7 in insertion order, before bucket 9.
    EXPECT_EQ(walk_values(&it->head), (std::vector<uintptr_t>{70, 170, 90}));
    hash_map_destroy_iterator(it);
    hash_map_destroy(h);
}

TEST_F(MapTest, IteratorRemoveTwiceRemovesOneEntryAndWarnsOnce) {
    linked_map m;
    linked_map_init_num_val(&m, nullptr);
    for (uintptr_t k = 1; k <= 3; ++k)
        linked_map_put(&m, K(k), K(k));
    linked_map_iterator it;
    linked_map_init_iterator(&m, &it);
    // Removing before any next call is refused with a warning and a null result.
    EXPECT_EQ(it.head.remove(&it.head), nullptr); // not started
    // next accepts a null pair when the caller only needs the value or the position.
    it.head.next(&it.head, nullptr);
    EXPECT_EQ(U(it.head.remove(&it.head)), 1u);
    // A second remove for the same visited entry is refused, so only one entry goes and two
    // warnings are logged in all.
    EXPECT_EQ(it.head.remove(&it.head), nullptr);
    EXPECT_EQ(linked_map_get_size(&m), 2u);
    EXPECT_EQ(count_messages("[WRN]"), 2u);
    EXPECT_EQ(count_messages("Iteration not started or already removed last element"), 2u);
    linked_map_clear(&m);

    SinkRecord::reset();
    hash_map *h = hash_map_create_default_num_val(hash_int, nullptr);
    // With identity hashing, key 0 lands in bucket 0 and is visited first.
    hash_map_put(h, K(0), K(100)); // key 0 can be removed through the iterator too
    hash_map_put(h, K(1), K(101));
    hash_map_iterator hit;
    hash_map_init_iterator(h, &hit);
    hit.head.next(&hit.head, nullptr);
    EXPECT_EQ(U(hit.head.remove(&hit.head)), 100u);
    EXPECT_EQ(hit.head.remove(&hit.head), nullptr);
    EXPECT_EQ(count_messages("Iteration not started or already removed last element"), 1u);
    EXPECT_EQ(hash_map_get_size(h), 1u);
    // The iterator stays usable after its remove and goes on to the remaining entry.
    EXPECT_EQ(walk_values(&hit.head), (std::vector<uintptr_t>{101}));
    hash_map_destroy(h);
}

TEST_F(MapTest, ForEachVisitsInOrderWithPredecessor) {
    linked_map m;
    linked_map_init_num_val(&m, nullptr);
    for (uintptr_t k = 1; k <= 3; ++k)
        linked_map_put(&m, K(k), K(k * 10));
    std::vector<std::pair<uintptr_t, uintptr_t>> seen;
    linked_map_for_each_prev(
        &m,
        [](void *pk, void *, void *k, void *, void *user) {
            static_cast<decltype(seen) *>(user)->emplace_back(U(pk), U(k));
            return 0;
        },
        &seen);
    // The first entry is passed a null predecessor key; each later one gets the key before it.
    EXPECT_EQ(seen, (std::vector<std::pair<uintptr_t, uintptr_t>>{{0, 1}, {1, 2}, {2, 3}}));
    linked_map_clear(&m);

    // With 4 buckets, 1 and 5 share bucket 1 in insertion order and 2 sits in bucket 2; three
    // entries in four buckets do not reach a growth the test expects.
    hash_map *h = hash_map_create_num_val(hash_int, 4, 0.75, nullptr);
    hash_map_put(h, K(2), K(2));
    hash_map_put(h, K(1), K(1));
    hash_map_put(h, K(5), K(5));
    std::vector<uintptr_t> keys;
    hash_map_for_each(
        h,
        [](void *k, void *, void *user) {
            static_cast<std::vector<uintptr_t> *>(user)->push_back(U(k));
            return 0;
        },
        &keys);
    EXPECT_EQ(keys, (std::vector<uintptr_t>{1, 5, 2}));
    // A null callback is rejected and logged rather than called.
    hash_map_for_each(h, nullptr, nullptr);
    EXPECT_EQ(count_messages(": Invalid params"), 1u);
    hash_map_destroy(h);
}

// Counts the call, then hands the pointer on to the library's cleaner.
template <void (*Cleaner)(void *)>
void counted(void *p) {
    // Each instantiation is a distinct plain function, so it can be passed as a C cleaner while
    // still counting calls.
    ++cleaned()[p];
    Cleaner(p);
}

TEST_F(MapTest, NestedMapCleanersReleaseInnerMaps) {
    cleaned().clear();
    // The inner map lives on the heap because the outer map's value cleaner is given ownership of
    // it.
    auto *inner = static_cast<linked_map *>(std::malloc(sizeof(linked_map)));
    linked_map_init_num_val(inner, counted<map_cleaner_mem_free>);
    void *leaf = std::malloc(8);
    linked_map_put(inner, K(1), leaf);
    hash_map *outer = hash_map_create_default_num_val(hash_int, counted<map_cleaner_linked_maps>);
    hash_map_put(outer, K(1), inner);
    hash_map *outer2 = hash_map_create_default_num_val(hash_int, counted<map_cleaner_hash_maps>);
    hash_map_put(outer2, K(1), outer);
    // Destroying the outermost map drives the chain: its cleaner gets outer, whose cleaner gets
    // inner, whose cleaner gets leaf.
    hash_map_destroy(outer2);
    // Each level ran its cleaner once on what it held; the leak sanitizer
    // reports any memory they left behind.
    EXPECT_EQ(cleaned(), (std::map<void *, int>{{outer, 1}, {inner, 1}, {leaf, 1}}));
}

TEST_F(MapTest, NullContainersAndBadParametersAreRejected) {
    EXPECT_EQ(linked_map_put(nullptr, K(1), K(1)), -EINVAL);
    EXPECT_EQ(linked_map_get(nullptr, K(1)), nullptr);
    EXPECT_EQ(linked_map_contains_key(nullptr, K(1)), 0);
    EXPECT_EQ(linked_map_remove(nullptr, K(1)), nullptr);
    // A null map makes remove_and_free report 0 removed, not an error code.
    EXPECT_EQ(linked_map_remove_and_free(nullptr, K(1)), 0);
    EXPECT_EQ(linked_map_get_size(nullptr), 0u);
    EXPECT_EQ(linked_map_get_iterator(nullptr), nullptr);
    // Clearing and destroying null containers must simply return.
    linked_map_clear(nullptr);
    EXPECT_EQ(hash_map_put(nullptr, K(1), K(1)), -EINVAL);
    EXPECT_EQ(hash_map_get(nullptr, K(1)), nullptr);
    EXPECT_EQ(hash_map_get_size(nullptr), 0u);
    hash_map_destroy(nullptr);

    SinkRecord::reset();
    // A null hash function, 0 buckets and a 0.0 load factor are each rejected with one logged
    // message.
    EXPECT_EQ(hash_map_create_default_num_val(nullptr, nullptr), nullptr);
    EXPECT_EQ(hash_map_create_num_val(hash_int, 0, 0.75, nullptr), nullptr);
    EXPECT_EQ(hash_map_create_num_val(hash_int, 17, 0.0, nullptr), nullptr);
    EXPECT_EQ(count_messages(": Invalid params"), 3u);

    map_iterator bad{nullptr, nullptr, nullptr, nullptr};
    linked_map m;
    linked_map_init_num_val(&m, nullptr);
    linked_map_iterator it;
    linked_map_init_iterator(&m, &it);
    // Clearing self makes the head invalid; next must reject it and return null rather than
    // dereference it.
    it.head.self = nullptr;
    EXPECT_EQ(it.head.next(&it.head, nullptr), nullptr);
    // A head whose fields are all null is likewise rejected, giving the second invalid-iterator
    // message.
    EXPECT_EQ(it.head.has_next(&bad), 0);
    EXPECT_EQ(count_messages(": Invalid iterator"), 2u);
}

} // namespace
