/*
 * Reads a question file, a JSON object naming one verb, into a QuestionFile, then resolves it with
 * the values in Typed into a checked question. parse and parse_top turn text into JSON and hand it
 * to parsed, which finds the single verb, refuses any member that verb does not take, and reads
 * each remaining member through its own reader, stopping at the first error. resolve applies
 * threshold precedence and defaults, picks the model, and builds the core question, running the
 * label checks that parsing leaves for later. Every failure is a QuestionFileError alternative
 * that message() turns into wording.
 */
#include "core/question_file.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/backend_profile.hpp"
#include "core/panic.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::question_file {
namespace {

using json::Json;
using Error = QuestionFileError;

// The search order of verbs; when two are present, TwoVerbs names them in this order, not in file
// order.
constexpr std::array<Verb, 4> kVerbs = {Verb::Decide, Verb::Choose, Verb::Tag, Verb::Score};

std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Builds the error for a member whose JSON type is wrong, with wording for what was expected.
Error member_type(std::string_view member, std::string_view expected) {
  return Error::MemberType{std::string(member), std::string(expected)};
}

// Whether `key` may stand in a file of `verb`; `known` tells a key of another verb from a
// name this format does not know at all.
bool allowed(std::string_view key, Verb verb, bool& known) {
  known = true;
  // The verb's own member and on, model and profile suit every verb; threshold in a score file or
  // levels in a choose file come back known but refused.
  if (key == display(verb) || key == "on" || key == "model" || key == "profile") return true;
  if (key == "threshold") return verb != Verb::Score;
  if (key == "true" || key == "false") return verb == Verb::Decide;
  if (key == "options" || key == "labels" || key == "levels") return key == labels_member(verb);
  if (key == "decide" || key == "choose" || key == "tag" || key == "score") return false;
  known = false;
  return false;
}

// The verbs named as members, in the order they are sought.
std::expected<Verb, Error> find_verb(const Json::Object& members) {
  std::optional<Verb> first;
  // Each verb is sought among all members; a file holding score and decide reports decide first,
  // then score.
  for (Verb verb : kVerbs) {
    bool present = false;
    for (const Json::Member& m : members) present = present || m.name == display(verb);
    if (!present) continue;
    if (first) return fail(Error::TwoVerbs{std::string(display(*first)), std::string(display(verb))});
    first = verb;
  }
  // An object without any of the four verb names fails here.
  if (!first) return fail(Error::NoVerb{});
  return *first;
}

std::expected<text::QuestionText, Error> read_text(Verb verb, Json value) {
  // Strings, arrays and objects go to QuestionText::make, which may still refuse them as blank;
  // numbers, booleans and null are a type error.
  if (value.is_string() || value.is_array() || value.is_object()) {
    auto text = text::QuestionText::make(std::move(value));
    if (!text) return fail(Error::Blank{std::string(display(verb)), text.error(), Origin::File});
    return *std::move(text);
  }
  return fail(member_type(display(verb), messages::kText));
}

std::expected<Json, Error> read_meaning(std::string_view member, Json value) {
  // A meaning may be any JSON except a boolean or a number; a blank string is refused, while null
  // and structures pass unchanged.
  if (value.is_bool() || value.is_number()) return fail(member_type(member, messages::kMeaning));
  if (const std::string* s = value.if_string(); s != nullptr && unicode::is_blank(*s)) {
    return fail(Error::Blank{std::string(member), text::BlankTextError::Meaning, Origin::File});
  }
  return value;
}

std::expected<std::vector<FileLabel>, Error> read_labels(Verb verb, Json value) {
  // The member name and type wording follow the verb: score reads levels with level wording,
  // choose and tag use the label-list wording.
  const std::string_view member = labels_member(verb);
  const std::string_view expected = verb == Verb::Score ? messages::kLevelList : messages::kLabelList;
  std::vector<FileLabel> labels;
  // An array gives names without descriptions, and every item must be a string.
  if (Json::Array* list = value.if_array()) {
    labels.reserve(list->size());
    for (Json& item : *list) {
      // The name is moved out of the item, so value is spent once this reader returns.
      std::string* name = std::get_if<std::string>(&item.value());
      if (name == nullptr) return fail(member_type(member, expected));
      labels.push_back(FileLabel{std::move(*name), std::nullopt});
    }
    return labels;
  }
  // An object maps each name to its description, and its member order becomes the label order.
  Json::Object* map = value.if_object();
  if (map == nullptr) return fail(member_type(member, expected));
  labels.reserve(map->size());
  for (Json::Member& entry : *map) {
    Json& description = entry.value;
    if (description.is_bool() || description.is_number()) return fail(member_type(member, expected));
    if (description.is_null()) {
      // No description for an option or a label; a level keeps its null.
      if (verb == Verb::Score) {
        labels.push_back(FileLabel{std::move(entry.name), Json()});
      } else {
        labels.push_back(FileLabel{std::move(entry.name), std::nullopt});
      }
      continue;
    }
    // Only a level's blank description is refused here; a blank one on an option or label is kept
    // and dropped later by checked_labels.
    if (const std::string* s = description.if_string(); verb == Verb::Score && s != nullptr && unicode::is_blank(*s)) {
      return fail(Error::Blank{std::string(member), text::BlankTextError::Description, Origin::File});
    }
    labels.push_back(FileLabel{std::move(entry.name), std::move(description)});
  }
  return labels;
}

std::expected<threshold::Threshold, Error> read_threshold(const Json& value) {
  std::expected<threshold::Threshold, threshold::ThresholdError> read =
      std::unexpected(threshold::ThresholdError::Unreadable);
  // A number must be a finite cut in (0, 1], checked by cut_of; a string is read by
  // Threshold::from_str.
  if (const json::Number* n = value.if_number()) {
    read = cut_of(*n);
  } else if (const std::string* s = value.if_string()) {
    read = threshold::Threshold::from_str(*s);
  } else {
    return fail(member_type("threshold", messages::kThreshold));
  }
  if (!read) return fail(Error::Threshold{read.error()});
  return *read;
}

std::expected<std::vector<pointer::Pointer>, Error> read_on(Json value) {
  std::vector<std::string> texts;
  // A single string is one pointer; an array must hold only strings, and an empty array gives no
  // pointers.
  if (std::string* s = std::get_if<std::string>(&value.value())) {
    texts.push_back(std::move(*s));
  } else if (Json::Array* list = value.if_array()) {
    texts.reserve(list->size());
    for (Json& item : *list) {
      std::string* text = std::get_if<std::string>(&item.value());
      if (text == nullptr) return fail(member_type("on", messages::kPointers));
      texts.push_back(std::move(*text));
    }
  } else {
    return fail(member_type("on", messages::kPointers));
  }
  std::vector<pointer::Pointer> pointers;
  pointers.reserve(texts.size());
  // Pointers are made only after every item's type is checked, so a type error anywhere outranks
  // an earlier bad pointer text.
  for (std::string& text : texts) {
    auto p = pointer::Pointer::make(std::string_view(text));
    // The failing text goes into the error as given, and message() escapes it through safe_key.
    if (!p) return fail(Error::Pointer{std::move(text), "on", p.error()});
    pointers.push_back(*std::move(p));
  }
  return pointers;
}

// Takes the member out of the list, or nothing when it is absent.
std::optional<Json> take(Json::Object& members, std::string_view name) {
  // Returns the first member of that name, moving its value out; the member itself stays in the
  // list.
  for (Json::Member& m : members) {
    if (m.name == name) return std::move(m.value);
  }
  return std::nullopt;
}

std::string prefix(std::string_view member, Origin origin) {
  // Labels absent from the file get no member prefix, so the error reads as the bare rule.
  if (origin == Origin::Absent) return {};
  return fmt::format(fmt::runtime(messages::kMemberPrefix), member);
}

// The file's labels as core labels: blank string descriptions of options and labels are
// dropped, the levels' kept as they are.
std::expected<question::Labels, Error> checked_labels(Verb verb, std::optional<std::vector<FileLabel>> given) {
  // Absent labels are checked as an empty list, so a choose, tag or score file without its member
  // fails the count rule, reported with Origin::Absent.
  const Origin origin = given ? Origin::File : Origin::Absent;
  const std::string_view member = labels_member(verb);
  std::vector<question::Label> list;
  if (given) {
    list.reserve(given->size());
    for (FileLabel& label : *given) {
      std::optional<text::Description> description;
      if (label.description) {
        const std::string* s = label.description->if_string();
        // An option described as "  " gets no description; a level with that description was
        // already refused while reading.
        const bool drop = verb != Verb::Score && s != nullptr && unicode::is_blank(*s);
        if (!drop) {
          // Description::make may still refuse what remains, and its error carries the member name
          // and origin.
          auto d = text::Description::make(std::move(*label.description));
          if (!d) return fail(Error::Blank{std::string(member), d.error(), origin});
          description = *std::move(d);
        }
      }
      list.push_back(question::Label{std::move(label.name), std::move(description)});
    }
  }
  // resolve calls this only for choose, tag and score, so the last branch stands for score.
  const question::LabelKind kind = verb == Verb::Choose ? question::LabelKind::Choose
                                   : verb == Verb::Tag  ? question::LabelKind::Tag
                                                        : question::LabelKind::Score;
  auto labels = question::Labels::checked(std::move(list), kind);
  if (!labels) return fail(Error::Labels{std::string(member), labels.error(), origin});
  return *std::move(labels);
}

std::optional<text::Description> meaning(std::optional<Json> value) {
  if (!value) return std::nullopt;
  auto d = text::Description::meaning(std::move(*value));
  // Values reaching here passed read_meaning, so a refusal stops the program as a defect.
  if (!d) core::panic("defect: a checked meaning was refused");
  return *std::move(d);
}

}  // namespace

