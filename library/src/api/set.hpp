// The public question set: named questions asked together about each record, read from a
// question-set document (as text or from a file) or built from public questions one by one.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/error.hpp"
#include "api/question.hpp"
#include "core/question_set.hpp"

namespace corvantis::api::set {

// The fixed texts of this module.
namespace messages {
inline constexpr std::string_view kKinds = "a question set takes decide, choose, tag, and score questions";
inline constexpr std::string_view kModel = "a question set member takes no model; the engine names it";
inline constexpr std::string_view kProfile = "a question set member takes no profile; name it on the set";
// The word that names a question-set file in the reader's refusals.
inline constexpr std::string_view kFileWord = "question set";
}  // namespace messages

class QuestionSet {
 public:
  // A question-set document; a broken one is a usage error.
  static std::expected<QuestionSet, error::Error> from_json(std::string_view text);
  // The same, read from a file: an unreadable file, and a broken document, are local errors.
  static std::expected<QuestionSet, error::Error> load(std::filesystem::path path);

  const core::question_set::QuestionSet& core() const { return set_; }

  friend bool operator==(const QuestionSet&, const QuestionSet&) = default;

 private:
  explicit QuestionSet(core::question_set::QuestionSet set) : set_(std::move(set)) {}
  friend class QuestionSetBuilder;

  core::question_set::QuestionSet set_;
};

// Named public questions, in the order they were added.
class QuestionSetBuilder {
 public:
  using Member = std::pair<std::string, question::Question>;

  // The builder with the member added. A find or rank question, a question naming a model or a
  // profile, a name of other characters than `a`-`z`, `0`-`9` and `_`, and a name already taken
  // are refused, in that order; the builder and the question are dropped then.
  std::expected<QuestionSetBuilder, error::Error> question(std::string name, question::Question question) &&;

  // The set of the members, each with its core question and threshold; their batch settings and
  // kinds stay behind. An empty builder is refused.
  std::expected<QuestionSet, error::Error> build() &&;

  const std::vector<Member>& members() const { return members_; }

 private:
  std::vector<Member> members_;
};

}  // namespace corvantis::api::set
