/*
 * Reads a replay file: the bytes must be UTF-8, are split into lines, and each line is parsed
 * against two member tables as a state line or an answer. State lines are checked against their
 * digest and kept by it; an answer must name a state from an earlier line, and its key must be
 * recomputed exactly from its url, model, state text and question. Replayed::of serves only a
 * folder that holds the replay file and no database, and indexes the answers by parsed
 * QuestionKey.
 */
#include "engine/store/fixture.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <limits>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/unicode.hpp"
#include "engine/store/files.hpp"
#include "engine/store/schema.hpp"

namespace corvantis::engine::store::fixture {

namespace {

using core::json::Json;

// The members of one line kind, in the order of its array form.
enum class Type : std::uint8_t { Text, Count, Seconds };
// The optional flag only lets an object leave a member out; the array form always needs every
// value.
struct Field {
  std::string_view name;
  Type type;
  bool optional;
};

// This table is tried first, so a two-member object or a two-element array of strings is a state
// line.
constexpr std::array<Field, 2> STATE_FIELDS{{
    {"sha256", Type::Text, false},
    {"state", Type::Text, false},
}};

constexpr std::array<Field, 11> ANSWER_FIELDS{{
    {"key", Type::Text, false},
    {"url", Type::Text, false},
    {"model", Type::Text, false},
    {"state", Type::Text, false},
    {"question", Type::Text, false},
    {"answer", Type::Text, false},
    {"answered_by", Type::Text, false},
    {"input_tokens", Type::Count, true},
    {"output_tokens", Type::Count, true},
    {"taken_at", Type::Seconds, false},
    {"origin", Type::Text, false},
}};

// One member's value, read by its type.
struct Slot {
  bool present = false;
  std::string text;
  std::optional<std::uint64_t> count;
  std::int64_t seconds = 0;
};

// A wrong JSON type returns false and leaves present unset. A Count takes null as unknown but
// refuses a number that is not unsigned; Seconds refuses a double and anything as_i64 cannot give.
bool take(const Json& value, Type type, Slot& slot) {
  switch (type) {
    case Type::Text:
      if (const auto* s = value.if_string()) {
        slot.text = *s;
        break;
      }
      return false;
    case Type::Count:
      if (value.is_null()) break;
      if (const auto* n = value.if_number(); n != nullptr && n->is_unsigned()) {
        slot.count = n->unsigned_value();
        break;
      }
      return false;
    case Type::Seconds: {
      const auto* n = value.if_number();
      if (n == nullptr || n->is_double()) return false;
      auto seconds = n->as_i64();
      if (!seconds) return false;
      slot.seconds = *seconds;
      break;
    }
  }
  slot.present = true;
  return true;
}

// Reads a value as one line kind: an object of exactly its members (optional ones may be left
// out) or an array of exactly its members' values in order.
template <std::size_t N>
std::optional<std::array<Slot, N>> fields(const Json& value, const std::array<Field, N>& kind) {
  std::array<Slot, N> slots;
  if (const auto* object = value.if_object()) {
    for (const auto& member : *object) {
      std::size_t i = 0;
      while (i < N && kind[i].name != member.name) ++i;
      // An unknown member name, or a member given twice, refuses the whole value.
      if (i == N || slots[i].present) return std::nullopt;
      if (!take(member.value, kind[i].type, slots[i])) return std::nullopt;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!slots[i].present && !kind[i].optional) return std::nullopt;
    }
    return slots;
  }
  if (const auto* array = value.if_array()) {
    // Example: an answer array needs all 11 values in table order, with null standing in for a
    // missing token count.
    if (array->size() != N) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
      if (!take((*array)[i], kind[i].type, slots[i])) return std::nullopt;
    }
    return slots;
  }
  return std::nullopt;
}

error::Error malformed(std::size_t number, std::string_view why) {
  return error::StoreMalformed{std::string(schema::REPLAY_NAME), fmt::format("line {} {}", number, why)};
}

}  // namespace

std::optional<Line> parse_line(std::string_view line) {
  auto value = Json::parse(line);
  if (!value) return std::nullopt;
  // A value that fits neither table, such as an object with an extra member, yields none.
  if (auto s = fields(*value, STATE_FIELDS)) {
    return StateLine{std::move((*s)[0].text), std::move((*s)[1].text)};
  }
  if (auto a = fields(*value, ANSWER_FIELDS)) {
    auto& f = *a;
    return Answer{
        .key = std::move(f[0].text),
        .url = std::move(f[1].text),
        .model = std::move(f[2].text),
        .state = std::move(f[3].text),
        .question = std::move(f[4].text),
        .answer = std::move(f[5].text),
        .answered_by = std::move(f[6].text),
        .input_tokens = f[7].count,
        .output_tokens = f[8].count,
        .taken_at = f[9].seconds,
        .origin = std::move(f[10].text),
    };
  }
  return std::nullopt;
}

