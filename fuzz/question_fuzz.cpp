// Feeds arbitrary bytes to the public question and question-set readers: each must answer with
// a value or a usage error, and an accepted question must hold together: its kind matches its
// threshold and variant, and its core question writes and has a digest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "api/question.hpp"
#include "api/set.hpp"
#include "core/digest.hpp"
#include "core/json.hpp"

namespace api = corvantis::api;
namespace core = corvantis::core;
using api::question::Kind;

namespace {

// The question must write some JSON and have a 64-character digest, the length of a SHA-256 in
// hex, under its threshold and profile.
void check_digest(const core::question::Question& question, const std::optional<core::threshold::Threshold>& threshold,
                  const std::optional<std::string>& profile) {
  std::string line;
  core::json::Writer writer(line);
  core::question::write_json(writer, question);
  if (line.empty()) std::abort();
  auto digest = core::digest::question_sha256_with_profile(question, threshold, profile);
  if (!digest || digest->size() != 64) std::abort();
}

// A reader failure must be a usage error; an accepted question is taken from whichever variant
// alternative holds it.
void check_question(std::string_view text) {
  auto loaded = api::question::Question::from_json(text);
  if (!loaded) {
    if (loaded.error().kind() != api::error::Kind::Usage) std::abort();
    return;
  }
  const api::question::Question& q =
      std::visit([](const auto& held) -> const api::question::Question& { return held.question(); }, *loaded);
  const bool band = q.threshold() && std::holds_alternative<core::threshold::Threshold::Band>(q.threshold()->v);
  // The variant's second alternative must hold exactly the banded questions, and only banded
  // questions may carry a band threshold.
  if ((loaded->index() == 1) != (q.kind() == Kind::Banded) || band != (q.kind() == Kind::Banded)) std::abort();
  // Kinds are compared by their order, so any kind after Score aborts.
  if (q.kind() > Kind::Score) std::abort();
  // Decide and Tag questions must always arrive with a threshold.
  if ((q.kind() == Kind::Decide || q.kind() == Kind::Tag) && !q.threshold()) std::abort();
  // A model name, when present, is never empty.
  if (q.model() && q.model()->empty()) std::abort();
  check_digest(q.core(), q.threshold(), q.profile());
  if (!(q.clone() == q)) std::abort();
}

void check_set(std::string_view text) {
  auto set = api::set::QuestionSet::from_json(text);
  if (!set) {
    if (set.error().kind() != api::error::Kind::Usage) std::abort();
    return;
  }
  if (set->core().questions.empty()) std::abort();
  for (const auto& named : set->core().questions) check_digest(named.question, named.threshold, set->core().profile);
}

}  // namespace

// Each input is tried both as one question and as a question set, so one corpus drives both
// readers.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_question(text);
  check_set(text);
  return 0;
}
