/*
 * Reads a per-question settings object, sorting its members into call settings held as typed
 * fields and question members kept unchecked in document order. Parsing stops at the first refused
 * member and refuses a second label list. `check` tests the kept members against one verb by
 * building a question-file object and letting the question-file reader judge it. `question_json`
 * runs `check` first and then renders the same object with the caller's text. `message` turns each
 * error into a sentence, quoting key names through `safe_key`.
 */
#include "core/settings.hpp"

#include <fmt/format.h>

#include "core/panic.hpp"
#include "core/question_file.hpp"
#include "core/render.hpp"
#include "core/unicode.hpp"

namespace corvantis::core::settings {
namespace {

using json::Json;
using Error = SettingsError;

std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

bool is_list_member(std::string_view name) { return name == "options" || name == "labels" || name == "levels"; }

bool is_question_member(std::string_view name) {
  return name == "true" || name == "false" || name == "model" || name == "threshold" || is_list_member(name);
}

// {VERB: TEXT, members...}
Json question_object(VerbKind kind, std::string_view text, const std::vector<Json::Member>& members) {
  // The verb member goes first and the kept members follow in their parsed order; the members are
  // copied from the const vector, and reserving one extra slot avoids growing the object.
  Json::Object object;
  object.reserve(members.size() + 1);
  object.push_back(Json::Member{std::string(verb_name(kind)), Json(text)});
  object.insert(object.end(), members.begin(), members.end());
  return Json(std::move(object));
}

// Only integral numbers that `as_i64` can give are accepted, and anything else is a type error. -1
// (no deadline) and 0 to kMaxDeadlineMs pass; for example, -2 or 4294967295001 is a range error.
std::expected<std::int64_t, Error> deadline(const Json& value) {
  const json::Number* n = value.if_number();
  if (n == nullptr || n->is_double()) return fail(Error::DeadlineType{});
  std::optional<std::int64_t> ms = n->as_i64();
  if (!ms) return fail(Error::DeadlineType{});
  if (*ms != -1 && (*ms < 0 || *ms > kMaxDeadlineMs)) return fail(Error::DeadlineRange{});
  return *ms;
}

}  // namespace

question::Kind kind_of(VerbKind kind) {
  switch (kind) {
    case VerbKind::Decide:
      return question::Kind::Decide;
    case VerbKind::Choose:
      return question::Kind::Choose;
    case VerbKind::Score:
      return question::Kind::Score;
    case VerbKind::Tag:
      return question::Kind::Tag;
  }
  // Each listed verb returns above, so this is reached only for a value outside the four
  // enumerators.
  core::panic("defect: a verb kind out of range");
}

std::string_view verb_name(VerbKind kind) { return question::verb(kind_of(kind)); }

std::string SettingsError::message() const {
  using question_file::safe_key;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        // The Json and Question errors carry their own sentence; every other kind uses a fixed
        // message from `messages`.
        if constexpr (std::is_same_v<T, Json> || std::is_same_v<T, Question>) {
          return e.sentence;
        } else if constexpr (std::is_same_v<T, NotObject>) {
          return std::string(messages::kNotObject);
        } else if constexpr (std::is_same_v<T, UnknownKey>) {
          return fmt::format(fmt::runtime(messages::kUnknownKey), safe_key(e.name));
        } else if constexpr (std::is_same_v<T, NotThisVerb>) {
          return fmt::format(fmt::runtime(messages::kNotThisVerb), safe_key(e.name));
        } else if constexpr (std::is_same_v<T, Both>) {
          return fmt::format(fmt::runtime(messages::kBoth), safe_key(e.first), safe_key(e.second));
        } else if constexpr (std::is_same_v<T, Context>) {
          return std::string(messages::kContext);
        } else if constexpr (std::is_same_v<T, Batch>) {
          return std::string(messages::kBatch);
        } else if constexpr (std::is_same_v<T, DeadlineType>) {
          return std::string(messages::kDeadlineType);
        } else if constexpr (std::is_same_v<T, DeadlineRange>) {
          return std::string(messages::kDeadlineRange);
        } else {
          // An alternative without a branch above lands here and fails to compile, so a new error
          // kind cannot be left without a sentence.
          static_assert(std::is_same_v<T, None>);
          return std::string(messages::kNone);
        }
      },
      value_);
}

std::expected<Settings, SettingsError> Settings::parse(std::string_view text) {
  auto read = Json::parse(text);
  // The reader's own message becomes the error's sentence.
  if (!read) return fail(Error::Json{std::string(read.error().message())});
  Json::Object* members = read->if_object();
  if (members == nullptr) return fail(Error::NotObject{});

  Settings settings;
  std::optional<std::string> list;  // the first of `options`, `labels` and `levels`
  // Members are taken by non-const reference so that strings and question members can be moved out
  // of the parsed document, which is discarded when parsing ends.
  for (Json::Member& m : *members) {
    if (m.name == "none") {
      const bool* b = m.value.if_bool();
      if (b == nullptr) return fail(Error::None{});
      settings.none = *b;
    } else if (m.name == "batch") {
      std::optional<batch::Setting> setting = batch::Setting::of_json(m.value);
      if (!setting) return fail(Error::Batch{});
      settings.batch = setting;
    } else if (m.name == "context") {
      std::string* s = std::get_if<std::string>(&m.value.value());
      // A value that is not a JSON string is refused the same way as blank text.
      if (s == nullptr || unicode::is_blank(*s)) return fail(Error::Context{});
      settings.context = std::move(*s);
    } else if (m.name == "deadline_ms") {
      auto ms = deadline(m.value);
      if (!ms) return fail(std::move(ms.error()));
      settings.deadline_ms = *ms;
    } else if (is_question_member(m.name)) {
      if (is_list_member(m.name)) {
        // A second label list is refused, naming the earlier key first; `options` then `labels`
        // gives Both{options, labels}, and `options` given twice gives Both{options, options}.
        if (list) return fail(Error::Both{*list, m.name});
        list = m.name;
      }
      // The values are not checked here; only `check`, against a chosen verb, judges them.
      settings.members.push_back(std::move(m));
    } else {
      return fail(Error::UnknownKey{m.name});
    }
  }
  return settings;
}

std::expected<void, SettingsError> Settings::check(VerbKind kind) const {
  // `none` is tested for presence, so settings holding `none` are refused whether its value is
  // true or false.
  if (none) return fail(Error::NotThisVerb{"none"});
  const std::string_view list = question_file::labels_member(kind_of(kind));
  // A list name other than the verb's own is refused here, before the question file is built, so
  // the error names the key rather than giving the question-file reader's sentence.
  for (const Json::Member& m : members) {
    if (is_list_member(m.name) && m.name != list) return fail(Error::NotThisVerb{m.name});
  }
  // The verb member gets a fixed text, so whether the question file is accepted depends only on
  // the settings members.
  auto file = question_file::QuestionFile::parsed(question_object(kind, messages::kValidationText, members));
  if (!file) return fail(Error::Question{file.error().message()});
  return {};
}

std::expected<std::string, SettingsError> Settings::question_json(VerbKind kind, std::string_view text) const {
  if (auto checked = check(kind); !checked) return fail(std::move(checked.error()));
  // The object is rebuilt with the caller's text; a writer failure becomes a Question error
  // carrying the fixed unwritable sentence.
  std::optional<std::string> line = render::json_line(question_object(kind, text, members));
  if (!line) return fail(Error::Question{std::string(messages::kUnwritable)});
  return *std::move(line);
}

}  // namespace corvantis::core::settings
