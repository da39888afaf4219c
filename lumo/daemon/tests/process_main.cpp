// The process tests' main: the shared set-up first.
#include "daemon_fixture.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new lumotest::World);
    return RUN_ALL_TESTS();
}
