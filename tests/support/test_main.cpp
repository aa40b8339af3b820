/*
 * Sets the process's time zone before GoogleTest starts, then runs the tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "tests/support/fake_clock.h"

int main(int argc, char** argv) {
  setenv("TZ", fake_clock::kTimeZone, 1);
  tzset();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
