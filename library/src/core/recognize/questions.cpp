#include "core/recognize/questions.hpp"

#include <algorithm>
#include <utility>

#include "core/json.hpp"

namespace corvantis::core::recognize::questions {
namespace {

bool boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

question::Label label(std::string_view name, std::string_view description) {
  return {std::string(name), *text::Description::make(json::Json(description))};
}

}  // namespace

Context context(std::size_t first, std::size_t last, std::size_t n) {
  return {first > kContext ? first - kContext : 0, std::min(last + kContext, n - 1)};
}

std::string_view stretch(std::string_view text, std::size_t from, std::size_t to) {
  if (from > to || to > text.size() || !boundary(text, from) || !boundary(text, to)) return {};
  return text.substr(from, to - from);
}

std::string marked(std::string_view text, std::span<const Piece> tokens, std::size_t first, std::size_t last,
                   bool ellipsis) {
  const std::size_t n = tokens.size();
  if (first >= n || last >= n) return std::string(texts::kOpen) + std::string(texts::kClose);
  const auto [context_first, context_last] = context(first, last, n);
  const std::string_view before = stretch(text, tokens[context_first].byte_start, tokens[first].byte_start);
  const std::string_view span = stretch(text, tokens[first].byte_start, tokens[last].byte_end);
  const std::string_view after = stretch(text, tokens[last].byte_end, tokens[context_last].byte_end);
  const bool prefix = ellipsis && context_first > 0;
  const bool suffix = ellipsis && context_last != n - 1;

  std::string out;
  out.reserve(before.size() + span.size() + after.size() + 2 * texts::kEllipsis.size() + 4);
  if (prefix) out += texts::kEllipsis;
  out += before;
  out += texts::kOpen;
  out += span;
  out += texts::kClose;
  out += after;
  if (suffix) out += texts::kEllipsis;
  return out;
}

std::string step_one_intro(std::span<const question::Label> kinds) {
  std::string intro(texts::kIntroStart);
  if (kinds.empty()) {
    intro += texts::kIntroAnyName;
  } else {
    intro += texts::kIntroKinds;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      if (i > 0) intro += texts::kKindSeparator;
      intro += kinds[i].name;
    }
    intro += texts::kIntroKindsEnd;
  }
  intro += texts::kIntroEnd;
  return intro;
}

std::expected<std::vector<question::Question>, Failure> step_one_questions(std::string_view text,
                                                                           std::span<const Piece> tokens,
                                                                           std::size_t start, std::size_t end,
                                                                           std::span<const question::Label> kinds) {
  std::vector<question::Label> tags;
  tags.reserve(std::size(texts::kTags));
  for (const texts::TagText& tag : texts::kTags) tags.push_back(label(tag.name, tag.description));
  auto options = question::Labels::checked(std::move(tags), question::LabelKind::Choose);
  if (!options) return std::unexpected(options.error());

  std::string head = step_one_intro(kinds);
  head += texts::kSnippet;
  std::vector<question::Question> questions;
  if (start < end) questions.reserve(end - start);
  for (std::size_t t = start; t < end; ++t) {
    auto question_text = text::QuestionText::make(json::Json(head + marked(text, tokens, t, t, false)));
    if (!question_text) return std::unexpected(question_text.error());
    questions.emplace_back(question::Question::Choose{std::move(*question_text), *options});
  }
  return questions;
}

std::expected<question::Question, Failure> kind_question(std::string_view text, std::span<const Piece> tokens,
                                                         std::size_t first, std::size_t last,
                                                         std::span<const question::Label> kinds) {
  std::vector<question::Label> list(kinds.begin(), kinds.end());
  list.push_back(label(texts::kNoneOfThese, texts::kNoneOfTheseDescription));
  auto options = question::Labels::checked(std::move(list), question::LabelKind::Choose);
  if (!options) return std::unexpected(options.error());

  std::string body(texts::kKindQuestion);
  body += texts::kKindText;
  body += marked(text, tokens, first, last, false);
  auto question_text = text::QuestionText::make(json::Json(std::move(body)));
  if (!question_text) return std::unexpected(question_text.error());
  return question::Question(question::Question::Choose{std::move(*question_text), std::move(*options)});
}

}  // namespace corvantis::core::recognize::questions
