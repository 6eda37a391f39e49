// The request writer when memory runs out: the failure comes back as the writer's message text,
// like every other JSON text the pipeline writes, and is never thrown at the caller.
#include "core/adapters/ostrivel/request.hpp"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "core/pack.hpp"
#include "core/plan.hpp"
#include "core/render.hpp"
#include "questions.hpp"
#include "support/failing_new.hpp"

namespace {

namespace request = corvantis::core::adapters::ostrivel::request;
using corvantis::core::json::Json;
using corvantis::core::plan::Plan;
using corvantis::core::text::Evidence;
using namespace wire_test;
using corvantis::testing::failing_new::Failing;

constexpr std::size_t kLarge = 1 << 20;

TEST(RequestMemory, AFailedAllocationIsTheWritersMessageText) {
  const std::string big(kLarge, 'x');
  const Plan plan = Plan::make(Evidence::text(big).value(), "ozm-1.13.0", false, {decide("Is it big?")}).value();
  const Json value(big);
  const std::string wanted = std::bad_alloc().what();

  Failing failing(kLarge / 2);
  std::expected<request::Parts, std::string> parts = std::unexpected(std::string());
  std::expected<std::string, std::string> text, model;
  std::optional<std::string> line;
  EXPECT_NO_THROW(parts = request::parts(plan));
  EXPECT_NO_THROW(text = request::written(value));
  EXPECT_NO_THROW(model = corvantis::core::pack::model_json(big));
  EXPECT_NO_THROW(line = corvantis::core::render::json_line(value));
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error(), wanted);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), wanted);
  ASSERT_FALSE(model.has_value());
  EXPECT_EQ(model.error(), wanted);
  EXPECT_EQ(line, std::nullopt);
}

// Many wire questions: the list of their texts outgrows the limit while each text fits.
TEST(RequestMemory, AFailedAllocationOfTheQuestionListIsTheSameFailure) {
  std::vector<corvantis::core::question::Label> labels;
  for (int i = 0; i < 20; ++i) labels.push_back(plain("label " + std::to_string(i)));
  std::vector<corvantis::core::question::Question> questions;
  for (int i = 0; i < 200; ++i) questions.push_back(tag("Which " + std::to_string(i) + "?", labels));
  const Plan plan = Plan::make(Evidence::text("short").value(), "ozm-1.13.0", false, std::move(questions)).value();
  Failing failing(64 * 1024);
  std::expected<request::Parts, std::string> parts = std::unexpected(std::string());
  EXPECT_NO_THROW(parts = request::parts(plan));
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error(), std::bad_alloc().what());
}

}  // namespace
