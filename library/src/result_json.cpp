/*
 * Builds the result document of a single-document answer. The question digest is computed first,
 * including the run's profile name when there is one. The document is then rendered as one JSON
 * line from a metadata block and the decision, and there is no value if either step fails.
 * decision_with_requests runs the same path and keeps only the rendered text.
 */
#include "result_json.hpp"

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/render.hpp"

namespace corvantis::result_json {

std::optional<Decision> decision(const Run& run, const AnswerDetails& details, const core::question::Question& question,
                                 const std::optional<core::threshold::Threshold>& threshold,
                                 const core::answer::Value& value, const core::records::Record* input,
                                 std::vector<std::string> requests) {
  namespace document = core::result::document;
  // The digest covers the question, the threshold and the run's profile name; a run with no
  // profile passes nullopt rather than an empty name.
  std::optional<std::string> digest = core::digest::question_sha256_with_profile(
      question, threshold, run.profile ? std::optional<std::string_view>(*run.profile) : std::nullopt);
  if (!digest) return std::nullopt;
  std::optional<std::string> text = core::render::detail::line([&](core::json::Writer& out) {
    const document::Meta meta{
        fmt::format("{} {}", document::kToolName, document::kToolVersion),
        *digest,
        run.url,
        details.model,
        details.usage,
        details.requests_sent,
        details.cached,
        std::move(requests),
        0,
        run.profile_warning,
        run.batch_setting,
        run.batch_warning,
        run.context_sha256,
    };
    document::write_json(out, document::DecisionResult{value, input, question, details.shape, threshold, meta});
  });
  if (!text) return std::nullopt;
  // Both optionals are known to hold values at this point, so their contents are moved out into
  // the Decision.
  return Decision{*std::move(text), *std::move(digest)};
}

std::optional<std::string> decision_with_requests(const Run& run, const AnswerDetails& details,
                                                  const core::question::Question& question,
                                                  const std::optional<core::threshold::Threshold>& threshold,
                                                  const core::answer::Value& value, const core::records::Record* input,
                                                  std::vector<std::string> requests) {
  std::optional<Decision> written = decision(run, details, question, threshold, value, input, std::move(requests));
  if (!written) return std::nullopt;
  return std::move(written->document);
}

}  // namespace corvantis::result_json
