// Test main: runs the library start-up before any test.
#include <gtest/gtest.h>

#include "startup/startup.hpp"

int main(int argc, char** argv) {
  morva::EnsureStarted();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
