/*
 * Tests the Python Tally type built by tally_class: the docstring it stores, and that facts
 * finished on the core tally it holds show up through the Python facts attribute. The second test
 * reaches the held core tally through py::Class<PyTally>::from, finishes one call on a copy of it,
 * then runs a Python snippet with the object bound to t.
 */
#include "tally.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "embed/embed.hpp"

namespace corvantis::binding::tally {
namespace {

namespace embed = testing::embed;

TEST(Tally, TheDocstringAsStored) {
  py::Result<py::Ref> type = tally_class(nullptr);
  ASSERT_TRUE(type);
  // The stored doc is only CPython's text-signature block: a signature line, the "--" marker and a
  // blank line, with no body text after it.
  EXPECT_EQ(std::string_view(reinterpret_cast<PyTypeObject*>(type->get())->tp_doc), "Tally()\n--\n\n");
}

TEST(Tally, FactsFollowTheCoreTallyItHolds) {
  py::Result<py::Ref> type = tally_class(nullptr);
  ASSERT_TRUE(type);
  py::Result<py::Ref> object = py::call(type->get());
  ASSERT_TRUE(object) << embed::describe(object.error());
  PyTally* held = py::Class<PyTally>::from(object->get());
  ASSERT_NE(held, nullptr);

  // A call handed the tally ends: its facts are added to the same core tally.
  api::results::call::Facts facts;
  facts.records = 3;
  facts.requests_sent = 2;
  facts.cache_answers = 1;
  facts.input_tokens = 10;
  facts.output_tokens = 4;
  facts.estimated_cost_usd = "0.000120";
  facts.model = "ozm-1.13.0";
  // The copy must share its totals with the object's tally, because the snippet below reads
  // through the object what is finished on the copy.
  const api::results::tally::Tally shared = held->tally;
  // start() opens a call's span and finish adds the facts to it; the assertion requires that
  // adding succeeded.
  ASSERT_TRUE(shared.start().finish(facts));
  // The snippet returns an empty string when every assertion holds. The keys are checked in sorted
  // order, and seconds comes from the tally's own span, so only its type and sign are checked.
  EXPECT_EQ(embed::run("f = t.facts\n"
                       "assert list(f) == ['cache_answers', 'estimated_cost_usd', 'input_tokens', 'model',\n"
                       "                   'output_tokens', 'records', 'requests_sent', 'seconds'], list(f)\n"
                       "assert (f['records'], f['requests_sent'], f['cache_answers']) == (3, 2, 1)\n"
                       "assert (f['input_tokens'], f['output_tokens']) == (10, 4)\n"
                       "assert f['estimated_cost_usd'] == '0.000120' and f['model'] == 'ozm-1.13.0'\n"
                       "assert type(f['seconds']) is float and f['seconds'] >= 0.0\n",
                       {{"t", object->get()}}),
            "");
}

}  // namespace
}  // namespace corvantis::binding::tally
