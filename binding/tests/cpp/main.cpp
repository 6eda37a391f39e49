// The main of every embedded-interpreter test: the interpreter starts in a global environment,
// so listing the tests starts none.
#include <gtest/gtest.h>

#include "embed/embed.hpp"

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { corvantis::testing::embed::start(); }
  void TearDown() override { EXPECT_TRUE(corvantis::testing::embed::finish()); }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new Interpreter);
  return RUN_ALL_TESTS();
}
