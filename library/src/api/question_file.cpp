/*
 * Reads a small configuration file whole and words its failures. `read_question_file` reads at
 * most `kMostBytes` and checks UTF-8, returning only a bare reason; `load_text` turns that reason
 * into a local error that names the file with the caller's word.
 */
#include "api/question_file.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/file_read.hpp"
#include "core/records.hpp"

namespace corvantis::api::question_file {

std::expected<std::string, QuestionFileReadError> read_question_file(const std::filesystem::path& path) {
  auto read = core::file_read::read(path, kMostBytes);
  if (!read) {
    // Only `TooLarge` is kept apart; every other read failure becomes `Io`.
    return std::unexpected(read.error() == core::file_read::Failure::TooLarge ? QuestionFileReadError::TooLarge
                                                                              : QuestionFileReadError::Io);
  }
  if (!core::records::is_utf8(read->bytes)) return std::unexpected(QuestionFileReadError::NotUtf8);
  return std::move(read->bytes);
}

std::expected<std::string, error::Error> load_text(const std::filesystem::path& path, std::string_view what) {
  auto text = read_question_file(path);
  if (text) return std::move(*text);
  // `NotUtf8` shares the unreadable message with `Io`. The message is chosen at run time, so it is
  // formatted through `fmt::runtime`, with `what` filling its one placeholder: "the recognize file
  // is too large".
  const std::string_view message =
      text.error() == QuestionFileReadError::TooLarge ? messages::kTooLarge : messages::kUnreadable;
  return std::unexpected(error::Error::of(error::Kind::Local, fmt::format(fmt::runtime(message), what)));
}

}  // namespace corvantis::api::question_file
