/*
 * Builds the texts and options of the recognition questions from a text and its tokens. Every
 * shown snippet is cut with stretch on byte offsets and framed by marked. marked puts kOpen and
 * kClose around the stretch in question and adds up to kContext tokens of context on each side.
 * step_one_questions asks one tag question per token, kind_question asks which listed kind a
 * stretch is, and edge_options with edge_question offer neighbouring stretches that add or drop
 * one adjacent mark token. name_groups sorts the decoded spans into groups by blocks of kWindow
 * tokens.
 */
#include "core/recognize/questions.hpp"

#include <algorithm>
#include <utility>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::recognize::questions {
namespace {

// The test is true at the end of the text and on any byte that is not a UTF-8 continuation byte
// (10xxxxxx), so a cut there never splits a character.
bool boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

question::Label label(std::string_view name, std::string_view description) {
  return {std::string(name), *text::Description::make(json::Json(description))};
}

}  // namespace

Context context(std::size_t first, std::size_t last, std::size_t n) {
  // Widens first..last by kContext tokens on each side, clamped to the first and last token;
  // marked calls it only when first and last are below n.
  return {first > kContext ? first - kContext : 0, std::min(last + kContext, n - 1)};
}

std::string_view stretch(std::string_view text, std::size_t from, std::size_t to) {
  // Returns an empty view for a reversed range, an end past the text, or an offset inside a
  // character.
  if (from > to || to > text.size() || !boundary(text, from) || !boundary(text, to)) return {};
  return text.substr(from, to - from);
}

std::string marked(std::string_view text, std::span<const Piece> tokens, std::size_t first, std::size_t last,
                   bool ellipsis) {
  const std::size_t n = tokens.size();
  // A token index out of range gives only the two markers, with nothing between them.
  if (first >= n || last >= n) return std::string(texts::kOpen) + std::string(texts::kClose);
  const auto [context_first, context_last] = context(first, last, n);
  const std::string_view before = stretch(text, tokens[context_first].byte_start, tokens[first].byte_start);
  const std::string_view span = stretch(text, tokens[first].byte_start, tokens[last].byte_end);
  const std::string_view after = stretch(text, tokens[last].byte_end, tokens[context_last].byte_end);
  // Ellipses appear only when the context window stops short of the text's first or last token.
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

// With the kinds PERSON and PLACE the result is kIntroStart, kIntroKinds, PERSON, kKindSeparator,
// PLACE, kIntroKindsEnd and kIntroEnd, in that order.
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
  // The tag labels are checked once and copied into every token's question.
  auto options = question::Labels::checked(std::move(tags), question::LabelKind::Choose);
  if (!options) return core::failure(options);

  std::string head = step_one_intro(kinds);
  head += texts::kSnippet;
  std::vector<question::Question> questions;
  if (start < end) questions.reserve(end - start);
  // Each question marks a single token, without ellipses; when start is not below end the list is
  // empty.
  for (std::size_t t = start; t < end; ++t) {
    auto question_text = text::QuestionText::make(json::Json(head + marked(text, tokens, t, t, false)));
    if (!question_text) return core::failure(question_text);
    questions.emplace_back(question::Question::Choose{std::move(*question_text), *options});
  }
  return questions;
}

std::expected<question::Question, Failure> kind_question(std::string_view text, std::span<const Piece> tokens,
                                                         std::size_t first, std::size_t last,
                                                         std::span<const question::Label> kinds) {
  std::vector<question::Label> list(kinds.begin(), kinds.end());
  // The none-of-these option is appended after the listed kinds; settle drops a name whose top
  // answer is this option.
  list.push_back(label(texts::kNoneOfThese, texts::kNoneOfTheseDescription));
  auto options = question::Labels::checked(std::move(list), question::LabelKind::Choose);
  if (!options) return core::failure(options);

  std::string body(texts::kKindQuestion);
  body += texts::kKindText;
  body += marked(text, tokens, first, last, false);
  auto question_text = text::QuestionText::make(json::Json(std::move(body)));
  if (!question_text) return core::failure(question_text);
  return question::Question(question::Question::Choose{std::move(*question_text), std::move(*options)});
}

