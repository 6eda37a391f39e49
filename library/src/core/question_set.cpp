/*
 * Reads a question set document, or builds a set from parts given in code, into a `QuestionSet` of
 * named, resolved questions. `QuestionSet::parse` checks the top level in a fixed order, then
 * hands each member of `questions` to `read_question`. That function writes the member back to a
 * JSON line, reads it with `QuestionFile::parse` and resolves it with `question_file::resolve`. It
 * gives the set's shared threshold only to decide questions, and maps file errors through `nested`
 * so that their paths start at `questions.<name>`. Pointer clashes are found by `clashing_token`,
 * and a question without pointers gets the empty pointer.
 */
#include "core/question_set.hpp"

#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "core/panic.hpp"
#include "core/render.hpp"

namespace corvantis::core::question_set {
namespace {

using json::Json;
using question_file::QuestionFileError;
using question_file::safe_key;
using Error = QuestionSetError;

// Moves the error into the unexpected value, so each check can `return fail(...)` from functions
// returning any `std::expected<..., Error>`.
std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// Builds the dotted path of a question's member; for the question `spam` and its member `on` this
// gives `questions.spam.on`.
std::string member_path(std::string_view name, std::string_view member) {
  return fmt::format(fmt::runtime(messages::kMemberPath), name, member);
}

// The empty pointer stands for the whole record; a refusal here can only come from a defect, so it
// panics rather than reporting an error to the user.
pointer::Pointer whole_record() {
  auto whole = pointer::Pointer::make(std::string_view());
  if (!whole) core::panic("defect: the empty pointer was refused");
  return *std::move(whole);
}

// Reports the first name in member order that is not one of the five top-level keys; a question's
// own keys are checked later, per question.
std::expected<void, Error> check_keys(const Json::Object& members) {
  for (const Json::Member& m : members) {
    const std::string& n = m.name;
    if (n != "batch" && n != "version" && n != "profile" && n != "threshold" && n != "questions") {
      return fail(Error::UnknownKey{n});
    }
  }
  return {};
}

// A missing `version` fails too, so every set document must state `version` 1 as an unsigned
// number.
bool version_one(const Json* value) {
  if (value == nullptr) return false;
  const json::Number* n = value->if_number();
  return n != nullptr && n->is_unsigned() && n->unsigned_value() == 1;
}

// One member of `questions`, read as a question file and resolved.
std::expected<NamedQuestion, Error> read_question(const Json::Member& member,
                                                  const std::optional<threshold::Threshold>& shared) {
  // The name is checked before the value's kind, so a bad name is reported even when its value is
  // not an object.
  const std::string& name = member.name;
  if (auto checked = check_name(name); !checked) return fail(std::move(checked.error()));
  const Json::Object* object = member.value.if_object();
  if (object == nullptr) {
    return fail(Error::MemberType{fmt::format(fmt::runtime(messages::kQuestionPath), name),
                                  std::string(messages::kQuestionObject)});
  }
  // A question in a set may not carry `profile` or `model`; either is reported as an unknown key
  // at the question's path, before the file checks run.
  for (const Json::Member& m : *object) {
    if (m.name == "profile" || m.name == "model") return fail(Error::UnknownKey{member_path(name, m.name)});
  }
  // The member is written back as one JSON line so that the strict file reader checks it as if it
  // were its own document.
  std::optional<std::string> line = render::json_line(member.value);
  if (!line) return fail(Error::Unwritable{});
  auto file = question_file::QuestionFile::parse(*line);
  if (!file) return fail(nested(name, std::move(file.error())));

  question_file::Typed typed;
  // The shared threshold reaches only decide questions without their own; a tag question without
  // one still gets the 0.5 cut from `resolve`, and choose and score get none.
  if (shared && file->verb == question_file::Verb::Decide && !file->threshold) typed.threshold = shared->display();
  auto resolved = question_file::resolve(*std::move(file), std::move(typed));
  if (!resolved) return fail(nested(name, std::move(resolved.error())));

  // Clashes are checked on the pointers the file gave; the empty list that is filled in below has
  // no clash.
  if (auto clash = pointer_clash(name, resolved->on)) return fail(std::move(*clash));
  std::vector<pointer::Pointer> on = std::move(resolved->on);
  // Keeps `NamedQuestion::on` never empty: a question that names no part reads the whole record.
  if (on.empty()) on.push_back(whole_record());
  return NamedQuestion{resolved->threshold, name, std::move(on), std::move(resolved->question)};
}

}  // namespace

std::string QuestionSetError::message() const {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // Each alternative gets its own text, with paths, keys and names passed through
        // `safe_key`; the final `static_assert` fails to compile once an alternative is added
        // without a branch here.
        if constexpr (std::is_same_v<T, JsonSyntax>) {
          return fmt::format(fmt::runtime(messages::kJsonSyntax), e.line, e.column);
        } else if constexpr (std::is_same_v<T, JsonTooDeep>) {
          // The too-deep text is borrowed from the JSON module's own error, so both modules report
          // the same limit.
          return fmt::format(fmt::runtime(messages::kJsonTooDeep), json::JsonError::too_deep().message());
        } else if constexpr (std::is_same_v<T, Duplicate>) {
          return fmt::format(fmt::runtime(messages::kDuplicate), safe_key(e.path));
        } else if constexpr (std::is_same_v<T, NotObject>) {
          return std::string(messages::kNotObject);
        } else if constexpr (std::is_same_v<T, NoQuestions>) {
          return std::string(messages::kNoQuestions);
        } else if constexpr (std::is_same_v<T, UnknownKey>) {
          return fmt::format(fmt::runtime(messages::kUnknownKey), safe_key(e.key));
        } else if constexpr (std::is_same_v<T, MemberType>) {
          return fmt::format(fmt::runtime(messages::kMemberType), safe_key(e.path), e.expected);
        } else if constexpr (std::is_same_v<T, EmptyQuestions>) {
          return std::string(messages::kEmptyQuestions);
        } else if constexpr (std::is_same_v<T, BadName>) {
          return fmt::format(fmt::runtime(messages::kBadName), safe_key(e.name));
        } else if constexpr (std::is_same_v<T, Question>) {
          return fmt::format(fmt::runtime(messages::kQuestion), safe_key(e.name), e.error.message());
        } else if constexpr (std::is_same_v<T, Member>) {
          return fmt::format(fmt::runtime(messages::kMember), safe_key(e.path), e.message);
        } else if constexpr (std::is_same_v<T, PointerClash>) {
          return fmt::format(fmt::runtime(messages::kPointerClash), safe_key(e.name), safe_key(e.token));
        } else if constexpr (std::is_same_v<T, Threshold>) {
          return fmt::format(fmt::runtime(messages::kThreshold), threshold::message(e.error));
        } else {
          static_assert(std::is_same_v<T, Unwritable>);
          return std::string(messages::kUnwritable);
        }
      },
      value_);
}

