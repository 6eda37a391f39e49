/*
 * Builds a find question as a one-question plan whose evidence is a JSON array of numbered units,
 * digests its identity, and reads a choose answer back to an item. make numbers the items from 1,
 * so option "k" names item k-1. select takes the position of the first top-probability entry in
 * the answer as the item's position. A tie with "none" is reported as not found.
 */
#include "core/find.hpp"

#include <cmath>
#include <new>

#include "core/digest.hpp"
#include "core/json.hpp"

namespace corvantis::core::find {

std::expected<Find, FindError> Find::make(text::QuestionText text, std::span<const text::Evidence> items,
                                          std::string model, bool none) {
  const std::size_t n = items.size();
  // The 254 cap with "none" leaves the label count at 255 at most once "none" is added.
  if (n < 2 || n > (none ? 254u : 255u)) return std::unexpected(FindError::Count);

  std::string units;
  std::vector<question::Label> options;
  try {
    json::Writer out(units);
    out.begin_array();
    std::string scratch;
    for (std::size_t i = 0; i < n; ++i) {
      // Ids count from 1: item 0 is written as "1", and its label is the same text.
      const std::string id = std::to_string(i + 1);
      out.begin_object().key("id").string(id).key("evidence");
      if (const std::string* line = items[i].if_text()) {
        out.string(*line);
      } else {
        scratch.clear();
        items[i].if_document()->write(scratch);
        out.string(scratch);
      }
      out.end_object();
      options.push_back(question::Label{id, std::nullopt});
    }
    out.end_array();
  } catch (const std::bad_alloc&) {
    return std::unexpected(FindError::Unwritable);
  }
  if (none) options.push_back(question::Label{"none", std::nullopt});

  auto checked = question::Labels::checked(std::move(options), question::LabelKind::Choose);
  if (!checked) return std::unexpected(FindError::Count);
  auto evidence = text::Evidence::text(std::move(units));
  if (!evidence) return std::unexpected(FindError::Unwritable);
  std::vector<question::Question> questions;
  questions.emplace_back(question::Question::Choose{text, std::move(*checked)});
  auto plan = plan::Plan::make(std::move(*evidence), std::move(model), false, std::move(questions));
  return Find{std::move(*plan), std::move(text), n, none};
}

std::expected<std::string, std::string> Find::question_sha256() const {
  try {
    std::string line;
    json::Writer out(line);
    out.begin_object().key("verb").string("find").key("text").value(text.json());
    out.key("none").boolean(none).end_object();
    return digest::bytes_sha256(line);
  } catch (const std::bad_alloc& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::optional<Selection> Find::select(const answer::Answer& answer) const {
  const auto* choice = std::get_if<answer::Shape::Choice>(&answer.shape.v);
  if (choice == nullptr) return std::nullopt;
  const auto& entries = choice->distribution.entries();
  // One entry per option is required: with 3 items and "none" offered, exactly 4 entries.
  if (entries.size() != items + (none ? 1 : 0)) return std::nullopt;

  // Starting from NaN lets the first entry always become the maximum; with probabilities 0.2, NaN,
  // 0.5 the top ends at 0.5.
  double top = std::nan("");
  for (const answer::Entry& entry : entries) {
    // A NaN never replaces a number; anything replaces a NaN maximum.
    if (std::isnan(top) || (!std::isnan(entry.probability) && entry.probability > top)) {
      top = entry.probability;
    }
  }
  // With 0.4 for both "2" and "none" as the top, first is index 1 but found is false, because
  // "none" shares the top.
  std::optional<std::size_t> first;
  bool none_on_top = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].probability != top) continue;  // never true for NaN
    if (!first) first = i;
    if (entries[i].label == "none") none_on_top = true;
  }
  // Reached only when every probability is NaN, since any number makes top a number that some
  // entry equals.
  if (!first) return std::nullopt;
  return Selection{!none_on_top, *first, entries[*first].label, entries, choice->confidence};
}

}  // namespace corvantis::core::find
