/*
 * Implements the per-call model check: the caller's optional keeps the first live model name, and
 * any later different name becomes a `ModelVersions` error.
 */
#include "engine/facade/annotate.hpp"

#include <utility>

#include "core/adapters/ostrivel.hpp"

namespace corvantis::engine::facade::annotate {

std::expected<void, error::Error> check_model(std::optional<std::string>& kept, std::string_view model,
                                              std::string_view asked) {
  if (!kept) {
    kept.emplace(model);
    return {};
  }
  if (*kept == model) return {};
  error::ModelVersions versions;
  if (core::adapters::ostrivel::diagnostic_model(*kept, asked) &&
      core::adapters::ostrivel::diagnostic_model(model, asked)) {
    std::string_view first = *kept;
    std::string_view second = model;
    // Byte comparison orders the pair, so a kept "b" and a reply "a" give ("a", "b") whichever
    // came first.
    if (second.compare(first) < 0) std::swap(first, second);
    versions.models.emplace(std::string(first), std::string(second));
  }
  return std::unexpected(error::Error(std::move(versions)));
}

}  // namespace corvantis::engine::facade::annotate