std::string_view display(Verb verb) { return question::verb(verb); }

std::string_view labels_member(Verb verb) {
  switch (verb) {
    case Verb::Decide:
      // Decide has no label list, and the empty name matches no member key in allowed.
      return "";
    case Verb::Choose:
      return "options";
    case Verb::Tag:
      return "labels";
    case Verb::Score:
      return "levels";
  }
  core::panic("defect: a verb out of range");
}

// Dispatches on the error alternative; each branch picks a wording template and fills it from that
// error's fields.
std::string QuestionFileError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, Json>) {
          // Syntax errors name their line and column; any other JSON error uses its own message.
          if (e.error.kind() == json::JsonError::Kind::Syntax) {
            return fmt::format(fmt::runtime(messages::kSyntax), e.error.line(), e.error.column());
          }
          return fmt::format(fmt::runtime(messages::kUnreadable), e.error.message());
        } else if constexpr (std::is_same_v<T, NotObject>) {
          return std::string(messages::kNotObject);
        } else if constexpr (std::is_same_v<T, NoVerb>) {
          return std::string(messages::kNoVerb);
        } else if constexpr (std::is_same_v<T, TwoVerbs>) {
          return fmt::format(fmt::runtime(messages::kTwoVerbs), e.first, e.second);
        } else if constexpr (std::is_same_v<T, UnknownKey>) {
          // The key is rendered through safe_key, and a key named "version" gets an extra hint.
          return fmt::format(fmt::runtime(messages::kUnknownKey), safe_key(e.key),
                             e.key == "version" ? messages::kVersionHint : std::string_view());
        } else if constexpr (std::is_same_v<T, KeyOfOtherVerb>) {
          return fmt::format(fmt::runtime(messages::kKeyOfOtherVerb), display(e.verb), e.key);
        } else if constexpr (std::is_same_v<T, MemberType>) {
          return fmt::format(fmt::runtime(messages::kMemberType), e.member, e.expected);
        } else if constexpr (std::is_same_v<T, Blank>) {
          return prefix(e.member, e.origin) + std::string(text::message(e.error));
        } else if constexpr (std::is_same_v<T, Threshold>) {
          return prefix("threshold", Origin::File) + std::string(threshold::message(e.error));
        } else if constexpr (std::is_same_v<T, ChooseBand>) {
          return prefix("threshold", Origin::File) + std::string(messages::kChooseBand);
        } else if constexpr (std::is_same_v<T, TagBand>) {
          return prefix("threshold", Origin::File) + std::string(messages::kTagBand);
        } else if constexpr (std::is_same_v<T, Labels>) {
          return prefix(e.member, e.origin) + std::string(question::message(e.error));
        } else {
          // Any alternative without a branch above fails this assertion at compile time.
          static_assert(std::is_same_v<T, Pointer>);
          // The pointer text is escaped and backquoted ahead of the pointer rule's wording.
          return fmt::format(fmt::runtime(messages::kPointerPrefix), e.member) + "`" + safe_key(e.pointer) +
                 "`: " + std::string(pointer::message(e.error));
        }
      },
      value_);
}

