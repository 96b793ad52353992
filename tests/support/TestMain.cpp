// SPDX-License-Identifier: GPL-3.0-or-later
#include "TestSupport.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // Runs before Google Test starts, so every test already sees the temporary home.
    kanvo::test::isolateHome();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
