// Power loss at every single NAND operation of a sequence of sets and
// deletes that makes the store recycle: after each cut a new start finds
// every value either as it was before the interrupted operation or as that
// operation would have left it, and the store takes new writes.
#include <map>

#include "store/tests/store_fixture.h"

namespace store_test {
namespace {

struct Step {
    uint32_t id;
    size_t size; // 0: delete
    uint32_t seed;
};

std::vector<Step> make_sequence() {
    std::vector<Step> steps;
    const size_t sizes[] = {200, 1500, 2100, 5000, 700, 9000, 3000, 40};
    for (uint32_t i = 0; i < 300; i++) {
        Step s{1 + (i * 5) % 6, sizes[(i * 3 + i / 7) % 8], i + 1};
        if (i % 11 == 10)
            s.size = 0;
        steps.push_back(s);
    }
    return steps;
}

constexpr const char *ABSENT = "error -2";

class PowerLoss : public StoreTest, public ::testing::WithParamInterface<Backend> {
protected:
    void SetUp() override {
        backend = GetParam();
        make_chip(8, 1, 6);
    }

    // Every cut over the direct back-end; a sample of them over the driver,
    // which is slower by its register-level models.
    uint64_t stride() const { return backend == Backend::DRIVER ? 23 : 1; }

    std::string value_of(const Step &s) { return s.size ? text(s.size, s.seed) : ABSENT; }

    // Runs the sequence; the index of the step during which power went off,
    // or -1.
    int run(const std::vector<Step> &steps, const std::vector<std::string> &values) {
        for (size_t i = 0; i < steps.size(); i++) {
            int r = steps[i].size ? put(steps[i].id, values[i]) : erase(steps[i].id);
            if (!chip->powered())
                return int(i);
            EXPECT_EQ(r, 0) << "step " << i;
        }
        return -1;
    }
};

TEST_P(PowerLoss, EveryCutLeavesEachValueOldOrNewAndTheStoreWritable) {
    const auto steps = make_sequence();
    std::vector<std::string> values;
    for (const Step &s : steps)
        values.push_back(value_of(s));
    ASSERT_EQ(open_store(), 0);
    const uint64_t ops_at_open = chip->counters().programs + chip->counters().erases;
    ASSERT_EQ(run(steps, values), -1);
    const uint64_t total = chip->counters().programs + chip->counters().erases - ops_at_open;
    // The sequence makes the store recycle more than once.
    ASSERT_GE(chip->counters().erases, 6u + 6u);
    ASSERT_GT(total, 400u);

    // The values after each step.
    std::vector<std::map<uint32_t, std::string>> after(steps.size() + 1);
    for (uint32_t id = 1; id <= 6; id++)
        after[0][id] = ABSENT;
    for (size_t i = 0; i < steps.size(); i++) {
        after[i + 1] = after[i];
        after[i + 1][steps[i].id] = values[i];
    }

    std::vector<std::string> fresh;
    for (uint32_t id = 1; id <= 6; id++)
        fresh.push_back(text(1000 + id * 300, 9000 + id));
    for (uint64_t cut = 0; cut < total; cut += stride()) {
        SCOPED_TRACE("power cut after " + std::to_string(cut) + " operations");
        make_chip(8, 1, 6);
        ASSERT_EQ(open_store(), 0);
        chip->power_cut_after(cut);
        int step = run(steps, values);
        ASSERT_GE(step, 0);
        console();

        ASSERT_EQ(open_store(), 0);
        for (uint32_t id = 1; id <= 6; id++) {
            std::string got = get(id);
            const std::string &old_value = after[size_t(step)][id];
            const std::string &new_value = after[size_t(step) + 1][id];
            if (got != old_value && got != new_value) {
                ADD_FAILURE() << "ID " << id << " after a cut in step " << step << ": "
                              << got.size() << " bytes, neither old (" << old_value.size()
                              << ") nor new (" << new_value.size() << ")";
            }
        }
        // The store goes on: new values, read back now and after a restart.
        for (uint32_t id = 1; id <= 6; id++)
            ASSERT_EQ(put(id, fresh[id - 1]), 0) << "ID " << id;
        ASSERT_EQ(open_store(), 0);
        for (uint32_t id = 1; id <= 6; id++)
            ASSERT_EQ(get(id), fresh[id - 1]) << "ID " << id;
        ASSERT_EQ(chip->counters().violations, 0u);
        console();
        if (HasFailure())
            break;
    }
}

TEST_P(PowerLoss, CutWhileAFreshChipIsFormattedIsFinishedAtTheNextStart) {
    for (uint64_t cut = 0; cut < 12; cut++) {
        SCOPED_TRACE("power cut after " + std::to_string(cut) + " operations");
        make_chip(8, 1, 6);
        chip->power_cut_after(cut);
        open_store();
        ASSERT_EQ(open_store(), 0);
        EXPECT_EQ(olm::count_free_blocks(&ctx()), 6);
        ASSERT_EQ(put(1, "value"), 0);
        ASSERT_EQ(open_store(), 0);
        EXPECT_EQ(get(1), "value");
        console();
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, PowerLoss, ::testing::Values(Backend::DIRECT, Backend::DRIVER),
                         backend_name);

} // namespace
} // namespace store_test