std::vector<Group> name_groups(std::span<const Span> spans) {
  std::vector<Group> groups;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    // A group grows while the first token of each span falls in the same block of kWindow tokens
    // as the group's first span. Spans starting at tokens 0 and kWindow - 1 share a group, and one
    // starting at kWindow opens the next.
    if (!groups.empty() && spans[i].first / kWindow == spans[groups.back().begin].first / kWindow) {
      groups.back().end = i + 1;
    } else {
      groups.push_back({i, i + 1});
    }
  }
  return groups;
}

// Joins the stretch's text with each run of white space reduced to one space, and drops white
// space at either end; "New \n York" becomes "New York". The result is empty for an invalid span
// or stretch.
std::string edge_label(std::string_view text, std::span<const Piece> tokens, Span span) {
  if (span.first > span.last || span.last >= tokens.size()) return {};
  const std::string_view written = stretch(text, tokens[span.first].byte_start, tokens[span.last].byte_end);
  std::string label;
  label.reserve(written.size());
  bool gap = false;
  for (std::size_t at = 0; at < written.size();) {
    const unicode::Decoded d = unicode::decode(written, at);
    if (unicode::is_white_space(d.c)) {
      gap = true;
    } else {
      if (gap && !label.empty()) label += ' ';
      gap = false;
      label.append(written.substr(at, d.length));
    }
    at += d.length;
  }
  return label;
}

std::vector<Span> edge_options(std::string_view text, std::span<const Piece> tokens, Span found) {
  // The found span always comes first. step_two_questions relies on that when it cuts the list to
  // one, and edge_question uses it for the question text.
  std::vector<Span> options{found};
  const std::size_t n = tokens.size();
  if (found.first > found.last || found.last >= n) return options;
  const Piece& first = tokens[found.first];
  const Piece& last = tokens[found.last];
  // The next token is offered only when it is a mark that touches the last token with no gap, as
  // the full stop does in "Paris.".
  if (found.last + 1 < n && tokens[found.last + 1].is_mark(text) &&
      tokens[found.last + 1].byte_start == last.byte_end) {
    options.push_back({found.first, found.last + 1});
  }
  if (found.first >= 1 && tokens[found.first - 1].is_mark(text) &&
      tokens[found.first - 1].byte_end == first.byte_start) {
    options.push_back({found.first - 1, found.last});
  }
  // An edge mark is dropped only from a span of two or more tokens, so no option is ever empty.
  if (found.last > found.first) {
    if (last.is_mark(text)) options.push_back({found.first, found.last - 1});
    if (first.is_mark(text)) options.push_back({found.first + 1, found.last});
  }
  return options;
}

std::expected<question::Question, Failure> edge_question(std::string_view text, std::span<const Piece> tokens,
                                                         std::span<const Span> options) {
  std::vector<question::Label> list;
  list.reserve(options.size());
  for (const Span& option : options) {
    std::string name = edge_label(text, tokens, option);
    // A name met earlier takes one more space, and the search starts over.
    for (auto earlier = list.begin(); earlier != list.end();) {
      // For example, two options both labelled "A" become "A" and "A ". The restart checks the
      // lengthened name against every earlier name again.
      if (earlier->name == name) {
        name += ' ';
        earlier = list.begin();
      } else {
        ++earlier;
      }
    }
    // The description shows this option in context, with ellipses where the context was cut.
    auto description = text::Description::make(json::Json(marked(text, tokens, option.first, option.last, true)));
    if (!description) return core::failure(description);
    list.push_back({std::move(name), std::move(*description)});
  }
  auto checked = question::Labels::checked(std::move(list), question::LabelKind::Choose);
  if (!checked) return core::failure(checked);

  std::string body(texts::kEdgeQuestion);
  body += texts::kKindText;
  // The question text marks the first option, which is the found span.
  body += marked(text, tokens, options.front().first, options.front().last, false);
  auto question_text = text::QuestionText::make(json::Json(std::move(body)));
  if (!question_text) return core::failure(question_text);
  return question::Question(question::Question::Choose{std::move(*question_text), std::move(*checked)});
}

}  // namespace corvantis::core::recognize::questions
