// The replay file `corvantis.jsonl`: recorded answers, one JSON value per line, which the
// system only reads. It serves a read-only store, or seeds a new answer database.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/pack.hpp"
#include "engine/error.hpp"
#include "engine/store/found.hpp"

namespace corvantis::engine::store::fixture {

// One shared state text under its SHA-256 (64 lowercase hexadecimal digits).
struct StateLine {
  std::string sha256;
  std::string state;

  bool operator==(const StateLine&) const = default;
};

// One recorded answer.
struct Answer {
  std::string key;
  std::string url;
  std::string model;
  std::string state;
  std::string question;
  std::string answer;
  std::string answered_by;
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::int64_t taken_at = 0;
  std::string origin;

  bool operator==(const Answer&) const = default;
};

using Line = std::variant<StateLine, Answer>;

// Why a line was refused; the detail of the error reads "line {n} {reason}".
namespace reason {
inline constexpr std::string_view NOT_ENTRY = "is not a question entry";
inline constexpr std::string_view OTHER_DIGEST = "records a state under another digest";
inline constexpr std::string_view NO_STATE = "names a state no earlier line holds";
inline constexpr std::string_view OTHER_QUESTION =
    "records a different question, so the file was damaged or hand-edited";
}  // namespace reason

// What a replay file holds, each map ordered by its key text.
struct Entries {
  std::map<std::string, std::string> states;
  std::map<std::string, Answer> answers;
};

// One line as either kind, in object or array form; none when it is neither.
std::optional<Line> parse_line(std::string_view line);

// Reads the entries of a replay file's text, checking every digest and key.
std::expected<Entries, error::Error> parse(std::string_view text);

// Reads the replay file at `path`.
std::expected<Entries, error::Error> read(const std::filesystem::path& path);

// The answers of a replay file as a read-only store serves them; never changed once built.
class Replayed {
 public:
  static std::expected<Replayed, error::Error> read(const std::filesystem::path& path);
  // The replay file of a folder that holds one and no database; none for any other folder.
  static std::expected<std::shared_ptr<const Replayed>, error::Error> of(const std::filesystem::path& folder);

  std::optional<Found> get(const core::pack::QuestionKey& key) const;
  std::size_t size() const { return answers_.size(); }

 private:
  std::unordered_map<core::pack::QuestionKey, Found> answers_;
};

}  // namespace corvantis::engine::store::fixture
