#include "api/engine.hpp"

#include <utility>

namespace corvantis::api::engine {

struct Engine::Held {
  std::optional<std::uint64_t> record_limit;
  std::optional<core::batch::Setting> batch;
  std::optional<results::call::Price> price;
  std::optional<core::backend_profile::BackendProfile> profile;
  std::shared_ptr<const facade::Engine> facade;
};

// Interface only so far: every operation refuses as unfinished.
std::expected<Engine, error::Error> Engine::from_settings(
    facade::Settings, std::optional<std::uint64_t>, SendLimits, std::optional<core::backend_profile::BackendProfile>,
    std::shared_ptr<const corvantis::engine::roots::Roots>, std::optional<core::batch::Setting>,
    std::optional<results::call::Price>) {
  return std::unexpected(error::Error::defect("not built yet"));
}

std::expected<std::shared_ptr<const facade::Engine>, error::Error> Engine::for_model(
    std::optional<std::string_view>) const {
  return held_->facade;
}

std::expected<std::shared_ptr<const facade::Engine>, error::Error> Engine::asking(
    const question::Question& question) const {
  return for_model(question.model());
}

corvantis::engine::usage::counts::Counts Engine::usage() const { return {}; }

const std::optional<std::uint64_t>& Engine::record_limit() const { return held_->record_limit; }
const std::optional<core::batch::Setting>& Engine::batch() const { return held_->batch; }
const std::optional<results::call::Price>& Engine::price() const { return held_->price; }
const std::optional<core::backend_profile::BackendProfile>& Engine::profile() const { return held_->profile; }
const std::shared_ptr<const facade::Engine>& Engine::facade() const { return held_->facade; }

std::expected<Engine, error::Error> default_engine() { return std::unexpected(error::Error::defect("not built yet")); }

std::expected<core::text::Evidence, error::Error> evidence(std::string_view) {
  return std::unexpected(error::Error::defect("not built yet"));
}

}  // namespace corvantis::api::engine

namespace corvantis::api::settings {

std::expected<engine::Engine, error::Error> EngineBuilder::build() && {
  return std::unexpected(error::Error::defect("not built yet"));
}

}  // namespace corvantis::api::settings
