/*
 * Smoke test: a freshly made binding module loads and names `CorvantisError` first in its
 * `__all__`.
 */
#include "lib.hpp"

#include <gtest/gtest.h>

#include "embed/embed.hpp"

namespace corvantis::binding {
namespace {

namespace embed = testing::embed;

TEST(Smoke, FreshModule) {
  py::Result<py::Ref> module = embed::fresh_module();
  ASSERT_TRUE(module) << embed::describe(module.error());
  EXPECT_EQ(embed::run("assert m.__all__[0] == 'CorvantisError', m.__all__", {{"m", module->get()}}), "");
}

}  // namespace
}  // namespace corvantis::binding