std::expected<QuestionFile, QuestionFileError> QuestionFile::parse(std::string_view text) {
  auto value = Json::parse(text);
  // A JSON parse failure is wrapped as it is; everything else is checked by parsed.
  if (!value) return fail(Error::Json{value.error()});
  return parsed(*std::move(value));
}

std::expected<TopFile, QuestionFileError> QuestionFile::parse_top(std::string_view text) {
  auto value = Json::parse(text);
  if (!value) return fail(Error::Json{value.error()});
  std::optional<Json> batch;
  // batch is split off only from an object naming exactly one verb; otherwise parsed fails on the
  // verb first, so batch is never reported as an unknown key.
  if (Json::Object* members = value->if_object(); members != nullptr && find_verb(*members)) {
    for (auto it = members->begin(); it != members->end(); ++it) {
      if (it->name == "batch") {
        batch = std::move(it->value);
        // Erasing invalidates it, hence the break; a second batch member stays and parsed refuses
        // it as an unknown key.
        members->erase(it);
        break;
      }
    }
  }
  auto file = parsed(*std::move(value));
  if (!file) return fail(std::move(file.error()));
  return TopFile{*std::move(file), std::move(batch)};
}

std::expected<QuestionFile, QuestionFileError> QuestionFile::parsed(Json value) {
  Json::Object* members = value.if_object();
  if (members == nullptr) return fail(Error::NotObject{});
  auto verb = find_verb(*members);
  if (!verb) return fail(std::move(verb.error()));

  // Every member is vetted before any value is read, so an unknown key outranks a bad value
  // elsewhere.
  for (const Json::Member& m : *members) {
    bool known = false;
    if (allowed(m.name, *verb, known)) continue;
    if (known) return fail(Error::KeyOfOtherVerb{m.name, *verb});
    return fail(Error::UnknownKey{m.name});
  }

  // find_verb found this member by name, so the optional always holds a value here.
  std::optional<Json> given_text = take(*members, display(*verb));
  auto text = read_text(*verb, std::move(*given_text));
  if (!text) return fail(std::move(text.error()));

  // Members are read in a fixed order, text, true, false, labels, threshold, on, model, profile,
  // so the first failing member in that order is reported.
  QuestionFile file{*verb, *std::move(text), {}, {}, {}, {}, {}, {}, {}};
  if (auto v = take(*members, "true")) {
    auto m = read_meaning("true", std::move(*v));
    if (!m) return fail(std::move(m.error()));
    file.true_meaning = *std::move(m);
  }
  if (auto v = take(*members, "false")) {
    auto m = read_meaning("false", std::move(*v));
    if (!m) return fail(std::move(m.error()));
    file.false_meaning = *std::move(m);
  }
  // labels_member of decide is empty, so decide skips this read.
  if (*verb != Verb::Decide) {
    if (auto v = take(*members, labels_member(*verb))) {
      auto labels = read_labels(*verb, std::move(*v));
      if (!labels) return fail(std::move(labels.error()));
      file.labels = *std::move(labels);
    }
  }
  if (auto v = take(*members, "threshold")) {
    // Only type and range are checked here; whether a band suits the verb waits for resolve.
    auto t = read_threshold(*v);
    if (!t) return fail(std::move(t.error()));
    file.threshold = *t;
  }
  if (auto v = take(*members, "on")) {
    auto on = read_on(std::move(*v));
    if (!on) return fail(std::move(on.error()));
    file.on = *std::move(on);
  }
  if (auto v = take(*members, "model")) {
    const std::string* s = v->if_string();
    if (s == nullptr) return fail(member_type("model", messages::kModel));
    // The model must be a string that passes ModelName::make; its refusal is reported as a Blank
    // error.
    auto model = text::ModelName::make(std::string_view(*s));
    if (!model) return fail(Error::Blank{"model", model.error(), Origin::File});
    file.model = *std::move(model);
  }
  if (auto v = take(*members, "profile")) {
    std::string* s = std::get_if<std::string>(&v->value());
    // A name that is not a string or fails ProfileName::make is reported as a type error.
    if (s == nullptr || !is_safe_profile_name(*s)) return fail(member_type("profile", messages::kProfile));
    file.profile = std::move(*s);
  }
  return file;
}

