/*
 * Builds a facade engine for tests by resolving the backend at `base` with the test model and then
 * building the engine from test settings. Either step failing aborts the whole test program.
 */
#include "facade_engine.hpp"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "decide_asker.hpp"
#include "engine/process.hpp"
#include "engine/usage.hpp"

namespace corvantis::testing {

engine::facade::Engine facade_engine(const std::string& base, engine::facade::Storage storage) {
  auto resolved = core::backend::Backend::resolve(base, std::nullopt, kFacadeModel);
  if (!resolved) std::abort();
  engine::facade::Settings settings{
      .profile = std::nullopt,
      .backend = std::move(*resolved),
      .storage = std::move(storage),
      .key_source = key_source("test-key"),
      .counters = std::make_shared<engine::usage::Counters>(std::nullopt),
  };
  // The engine is built for the current process with nullptr as its last argument. A failed build
  // aborts rather than handing the caller an engine it would have to check.
  auto built = engine::facade::Engine::built_with_roots(std::move(settings), engine::process::current(), nullptr);
  if (!built) std::abort();
  return std::move(*built);
}

}  // namespace corvantis::testing
