// One-line compact JSON renderings: values, recognition results, annotated records, relation
// edges and the canonical line of a question (what the question digest is taken over).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/question.hpp"
#include "core/recognize.hpp"
#include "core/relation.hpp"
#include "core/result.hpp"
#include "core/threshold.hpp"

namespace corvantis::core::render {

// A borrowed view of a question with its optional threshold and profile name, written as the
// canonical line: verb, text, the meanings or the described options, labels or levels, then
// the threshold and the profile when given.
struct Canonical {
  const question::Question& question;
  const threshold::Threshold* threshold = nullptr;
  std::optional<std::string_view> profile;
};

// A borrowed view of a recognition result: the names found and, when relations were asked
// for, the edges between them.
struct Recognition {
  std::span<const recognize::RecognizedName> entities;
  const std::vector<relation::RelationEdge<recognize::RecognizedName>>* relations = nullptr;
};

// One annotated member: the question's name and its value or failure.
using Annotated = std::pair<std::string, result::AnnotatedValue>;

void write_json(json::Writer& out, const Canonical& canonical);
void write_json(json::Writer& out, const Recognition& recognition);
// An object mapping each question name, in record order, to its value or failed value.
void write_json(json::Writer& out, std::span<const Annotated> record);

namespace detail {
// Runs `write` into a fresh writer; none when writing fails.
template <class F>
std::optional<std::string> line(F&& write) {
  auto text = json::write_text(std::forward<F>(write));
  if (!text) return std::nullopt;
  return std::move(*text);
}
}  // namespace detail

// The value's compact JSON, no line feed at the end; none when the writer fails.
std::optional<std::string> json_line(const json::Json& value);
std::optional<std::string> json_line(const Canonical& canonical);
std::optional<std::string> json_line(const Recognition& recognition);
std::optional<std::string> json_line(std::span<const Annotated> record);
template <class E>
std::optional<std::string> json_line(const relation::RelationEdge<E>& edge) {
  return detail::line([&](json::Writer& out) { relation::write_json(out, edge); });
}

}  // namespace corvantis::core::render