std::expected<QuestionSet, QuestionSetError> QuestionSet::parse(std::string_view text) {
  auto read = Json::parse(text);
  if (!read) {
    const json::JsonError& e = read.error();
    switch (e.kind()) {
      case json::JsonError::Kind::Syntax:
        return fail(Error::JsonSyntax{e.line(), e.column()});
      case json::JsonError::Kind::TooDeep:
        return fail(Error::JsonTooDeep{});
      case json::JsonError::Kind::Duplicate:
        return fail(Error::Duplicate{e.path()});
      case json::JsonError::Kind::NotFinite:
        // A number that is not finite is reported as a type error on `number`, since the reader
        // gives no path for it.
        return fail(Error::MemberType{"number", std::string(messages::kFinite)});
    }
  }
  const Json::Object* members = read->if_object();
  if (members == nullptr) return fail(Error::NotObject{});
  const Json* questions = read->member("questions");
  // A missing `questions` is reported before unknown keys, so a document with both faults reports
  // only the missing member.
  if (questions == nullptr) return fail(Error::NoQuestions{});
  if (auto keys = check_keys(*members); !keys) return fail(std::move(keys.error()));
  if (!version_one(read->member("version"))) {
    return fail(Error::MemberType{"version", std::string(messages::kVersion)});
  }
  // The shared threshold is checked before `profile` and before any question, so its error comes
  // first.
  std::optional<threshold::Threshold> shared;
  if (const Json* value = read->member("threshold")) {
    auto t = question_set::threshold(*value);
    if (!t) return fail(std::move(t.error()));
    shared = *t;
  }
  QuestionSet set;
  if (const Json* value = read->member("profile")) {
    auto p = question_set::profile(*value);
    if (!p) return fail(std::move(p.error()));
    set.profile = *std::move(p);
  }
  const Json::Object* named = questions->if_object();
  if (named == nullptr) return fail(Error::MemberType{"questions", std::string(messages::kObject)});
  // An empty `questions` object is refused, which keeps `QuestionSet::questions` never empty.
  if (named->empty()) return fail(Error::EmptyQuestions{});
  set.questions.reserve(named->size());
  // Questions are read in member order and the first failing one stops the read; duplicate names
  // have already been refused by the JSON reader.
  for (const Json::Member& member : *named) {
    auto q = read_question(member, shared);
    if (!q) return fail(std::move(q.error()));
    set.questions.push_back(*std::move(q));
  }
  // `batch` is copied unchecked, and only after every question is read.
  if (const Json* batch = read->member("batch")) set.batch = *batch;
  return set;
}

