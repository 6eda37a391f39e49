// The recognition members of `present`: the names found in every present text of a column, one
// recognize call per text (`each_named`), put back at their rows.
// They run on the call thread and touch no Python object.
#pragma once

#include <optional>
#include <vector>

#include "api/engine.hpp"
#include "api/options.hpp"
#include "api/recognize.hpp"
#include "frame/nullable.hpp"
#include "completed.hpp"

namespace corvantis::binding::frame::nullable {

// The names of one row, and of every row of a column: none for a null row.
using Names = std::vector<api::recognize::RecognizedEntity>;
using NamedRows = std::vector<std::optional<Names>>;
// The instant every text's call must end by.
using Instant = api::options::Clock::time_point;

// The names of a frame's text column, row by row.
Result<result::Completed<NamedRows>> recognized_frame(Rows rows, api::options::CallOptions options,
                                                      const api::engine::Engine& engine,
                                                      const api::recognize::Recognize& rules,
                                                      std::optional<Instant> deadline);

// The same for a column: owns the engine and the rules and releases them when the recognize
// calls return.
Result<result::Completed<NamedRows>> recognized_column(Rows rows, api::options::CallOptions options,
                                                       api::engine::Engine engine, api::recognize::Recognize rules,
                                                       std::optional<Instant> deadline);

}  // namespace corvantis::binding::frame::nullable
