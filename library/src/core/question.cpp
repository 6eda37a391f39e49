/*
 * Validates lists of options, labels and levels against per-kind limits, and writes questions as
 * JSON. A Rule row chosen by LabelKind supplies both the allowed count range and the error codes
 * to report, so Labels::checked runs one sequence of checks for every kind and only the reported
 * codes differ. Question's accessors dispatch on its variant, and write_json emits each kind's
 * verb, text and label names, never descriptions.
 */
#include "core/question.hpp"

#include "core/panic.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::question {
namespace {

// The count range and the four error codes reported for one label kind.
struct Rule {
  std::size_t fewest;
  std::size_t most;
  LabelsError count;
  LabelsError blank;
  LabelsError repeated;
  LabelsError not_printable;
};

// Choose allows 2 to 255, tag 1 to 20, score 2 to 10; each row pairs those limits with the codes
// that name that kind's items.
Rule rule(LabelKind kind) {
  switch (kind) {
    case LabelKind::Choose:
      return {2,
              255,
              LabelsError::OptionCount,
              LabelsError::OptionBlank,
              LabelsError::OptionRepeated,
              LabelsError::OptionNotPrintable};
    case LabelKind::Tag:
      return {1,
              20,
              LabelsError::LabelCount,
              LabelsError::LabelBlank,
              LabelsError::LabelRepeated,
              LabelsError::LabelNotPrintable};
    case LabelKind::Score:
      return {2,
              10,
              LabelsError::LevelCount,
              LabelsError::LevelBlank,
              LabelsError::LevelRepeated,
              LabelsError::LevelNotPrintable};
  }
  // Reached only when kind holds a value outside the enumeration, such as one produced by a cast.
  core::panic("defect: a label kind out of range");
}

// Writes member as a key followed by an array of the names in list order.
void write_names(json::Writer& out, std::string_view member, const Labels& labels) {
  out.key(member).begin_array();
  for (const Label& label : labels) out.string(label.name);
  out.end_array();
}

}  // namespace

std::string_view message(LabelsError error) {
  switch (error) {
    case LabelsError::OptionCount:
      return "`choose` takes 2 to 255 options";
    case LabelsError::LevelCount:
      return "`score` takes 2 to 10 levels, lowest first";
    case LabelsError::LabelCount:
      return "`tag` takes 1 to 20 labels";
    case LabelsError::OptionBlank:
      return "an option is text, not white space";
    case LabelsError::LabelBlank:
      return "a label is text, not white space";
    case LabelsError::LevelBlank:
      return "a level is text, not white space";
    case LabelsError::OptionRepeated:
      return "a list holds each option once";
    case LabelsError::LabelRepeated:
      return "a list holds each label once";
    case LabelsError::LevelRepeated:
      return "a list holds each level once";
    case LabelsError::OptionNotPrintable:
      return "an option is one line of printable text";
    case LabelsError::LabelNotPrintable:
      return "a label is one line of printable text";
    case LabelsError::LevelNotPrintable:
      return "a level is one line of printable text";
  }
  core::panic("defect: a labels error out of range");
}

std::expected<Labels, LabelsError> Labels::checked(std::vector<Label> list, LabelKind kind) {
  const Rule r = rule(kind);
  // A single-option choose list fails here with OptionCount before any name is looked at, even a
  // blank one.
  if (list.size() < r.fewest || list.size() > r.most) return std::unexpected(r.count);
  for (const Label& label : list) {
    // The blank pass covers every name before the control-character pass, so a list with both
    // problems reports the blank one.
    if (unicode::is_blank(label.name)) return std::unexpected(r.blank);
  }
  for (const Label& label : list) {
    if (unicode::has_control(label.name)) return std::unexpected(r.not_printable);
  }
  // At most 255 names: comparing each with the earlier ones is cheap.
  for (std::size_t i = 1; i < list.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Comparison is byte for byte: "Yes" and "yes" are different names.
      if (list[i].name == list[j].name) return std::unexpected(r.repeated);
    }
  }
  // The list moves in unchanged, keeping its order, which for a score is lowest first.
  return Labels(std::move(list));
}

std::string_view verb(Kind kind) {
  switch (kind) {
    case Kind::Decide:
      return "decide";
    case Kind::Choose:
      return "choose";
    case Kind::Tag:
      return "tag";
    case Kind::Score:
      return "score";
  }
  core::panic("defect: a question kind out of range");
}

const QuestionText& Question::text() const {
  // Every alternative has a text member; the reference points into v and lives as long as the
  // question does.
  return std::visit([](const auto& q) -> const QuestionText& { return q.text; }, v);
}

const Labels* Question::labels() const {
  // The pointer borrows from v and stays valid until the question is changed or destroyed.
  if (const auto* q = std::get_if<Choose>(&v)) return &q->options;
  if (const auto* q = std::get_if<Tag>(&v)) return &q->labels;
  if (const auto* q = std::get_if<Score>(&v)) return &q->levels;
  return nullptr;
}

void write_json(json::Writer& out, const Question& question) {
  // verb() comes from the variant index, so the verb written always matches the alternative
  // written below.
  out.begin_object().key("verb").string(question.verb()).key("text").value(question.text().json());
  if (const auto* q = std::get_if<Question::Decide>(&question.v)) {
    // Each meaning is written only when present, under the keys "true" and "false".
    if (q->yes) out.key("true").value(q->yes->json());
    if (q->no) out.key("false").value(q->no->json());
  } else if (const auto* q = std::get_if<Question::Choose>(&question.v)) {
    write_names(out, "options", q->options);
  } else if (const auto* q = std::get_if<Question::Tag>(&question.v)) {
    write_names(out, "labels", q->labels);
  } else {
    // Score is the only alternative left after the three tests above.
    write_names(out, "levels", std::get<Question::Score>(question.v).levels);
  }
  out.end_object();
}

}  // namespace corvantis::core::question
