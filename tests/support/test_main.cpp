// Entry point of every test binary: enters the sandbox first, while the process has one thread.
#include <gtest/gtest.h>

#include <cstring>

#include "sandbox.h"

int main(int argc, char** argv) {
    // Listing the tests (CTest's discovery) touches nothing, so it needs no sandbox.
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        listing = listing || strcmp(argv[i], "--gtest_list_tests") == 0;
    }
    if (!listing) {
        sandbox::enter();
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
