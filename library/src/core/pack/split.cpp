/*
 * Turns a reply body into one answer per question: split first reads and decodes the whole reply,
 * then Raw::read scans the same body again to keep each answer's written JSON text. A body that
 * does not read as a reply is refused without usage; any later refusal carries the reply's usage.
 * Per-question decode failures and missing answers stay in that question's own entry.
 */
#include "core/pack/split.hpp"

#include <utility>

#include "core/failure.hpp"

namespace corvantis::core::pack::split {

namespace {

namespace ostrivel = adapters::ostrivel;
namespace response = adapters::ostrivel::response;

std::unexpected<json::Position> stopped(const json::Reader& reader) { return std::unexpected(reader.position()); }

DecodeError not_response(const json::Position& at) { return DecodeError::NotResponse{at.line, at.column}; }

}  // namespace

std::expected<Raw, json::Position> Raw::read(std::string_view body, std::size_t count) {
  Raw raw;
  // Pre-filled with none, so a question the body never answers stays none.
  raw.answers.assign(count, std::nullopt);
  json::Reader reader(body);
  bool answers = false;
  if (!reader.enter_object()) return stopped(reader);
  for (;;) {
    auto name = reader.next_member();
    if (!name) return stopped(reader);
    // The outer empty is a read error; the inner empty is the end of the object.
    if (!*name) break;
    if (**name != "answers") {
      if (!reader.skip_value()) return stopped(reader);
      continue;
    }
    answers = true;
    if (!reader.enter_object()) return stopped(reader);
    for (;;) {
      auto answer = reader.next_member();
      if (!answer) return stopped(reader);
      if (!*answer) break;
      const std::optional<std::uint64_t> place = ostrivel::wire_place(**answer);
      auto text = reader.skip_value();
      if (!text) return stopped(reader);
      // Names that map to no place, or to one at or past count, are skipped; a repeated name keeps
      // its last value.
      if (place && *place < count) raw.answers[*place] = *text;
    }
  }
  // The member is required: a body without it is refused where the object closed.
  if (!answers || !reader.finish()) return stopped(reader);
  return raw;
}

std::expected<Split, Refused> split(std::span<const question::Question* const> questions, std::string_view body) {
  auto reply = response::read(body);
  if (!reply) return std::unexpected(Refused{std::nullopt, not_response(reply.error())});
  auto decoded = response::decode_each(questions, *reply);
  if (!decoded) return std::unexpected(Refused{reply->usage, std::move(decoded.error())});
  auto raw = Raw::read(body, questions.size());
  if (!raw) return std::unexpected(Refused{reply->usage, not_response(raw.error())});

  Split out{reply->usage, std::move(decoded->model), {}, {}};
  out.answers.reserve(questions.size());
  // Sized up front so entry i matches answers[i]; it stays none unless both the decode and the raw
  // text succeed.
  out.decoded.resize(questions.size());
  for (std::size_t i = 0; i < questions.size(); ++i) {
    auto& result = decoded->results[i];
    if (!result) {
      out.answers.emplace_back(core::failure(std::move(result)));
    } else if (const auto& text = raw->answers[i]) {
      out.answers.emplace_back(std::string(*text));
      out.decoded[i].emplace(std::move(*result));
    } else {
      out.answers.emplace_back(std::unexpected(DecodeError::NoAnswer{i}));
    }
  }
  return out;
}

}  // namespace corvantis::core::pack::split