std::expected<Entries, error::Error> parse(std::string_view text) {
  Entries entries;
  std::size_t number = 0;
  std::size_t at = 0;
  // Lines are numbered from 1; a final newline ends the loop without an extra empty line, and a
  // carriage return is dropped only from lines that ended in a newline.
  while (at < text.size()) {
    ++number;
    auto end = text.find('\n', at);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(at);
      at = text.size();
    } else {
      line = text.substr(at, end - at);
      at = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }

    auto parsed = parse_line(line);
    if (!parsed) return std::unexpected(malformed(number, reason::NOT_ENTRY));
    if (auto* state = std::get_if<StateLine>(&*parsed)) {
      // The state text must hash to the digest it is filed under, so a repeated digest can only
      // replace the same text.
      if (core::digest::bytes_sha256(state->state) != state->sha256) {
        return std::unexpected(malformed(number, reason::OTHER_DIGEST));
      }
      entries.states.insert_or_assign(std::move(state->sha256), std::move(state->state));
      continue;
    }
    auto& answer = std::get<Answer>(*parsed);
    // The lookup sees only lines already read, so a state must come before every answer that names
    // it.
    auto found = entries.states.find(answer.state);
    if (found == entries.states.end()) return std::unexpected(malformed(number, reason::NO_STATE));
    auto model = core::pack::model_json(answer.model);
    // A model that model_json refuses, a blank url, or a key that differs from the recomputed one
    // marks the line as damaged.
    if (!model || core::unicode::is_blank(answer.url) ||
        core::pack::QuestionKey::of(answer.url, *model, found->second, answer.question).hex() != answer.key) {
      return std::unexpected(malformed(number, reason::OTHER_QUESTION));
    }
    auto key = answer.key;
    // A later answer with the same key replaces the earlier one.
    entries.answers.insert_or_assign(std::move(key), std::move(answer));
  }
  return entries;
}

std::expected<Entries, error::Error> read(const std::filesystem::path& path) {
  auto text = files::read_all(path);
  if (!text) return core::failure(std::move(text));
  // Invalid UTF-8 is reported as unwritable, not as a malformed line.
  if (!core::unicode::is_utf8(*text)) return std::unexpected(files::unwritable());
  return parse(*text);
}

std::expected<Replayed, error::Error> Replayed::read(const std::filesystem::path& path) {
  auto entries = fixture::read(path);
  if (!entries) return core::failure(std::move(entries));
  Replayed replayed;
  replayed.answers_.reserve(entries->answers.size());
  for (auto& [text, answer] : entries->answers) {
    auto key = core::pack::QuestionKey::parse(text);
    // parse already matched each key against a recomputed hex key, so failing here is a defect
    // rather than a bad file.
    if (!key) return std::unexpected(error::Error(error::Defect{"a checked key was not hex"}));
    std::optional<std::pair<std::uint64_t, std::uint64_t>> tokens;
    // Token counts are kept only as a pair; a single known count is dropped.
    if (answer.input_tokens && answer.output_tokens) tokens.emplace(*answer.input_tokens, *answer.output_tokens);
    replayed.answers_.insert_or_assign(*key, Found{std::move(answer.answer), std::move(answer.answered_by), tokens});
  }
  return replayed;
}

std::expected<std::shared_ptr<const Replayed>, error::Error> Replayed::of(const std::filesystem::path& folder) {
  struct stat st {};
  // A missing folder, no replay file, a database beside it, or a failed existence look all give a
  // null pointer rather than an error; only reading the replay file can fail.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  auto replay = files::exists(folder / schema::REPLAY_NAME);
  if (!replay || !*replay) return nullptr;
  auto database = files::exists(folder / schema::FILE_NAME);
  if (!database || *database) return nullptr;
  auto replayed = Replayed::read(folder / schema::REPLAY_NAME);
  if (!replayed) return core::failure(std::move(replayed));
  return std::make_shared<const Replayed>(std::move(*replayed));
}

std::optional<Found> Replayed::get(const core::pack::QuestionKey& key) const {
  auto it = answers_.find(key);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

}  // namespace corvantis::engine::store::fixture
