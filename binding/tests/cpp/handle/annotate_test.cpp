// The Python value of `_Engine.annotate` and the failure of a record text that does not load.
#include "handle/annotate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "embed/embed.hpp"
#include "errors.hpp"
#include "result.hpp"

namespace corvantis::binding::handle {
namespace {

namespace embed = testing::embed;
using core::json::Json;

// The module is built once for the whole suite and kept behind a static pointer that every test
// shares.
class Annotate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    py::Result<py::Ref> made = embed::fresh_module();
    ASSERT_TRUE(made) << embed::describe(made.error());
    module_ = new py::Ref(std::move(*made));
  }
  static py::Ref* module_;
};

// This stays null until `SetUpTestSuite` runs.
py::Ref* Annotate::module_ = nullptr;

// `records` follows the number of lines, and a single detail event is added, so the tests can
// trace both into Python.
result::Completed<std::vector<std::string>> completed(std::vector<std::string> lines) {
  result::Facts facts;
  facts.records = static_cast<std::uint64_t>(lines.size());
  facts.requests_sent = 1;
  facts.seconds = 0.25;
  result::Completed<std::vector<std::string>> made{facts, std::move(lines), {}};
  made.details.push_back(Json(Json::Object{{"index", 0}}));
  return made;
}

// Each line becomes a separate dict that keeps the JSON key order. Assigning to `first` proves it
// is mutable.
TEST_F(Annotate, EachRecordLoadsIntoItsOwnMutableDict) {
  py::Result<py::Ref> call = result::converted(
      completed({R"({"spam":true,"colour":{"failed":{"kind":"backend","cause":"wrong_kind"}}})", R"({"spam":null})"}),
      [](const std::vector<std::string>& lines) { return annotate_value(lines); });
  ASSERT_TRUE(call) << embed::describe(call.error());
  EXPECT_EQ(embed::run(R"(
first, second = call.value
assert type(first) is dict and list(first) == ['spam', 'colour']
assert first['colour'] == {'failed': {'kind': 'backend', 'cause': 'wrong_kind'}}
assert second == {'spam': None}
first['spam'] = 1
assert call.facts['records'] == 2 and len(call.details) == 1
)",
                       {{"call", call->get()}}),
            "");
}

// The second line is not JSON. The conversion fails as a LocalError whose cause is the
// JSONDecodeError, and it still carries the call's facts and details.
TEST_F(Annotate, ARecordThatIsNotJsonIsALocalFailureWithTheCallsFacts) {
  py::Result<py::Ref> call = result::converted(completed({R"({"spam":true})", "not json"}),
                                               [](const auto& lines) { return annotate_value(lines); });
  ASSERT_FALSE(call);
  EXPECT_EQ(embed::run(R"(
import json
assert type(e) is m.LocalError, type(e)
assert str(e) == 'the completed result could not be rebuilt'
assert e.kind == 'local' and e.retryable is False
assert type(e.__cause__) is json.JSONDecodeError
assert e.facts['records'] == 2 and e.facts['requests_sent'] == 1
assert len(e.details) == 1 and e.details[0]['index'] == 0
)",
                       {{"e", call.error().get()}, {"m", module_->get()}}),
            "");
}

}  // namespace
}  // namespace corvantis::binding::handle