std::expected<Resolved, QuestionFileError> resolve(QuestionFile file, Typed typed) {
  std::optional<threshold::Threshold> threshold;
  // Precedence: the typed threshold, then the file's, then a 0.5 cut for decide and tag; choose
  // and score may end with no threshold.
  if (typed.threshold) {
    auto t = threshold::Threshold::from_str(*typed.threshold);
    if (!t) return fail(Error::Threshold{t.error()});
    threshold = *t;
  } else if (file.threshold) {
    threshold = file.threshold;
  } else if (file.verb == Verb::Decide || file.verb == Verb::Tag) {
    threshold = threshold::Threshold(threshold::Threshold::Cut{0.5});
  }
  // A band is refused for choose and tag whichever source gave it; decide and score keep it.
  if (threshold && std::holds_alternative<threshold::Threshold::Band>(threshold->v)) {
    if (file.verb == Verb::Choose) return fail(Error::ChooseBand{});
    if (file.verb == Verb::Tag) return fail(Error::TagBand{});
  }

  // model_given records whether the file named a model before the default fills the gap.
  const bool model_given = file.model.has_value();
  text::ModelName model = model_given ? *std::move(file.model) : *text::ModelName::make(kDefaultModel);

  std::optional<question::Question> q;
  if (file.verb == Verb::Decide) {
    // file.text is copied into the question here and moved into Resolved below, so this copy must
    // come first.
    q.emplace(question::Question::Decide{file.text, meaning(std::move(file.true_meaning)),
                                         meaning(std::move(file.false_meaning))});
  } else {
    // Label rules run here rather than at parse, so a file with too few options parses but fails
    // to resolve.
    auto labels = checked_labels(file.verb, std::move(file.labels));
    if (!labels) return fail(std::move(labels.error()));
    switch (file.verb) {
      case Verb::Choose:
        q.emplace(question::Question::Choose{file.text, *std::move(labels)});
        break;
      case Verb::Tag:
        q.emplace(question::Question::Tag{file.text, *std::move(labels)});
        break;
      // Reached only for score; decide took the other branch.
      default:
        q.emplace(question::Question::Score{file.text, *std::move(labels)});
        break;
    }
  }

  std::vector<pointer::Pointer> on;
  // A file without on leaves the list empty.
  if (file.on) on = *std::move(file.on);
  return Resolved{*std::move(q), std::move(file.text),    threshold,    std::move(model),
                  model_given,   std::move(file.profile), std::move(on)};
}

std::expected<threshold::Threshold, threshold::ThresholdError> cut_of(const json::Number& number) {
  const double c = number.as_f64();
  // NaN and infinities are refused before the range test; 0 and 1.5 fail the range, while 1
  // passes.
  if (!std::isfinite(c)) return std::unexpected(threshold::ThresholdError::NotFinite);
  if (!(c > 0.0) || c > 1.0) return std::unexpected(threshold::ThresholdError::CutOutOfRange);
  return threshold::Threshold(threshold::Threshold::Cut{c});
}

std::string safe_key(std::string_view name) {
  for (std::size_t at = 0; at < name.size();) {
    const unicode::Decoded d = unicode::decode(name, at);
    // A byte the decoder reports as a one-byte replacement makes the whole name print as fixed
    // wording; a real U+FFFD is three bytes and passes.
    if (d.c == 0xFFFD && d.length == 1) return std::string(messages::kUnprintable);
    at += d.length;
  }
  std::string out;
  out.reserve(name.size());
  json::append_escaped(out, name);
  return out;
}

// Accepts exactly the names that backend_profile::ProfileName::make accepts.
bool is_safe_profile_name(std::string_view name) { return backend_profile::ProfileName::make(name).has_value(); }

}  // namespace corvantis::core::question_file
