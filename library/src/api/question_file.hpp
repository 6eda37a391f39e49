// The readers of small question-configuration files (question files, question sets, relate and recognize
// files): the file is read whole, at most 1,048,576 bytes of UTF-8. Only a regular file is read,
// opened without blocking, so a named pipe, a device or a folder in its place fails at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "api/error.hpp"
#include "core/failure.hpp"

namespace corvantis::api::question_file {

// The fixed texts of this module, each with the caller's word for the file.
namespace messages {
inline constexpr std::string_view kTooLarge = "the {} is too large";
inline constexpr std::string_view kUnreadable = "the {} could not be read";
}  // namespace messages

// The most bytes such a file may hold.
inline constexpr std::size_t kMostBytes = 1'048'576;

// Why a question file could not be read.
enum class QuestionFileReadError : std::uint8_t {
  Io,        // opening or reading failed, or no regular file is at the path
  TooLarge,  // more than `kMostBytes`
  NotUtf8,
};

// The text of the file at `path`; the caller words the failure.
std::expected<std::string, QuestionFileReadError> read_question_file(const std::filesystem::path& path);

// The text of the file at `path`, or the local error "the {what} is too large" or "the {what}
// could not be read", `what` naming the file ("question set", "relate file", "recognize file").
std::expected<std::string, error::Error> load_text(const std::filesystem::path& path, std::string_view what);

// The file's text (`load_text`) read by `read`, a reader of JSON text giving a value or its
// error: the text it refuses is the local error with the same message, since the fault is the
// file's.
template <class Read>
auto load_with(const std::filesystem::path& path, std::string_view what, Read&& read)
    -> std::invoke_result_t<Read, std::string_view> {
  auto text = load_text(path, what);
  if (!text) return core::failure(std::move(text));
  auto value = std::invoke(std::forward<Read>(read), std::string_view(*text));
  if (!value) return std::unexpected(error::Error::of(error::Kind::Local, value.error().message()));
  return value;
}

}  // namespace corvantis::api::question_file
