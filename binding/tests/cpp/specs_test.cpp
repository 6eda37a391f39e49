// What `_Recognize._build` and `_Relate._build` hand the public builders.
#include "specs.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "embed/embed.hpp"

namespace corvantis::binding::asked {
namespace {

namespace embed = testing::embed;

// One module serves the whole suite. It is held through a raw pointer that SetUpTestSuite makes
// once and that is never freed, so it outlives every test.
class Specs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    py::Result<py::Ref> made = embed::fresh_module();
    ASSERT_TRUE(made) << embed::describe(made.error());
    module_ = new py::Ref(std::move(*made));
  }
  // Evaluates `expression` with the module bound to `m`. On failure it records a non-fatal failure
  // and returns an empty Ref, and the caller's null check on the spec then stops the test.
  static py::Ref built(std::string_view expression) {
    py::Result<py::Ref> made = embed::evaluate(expression, {{"m", module_->get()}});
    if (!made) ADD_FAILURE() << expression << ": " << embed::describe(made.error());
    return made ? std::move(*made) : py::Ref();
  }
  static py::Ref* module_;
};

py::Ref* Specs::module_ = nullptr;

TEST_F(Specs, RecognizeBuildKeepsKindsRulesAndCutsInOrder) {
  const py::Ref made = built(
      "m._Recognize._build([('person', 'a human'), ('org', None)], "
      "[('works_for', 'person', 'org', False), ('knows', 'person', 'person', True)], 0.25, 0.75)");
  // `recognize_of` gives null for an object that is not a Recognize spec, as the Relate test below
  // checks.
  const Recognize* spec = recognize_of(made.get());
  ASSERT_NE(spec, nullptr);
  const auto& held = spec->held;
  ASSERT_EQ(held.kinds.size(), 2u);
  EXPECT_EQ(held.kinds[0].name, "person");
  // A description string gives a set optional; None gives an empty one.
  EXPECT_TRUE(held.kinds[0].description.has_value());
  EXPECT_EQ(held.kinds[1].name, "org");
  EXPECT_FALSE(held.kinds[1].description.has_value());
  ASSERT_EQ(held.relations.size(), 2u);
  // The fourth item False: one way, from the kind named second to the kind named third.
  EXPECT_EQ(held.relations[0].name, "works_for");
  EXPECT_EQ(held.relations[0].source, "person");
  EXPECT_EQ(held.relations[0].target, "org");
  EXPECT_FALSE(held.relations[0].either);
  EXPECT_TRUE(held.relations[1].either);
  // The two trailing numbers become cut thresholds, the first for kinds and the second for
  // relations.
  EXPECT_EQ(held.threshold, core::threshold::Threshold{core::threshold::Threshold::Cut{0.25}});
  EXPECT_EQ(held.relation_threshold, core::threshold::Threshold{core::threshold::Threshold::Cut{0.75}});
}

TEST_F(Specs, RelateBuildKeepsRulesAndCut) {
  const py::Ref made = built("m._Relate._build((('works_for', 'person', 'org', True),), 1)");
  const Relate* spec = relate_of(made.get());
  ASSERT_NE(spec, nullptr);
  ASSERT_EQ(spec->held.relations.size(), 1u);
  EXPECT_TRUE(spec->held.relations[0].either);
  // The integer 1 is accepted and held as a cut of 1.0.
  EXPECT_EQ(spec->held.threshold, core::threshold::Threshold{core::threshold::Threshold::Cut{1.0}});
  EXPECT_EQ(recognize_of(made.get()), nullptr);
}

}  // namespace
}  // namespace corvantis::binding::asked
