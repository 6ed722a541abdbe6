// The main of test programs that talk to the simulated world: one world for all their tests.
#include <gtest/gtest.h>

#include "doh_world.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new varnix::testing::WorldEnvironment);
  return RUN_ALL_TESTS();
}
