/*
 * Sets the test time zone, then lets googletest run the suite.
 */
#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

int main(int argc, char** argv) {
  fake_clock::use_test_zone();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
