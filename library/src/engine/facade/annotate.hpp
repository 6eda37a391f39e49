// The per-call model check: every live reply of one call must name the same model.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"

namespace corvantis::engine::facade::annotate {

// Checks the model a live reply named against the call's kept name: the first name is kept, the
// same name again passes, another name is `ModelVersions` and leaves the kept name as it was.
// The error carries both names, in ascending byte order, only when each may be quoted against
// the model the call `asked` for; otherwise none.
std::expected<void, error::Error> check_model(std::optional<std::string>& kept, std::string_view model,
                                              std::string_view asked);

}  // namespace corvantis::engine::facade::annotate
