#include "core/adapters/ostrivel/request.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

namespace request = corvantis::core::adapters::ostrivel::request;

// The byte count the packer relies on: 34 + |S| + |M| + per question digits(p+1) + 4 + l + comma.
std::size_t size_rule(std::size_t state, std::size_t model, const std::vector<std::string>& questions) {
  std::size_t size = 34 + state + model;
  for (std::size_t p = 0; p < questions.size(); ++p) {
    size += std::to_string(p + 1).size() + 4 + questions[p].size() + (p > 0 ? 1 : 0);
  }
  return size;
}

TEST(RequestJoin, WritesTheBodyByteForByte) {
  const std::vector<std::string> one = {
      R"({"type":"noul","instructions":"Is this a billing problem?","criteria":{"true":"money is involved"}})"};
  const std::string body = request::join(R"("The invoice was charged twice.")", R"("ozm-1.13.0")", one);
  EXPECT_EQ(body,
            R"({"state":"The invoice was charged twice.","model":"ozm-1.13.0","questions":{"q1":{"type":"noul",)"
            R"("instructions":"Is this a billing problem?","criteria":{"true":"money is involved"}}}})");
  EXPECT_EQ(body.size(), 182u);
  EXPECT_EQ(body.size(), size_rule(32, 12, one));

  const std::vector<std::string> none;
  EXPECT_EQ(request::join("S", "M", none), R"({"state":S,"model":M,"questions":{}})");
  EXPECT_EQ(request::join("S", "M", none).size(), 34u + 2);
}

TEST(RequestJoin, NamesQuestionsByPositionAndKeepsTheSizeRule) {
  for (std::size_t n : {1u, 2u, 9u, 10u, 11u, 99u, 100u, 101u}) {
    std::vector<std::string> questions;
    for (std::size_t i = 0; i < n; ++i) questions.push_back("{\"i\":" + std::to_string(i * 37 % 1000) + "}");
    const std::string body = request::join(R"({"a":[1,2]})", R"("m")", questions);
    EXPECT_EQ(body.size(), size_rule(11, 3, questions)) << n;
    EXPECT_NE(body.find("\"q" + std::to_string(n) + "\":" + questions.back() + "}}"), std::string::npos);
    if (n >= 10) {
      EXPECT_NE(body.find(R"("q9":{"i":296},"q10":{"i":333})"), std::string::npos);
    }
  }
}

TEST(RequestJoin, TakesAnyItemThroughAProjection) {
  struct Ask {
    std::shared_ptr<const std::string> text;
  };
  const std::vector<Ask> asks = {{std::make_shared<const std::string>("1")},
                                 {std::make_shared<const std::string>("[2]")}};
  EXPECT_EQ(request::join("S", "M", asks, [](const Ask& a) -> const std::string& { return *a.text; }),
            R"({"state":S,"model":M,"questions":{"q1":1,"q2":[2]}})");
}

}  // namespace
