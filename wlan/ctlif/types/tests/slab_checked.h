// A fixture base for cases on slab memory: each case starts with no allocation
// failure armed and an empty test log, and must free every block it took.
#pragma once

#include <vekcsock/slab.h>
#include <vekcsock/vekcsock_test.h>

#include <gtest/gtest.h>

template <class Base = ::testing::Test>
class SlabChecked : public Base {
protected:
    void SetUp() override {
        slab_test_fail_nth(0);
        clogmod_test_log_clear();
        live = slab_test_live_count(nullptr);
    }
    void TearDown() override {
        slab_test_fail_nth(0);
        EXPECT_EQ(slab_test_live_count(nullptr), live) << "blocks left allocated";
    }
    long live = 0;
};
