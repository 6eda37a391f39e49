/*
 * Builds question sets by parsing JSON text or a file, or member by member through a builder that
 * checks each question before accepting it. A parse error from text is refused with the parser's
 * error, while one from a file becomes a local error carrying its message. `build` hands the
 * collected members to the core set as parts and empties the builder.
 */
#include "api/set.hpp"

#include <algorithm>

#include "api/question_file.hpp"

namespace corvantis::api::set {

namespace {

namespace core_set = core::question_set;
using error::Error;
using question::Kind;

// Spells the unexpected value for a given success type.
template <class T>
std::expected<T, Error> fail(Error error) {
  return std::unexpected(std::move(error));
}

}  // namespace

std::expected<QuestionSet, Error> QuestionSet::from_json(std::string_view text) {
  auto set = core_set::QuestionSet::parse(text);
  if (!set) return fail<QuestionSet>(Error::refused(std::move(set.error())));
  return QuestionSet(*std::move(set));
}

std::expected<QuestionSet, Error> QuestionSet::load(std::filesystem::path path) {
  // A failure to load the file is passed on unchanged.
  auto text = question_file::load_text(path, messages::kFileWord);
  if (!text) return fail<QuestionSet>(std::move(text.error()));
  auto set = core_set::QuestionSet::parse(*text);
  if (!set) return fail<QuestionSet>(Error::of(error::Kind::Local, set.error().message()));
  return QuestionSet(*std::move(set));
}

std::expected<QuestionSetBuilder, Error> QuestionSetBuilder::question(std::string name,
                                                                      question::Question question) && {
  const Kind kind = question.kind();
  // Rank, find and find-none questions cannot join a set, and neither can one carrying its own
  // model or profile.
  if (kind == Kind::Rank || kind == Kind::Find || kind == Kind::FindNone) {
    return fail<QuestionSetBuilder>(Error::usage(std::string(messages::kKinds)));
  }
  if (question.model()) return fail<QuestionSetBuilder>(Error::usage(std::string(messages::kModel)));
  if (question.profile()) return fail<QuestionSetBuilder>(Error::usage(std::string(messages::kProfile)));
  if (auto checked = core_set::check_name(name); !checked) {
    return fail<QuestionSetBuilder>(Error::refused(std::move(checked.error())));
  }
  // Names must be unique; each new name is compared against every member added so far.
  if (std::ranges::any_of(members_, [&](const Member& member) { return member.first == name; })) {
    return fail<QuestionSetBuilder>(
        Error::refused(core_set::QuestionSetError(core_set::QuestionSetError::Duplicate{name})));
  }
  members_.emplace_back(std::move(name), std::move(question));
  // The builder moves into the result, so chained calls continue on the returned value.
  return std::move(*this);
}

std::expected<QuestionSet, Error> QuestionSetBuilder::build() && {
  std::vector<core_set::Part> parts;
  parts.reserve(members_.size());
  for (Member& member : members_) {
    // Each part takes the member's moved-out name, its core question and its threshold.
    parts.push_back(core_set::Part{std::move(member.first), member.second.core(), member.second.threshold()});
  }
  // The names have been moved out, so the members are cleared, leaving an empty builder.
  members_.clear();
  // The core set may still refuse the parts as a whole.
  auto set = core_set::QuestionSet::from_parts(std::move(parts));
  if (!set) return fail<QuestionSet>(Error::refused(std::move(set.error())));
  return QuestionSet(*std::move(set));
}

}  // namespace corvantis::api::set
