// Questions: the four kinds (decide, choose, tag, score), their texts, and the checked lists
// of options, labels and levels they offer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/variant_kind.hpp"

namespace corvantis::core::question {

using text::Description;
using text::QuestionText;

// One option, label or level: a name (checked, never trimmed) and an optional description.
struct Label {
  std::string name;
  std::optional<Description> description;

  friend bool operator==(const Label&, const Label&) = default;
};

// What a list of labels is for: the options of a choose question (2 to 255), the labels of a
// tag question (1 to 20) or the levels of a score question (2 to 10, lowest first).
enum class LabelKind : std::uint8_t { Choose, Tag, Score };

// The first fault of a list, three codes per rule, one per kind (option, label, level).
enum class LabelsError : std::uint8_t {
  OptionCount,
  LevelCount,
  LabelCount,
  OptionBlank,
  LabelBlank,
  LevelBlank,
  OptionRepeated,
  LabelRepeated,
  LevelRepeated,
  OptionNotPrintable,
  LabelNotPrintable,
  LevelNotPrintable,
};

std::string_view message(LabelsError error);

// An ordered, checked list of labels; made only through `checked`.
class Labels {
 public:
  // The list unchanged when it passes, else its first fault. The rules run one after another
  // over the whole list: the count, then blank names, then names holding a character below
  // U+0020 or from U+007F to U+009F, then names repeated byte for byte.
  static std::expected<Labels, LabelsError> checked(std::vector<Label> list, LabelKind kind);

  const std::vector<Label>& entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }
  const Label& operator[](std::size_t i) const { return entries_[i]; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const Labels&, const Labels&) = default;

 private:
  explicit Labels(std::vector<Label> entries) : entries_(std::move(entries)) {}
  std::vector<Label> entries_;
};

enum class Kind : std::uint8_t { Decide, Choose, Tag, Score };

// The kind's word: "decide", "choose", "tag" or "score".
std::string_view verb(Kind kind);

class Question {
 public:
  struct Decide {
    QuestionText text;
    std::optional<Description> yes;  // what a yes means
    std::optional<Description> no;   // what a no means
    friend bool operator==(const Decide&, const Decide&) = default;
  };
  struct Choose {
    QuestionText text;
    Labels options;
    friend bool operator==(const Choose&, const Choose&) = default;
  };
  struct Tag {
    QuestionText text;
    Labels labels;
    friend bool operator==(const Tag&, const Tag&) = default;
  };
  struct Score {
    QuestionText text;
    Labels levels;  // lowest first
    friend bool operator==(const Score&, const Score&) = default;
  };

  std::variant<Decide, Choose, Tag, Score> v;

  // `kind()` is the variant's index: each name must stand for its alternative.
  static_assert(variant_kind::names_alternative<decltype(v), Kind::Decide, Decide>);
  static_assert(variant_kind::names_alternative<decltype(v), Kind::Choose, Choose>);
  static_assert(variant_kind::names_alternative<decltype(v), Kind::Tag, Tag>);
  static_assert(variant_kind::names_alternative<decltype(v), Kind::Score, Score>);
  static_assert(variant_kind::names_every_alternative<decltype(v), Kind::Score>);

  Question(Decide q) : v(std::move(q)) {}
  Question(Choose q) : v(std::move(q)) {}
  Question(Tag q) : v(std::move(q)) {}
  Question(Score q) : v(std::move(q)) {}

  Kind kind() const { return static_cast<Kind>(v.index()); }
  std::string_view verb() const { return question::verb(kind()); }
  const QuestionText& text() const;
  // The options, labels or levels; none for a decide question.
  const Labels* labels() const;

  friend bool operator==(const Question&, const Question&) = default;
};

// {"verb":"decide","text":T[,"true":M][,"false":M]}, {"verb":"choose","text":T,"options":[..]},
// {"verb":"tag","text":T,"labels":[..]}, {"verb":"score","text":T,"levels":[..]}: names only,
// without descriptions.
void write_json(json::Writer& out, const Question& question);

}  // namespace corvantis::core::question
