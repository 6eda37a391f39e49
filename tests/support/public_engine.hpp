// Public engines and questions for tests: an engine over a backend address with a test key and
// no cache, and a question read from question-file JSON. A failure throws.
#pragma once

#include <string>
#include <string_view>

#include "api/engine.hpp"
#include "api/question.hpp"
#include "api/settings.hpp"

namespace corvantis::testing {

// Settings for the backend at `base` (for example a loopback's base() + "/v1") with a key and
// no cache.
api::settings::Fields public_fields(std::string base);
// The engine the settings build.
api::engine::Engine public_engine(api::settings::Fields fields);
// The question of question-file JSON (a banded question as its plain question).
api::question::Question public_question(std::string_view json);

}  // namespace corvantis::testing