std::expected<QuestionSet, QuestionSetError> QuestionSet::from_parts(std::vector<Part> parts) {
  // An empty list is refused, as for an empty `questions` object.
  if (parts.empty()) return fail(Error::EmptyQuestions{});
  QuestionSet set;
  set.questions.reserve(parts.size());
  for (Part& part : parts) {
    if (auto checked = check_name(part.name); !checked) return fail(std::move(checked.error()));
    // Each name is compared with those already added, so the second use of a name is reported as a
    // `Duplicate` carrying that name.
    for (const NamedQuestion& earlier : set.questions) {
      if (earlier.name == part.name) return fail(Error::Duplicate{std::move(part.name)});
    }
    std::vector<pointer::Pointer> on;
    on.push_back(whole_record());
    set.questions.push_back(
        NamedQuestion{part.threshold, std::move(part.name), std::move(on), std::move(part.question)});
  }
  return set;
}

std::optional<std::vector<question::Question>> QuestionSet::group(std::span<const std::size_t> indexes) const {
  std::vector<question::Question> out;
  out.reserve(indexes.size());
  for (std::size_t i : indexes) {
    // An index at or past the end drops the whole group; a repeated index copies its question
    // twice.
    if (i >= questions.size()) return std::nullopt;
    out.push_back(questions[i].question);
  }
  return out;
}

std::expected<void, QuestionSetError> check_name(std::string_view name) {
  // `ok` starts false for an empty name, and the loop can only keep it or clear it; the hyphen
  // allowed in profile names is refused here, and so is any byte outside ASCII.
  bool ok = !name.empty();
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok) return fail(Error::BadName{std::string(name)});
  return {};
}

