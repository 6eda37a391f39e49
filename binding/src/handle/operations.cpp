/*
 * Checks that a question's kind name equals the one a verb takes; on a mismatch it raises a usage
 * error naming the verb and the actual kind, not retryable.
 */
#include "handle/operations.hpp"

#include <fmt/format.h>

#include "api/gate.hpp"
#include "errors.hpp"

namespace corvantis::binding::handle::operations {

py::Result<void> of_kind(const asked::Question& question, std::string_view verb, std::string_view expected) {
  const std::string_view kind = question.kind();
  if (kind == expected) return {};
  return std::unexpected(raise(api::error::Kind::Usage,
                               fmt::format(fmt::runtime(api::engine::messages::kKindRefused), verb, kind), false));
}

}  // namespace corvantis::binding::handle::operations