std::optional<std::string> clashing_token(std::span<const pointer::Pointer> pointers) {
  // A static empty string lets `last` return a reference for a pointer without tokens that
  // outlives the call.
  static const std::string kEmpty;
  auto last = [](const pointer::Pointer& p) -> const std::string& {
    return p.tokens().empty() ? kEmpty : p.tokens().back();
  };
  // The first clashing pair in pairwise order is led by the first pointer whose last token
  // comes again later: count the tokens, then take the first one seen more than once. Comparing
  // every pair would take quadratic time on a long `on` list; counting is a deliberate
  // departure from that reading of the rule, which names the same token for every list.
  std::unordered_map<std::string_view, std::size_t> seen;
  // The map's keys view strings owned by `pointers` or by `kEmpty`, both of which outlive the map.
  seen.reserve(pointers.size());
  for (const pointer::Pointer& p : pointers) ++seen[last(p)];
  for (const pointer::Pointer& p : pointers) {
    // For pointers ending in `x`, `y`, `y` and `x`, both tokens count 2, and the first pointer's
    // `x` is returned.
    if (seen[last(p)] > 1) return last(p);
  }
  return std::nullopt;
}

std::optional<QuestionSetError> pointer_clash(std::string_view name, std::span<const pointer::Pointer> pointers) {
  std::optional<std::string> token = clashing_token(pointers);
  if (!token) return std::nullopt;
  return Error::PointerClash{std::string(name), std::move(*token)};
}

QuestionSetError nested(std::string_view name, QuestionFileError error) {
  return std::visit(
      [&](auto& e) -> Error {
        using T = std::decay_t<decltype(e)>;
        // File errors with a member are given the question's member path; for the question `spam`,
        // a bad `on` becomes `questions.spam.on`.
        if constexpr (std::is_same_v<T, QuestionFileError::UnknownKey>) {
          return Error::UnknownKey{member_path(name, e.key)};
        } else if constexpr (std::is_same_v<T, QuestionFileError::KeyOfOtherVerb>) {
          return Error::Member{member_path(name, e.key),
                               fmt::format(fmt::runtime(messages::kOtherVerb), question_file::display(e.verb))};
        } else if constexpr (std::is_same_v<T, QuestionFileError::MemberType>) {
          return Error::MemberType{member_path(name, e.member), std::move(e.expected)};
        } else if constexpr (std::is_same_v<T, QuestionFileError::Blank>) {
          return Error::Member{member_path(name, e.member), std::string(text::message(e.error))};
        } else if constexpr (std::is_same_v<T, QuestionFileError::Threshold>) {
          return Error::Member{member_path(name, "threshold"), std::string(threshold::message(e.error))};
        } else if constexpr (std::is_same_v<T, QuestionFileError::Labels>) {
          return Error::Member{member_path(name, e.member), std::string(question::message(e.error))};
        } else if constexpr (std::is_same_v<T, QuestionFileError::Pointer>) {
          return Error::Member{member_path(name, e.member), std::string(pointer::message(e.error))};
        } else {
          // The remaining kinds (the JSON read, the object, the verb, and the bands of choose and
          // tag) keep the whole file error and are shown as `questions.<name>: ` followed by its
          // message.
          return Error::Question{std::string(name), std::move(error)};
        }
      },
      error.value());
}

std::expected<threshold::Threshold, QuestionSetError> threshold(const json::Json& value) {
  std::expected<threshold::Threshold, threshold::ThresholdError> read =
      std::unexpected(threshold::ThresholdError::Unreadable);
  // Numbers go through `cut_of` and text through `Threshold::from_str`; both failures become
  // `Error::Threshold`, while any other JSON kind is a type error.
  if (const json::Number* n = value.if_number()) {
    read = question_file::cut_of(*n);
  } else if (const std::string* s = value.if_string()) {
    read = threshold::Threshold::from_str(*s);
  } else {
    return fail(Error::MemberType{"threshold", std::string(messages::kCutOrBand)});
  }
  if (!read) return fail(Error::Threshold{read.error()});
  return *read;
}

std::expected<std::string, QuestionSetError> profile(const json::Json& value) {
  const std::string* s = value.if_string();
  // A value that is not text and an unsafe name are both reported as the same type error.
  if (s == nullptr || !question_file::is_safe_profile_name(*s)) {
    return fail(Error::MemberType{"profile", std::string(messages::kProfile)});
  }
  return *s;
}

}  // namespace corvantis::core::question_set
